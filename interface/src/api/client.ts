import type {
  BuyerContext,
  CatalogManifest,
  PresentationEvent,
  RunOfShowSuggestion,
  SessionDevice,
  SessionUser,
} from "@kelvor/shared";
import { ApiError, type ApiFieldError } from "./ApiError";
import { apiPath } from "./path";

export type TokenKey = "accessToken" | "refreshToken";

/** Where the client keeps its two tokens (the platform's secure store in the app). */
export interface TokenStore {
  read(key: TokenKey): Promise<string | null>;
  write(key: TokenKey, value: string): Promise<void>;
  /** Deletes both tokens. */
  clear(): Promise<void>;
}

/** The device's platform as the sign-in reports it; "linux" is how this desktop build describes itself. */
export type LoginPlatform = "windows" | "macos" | "linux" | "web";

export interface LoginRequest {
  email: string;
  password: string;
  deviceName: string;
  platform: LoginPlatform;
  appVersion: string;
}

export interface LoginResult {
  accessToken: string;
  accessTokenExpiresIn: number;
  refreshToken: string;
  device: SessionDevice;
  user: SessionUser;
}

export interface RefreshResult {
  accessToken: string;
  accessTokenExpiresIn: number;
  user: SessionUser;
}

/** A short-lived address of one artifact's bytes, with what the bytes must be. */
export interface DownloadGrant {
  url: string;
  artifactId: string;
  filename: string;
  mime: string;
  sizeBytes: number;
  checksumSha256: string;
}

export interface ChangePasswordRequest {
  currentPassword: string;
  newPassword: string;
}

export interface ChangePasswordResult {
  otherDevicesSignedOut: number;
}

export type SendMethod = "POST" | "PATCH" | "DELETE";

type JsonRecord = Record<string, unknown>;

const NO_STORED_SESSION = "No stored session. Sign in again.";

/** A JSON object: not null, not a list. */
export function isRecord(value: unknown): value is JsonRecord {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function nonEmptyText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

/**
 * A suggestion as the screens may rely on it: slots of records with a string
 * item id, a list of notes and two finite numbers. Reasons, arcs and notes
 * that are not text are shown as nothing rather than trusted.
 */
function readSuggestion(body: unknown): RunOfShowSuggestion | null {
  if (!isRecord(body) || !Array.isArray(body.slots) || !Array.isArray(body.notes)) return null;
  const { totalSeconds, targetSeconds } = body;
  if (typeof totalSeconds !== "number" || !Number.isFinite(totalSeconds)) return null;
  if (typeof targetSeconds !== "number" || !Number.isFinite(targetSeconds)) return null;
  const slots: RunOfShowSuggestion["slots"] = [];
  for (const slot of body.slots) {
    if (!isRecord(slot) || typeof slot.itemId !== "string") return null;
    slots.push({
      itemId: slot.itemId,
      arc: (typeof slot.arc === "string" ? slot.arc : "") as RunOfShowSuggestion["slots"][number]["arc"],
      reason: typeof slot.reason === "string" ? slot.reason : "",
    });
  }
  const notes = body.notes.filter((n): n is string => typeof n === "string");
  return { slots, notes, totalSeconds, targetSeconds };
}

/** The body parsed as JSON; none when it is empty or not JSON. */
async function readBody(res: Response): Promise<unknown> {
  const text = await res.text();
  if (text === "") return undefined;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return undefined;
  }
}

/** The body as a record to read fields from; anything else counts as an empty record. */
async function readRecord(res: Response): Promise<JsonRecord> {
  const body = await readBody(res);
  return isRecord(body) ? body : {};
}

function errorText(body: unknown): string | undefined {
  return isRecord(body) && typeof body.error === "string" ? body.error : undefined;
}

function detailsOf(body: unknown): ApiFieldError[] {
  if (!isRecord(body) || !Array.isArray(body.details)) return [];
  const out: ApiFieldError[] = [];
  for (const entry of body.details) {
    if (isRecord(entry) && typeof entry.message === "string") {
      out.push({ path: typeof entry.path === "string" ? entry.path : "", message: entry.message });
    }
  }
  return out;
}

/**
 * A refused refresh ends the session only when the server judged the token:
 * a server error, a time-out or throttling says nothing about it, and signing
 * every rep out because the server restarted would be worse than trying again.
 */
function refreshRefusalEndsSession(status: number): boolean {
  return !(status >= 500 || status === 408 || status === 429);
}

/**
 * The interface's one door to the catalogue server. Access tokens are renewed
 * behind the caller's back: a 401 triggers one refresh (shared by everything
 * that meets a 401 meanwhile) and one repeat.
 */
export class ApiClient {
  private cachedAccessToken: string | null = null;
  private refreshInFlight: Promise<RefreshResult> | null = null;
  // Bumped by every sign-in and sign-out, so that work started for an earlier
  // session cannot write tokens into, or delete them from, the current one.
  private session = 0;

  constructor(
    readonly baseUrl: string,
    private readonly tokens: TokenStore,
    /**
     * Words for a request that never reached the server, where the web
     * view's own text says too little (a certificate this machine does not
     * trust); null leaves the web view's failure as it is.
     */
    private readonly explainUnreached?: (error: unknown) => Promise<string | null>,
  ) {}

  /** `fetch`, with a failure to reach the server explained where the platform can. */
  private async reach(url: string, init: RequestInit): Promise<Response> {
    try {
      return await fetch(url, init);
    } catch (e) {
      const why = this.explainUnreached ? await this.explainUnreached(e).catch(() => null) : null;
      throw why ? new Error(why) : e;
    }
  }

  async login(req: LoginRequest): Promise<LoginResult> {
    const res = await this.reach(this.baseUrl + "/api/auth/login", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({
        email: req.email,
        password: req.password,
        deviceName: req.deviceName,
        platform: req.platform,
        appVersion: req.appVersion,
      }),
    });
    const body = await readRecord(res);
    const failed = `Sign-in failed (${res.status})`;
    if (!res.ok) throw new ApiError(res.status, errorText(body) ?? failed);
    // A success without tokens and an account is not the console talking
    // (a captive portal's page, for one); storing it would end the session.
    if (
      !nonEmptyText(body.accessToken) ||
      !nonEmptyText(body.refreshToken) ||
      !isRecord(body.user) ||
      !isRecord(body.device)
    ) {
      throw new ApiError(res.status, failed);
    }
    const result = body as unknown as LoginResult;
    await this.acceptLogin(result.accessToken, result.refreshToken);
    return result;
  }

  private async acceptLogin(accessToken: string, refreshToken: string): Promise<void> {
    this.session += 1;
    this.refreshInFlight = null;
    this.cachedAccessToken = accessToken;
    await this.tokens.write("accessToken", accessToken);
    await this.tokens.write("refreshToken", refreshToken);
  }

  async hasStoredRefreshToken(): Promise<boolean> {
    return nonEmptyText(await this.tokens.read("refreshToken"));
  }

  /** The refresh exchange; concurrent callers share the one in flight. */
  refreshSession(): Promise<RefreshResult> {
    if (this.refreshInFlight) return this.refreshInFlight;
    const exchange = this.exchangeRefreshToken(this.session).finally(() => {
      if (this.refreshInFlight === exchange) this.refreshInFlight = null;
    });
    this.refreshInFlight = exchange;
    return exchange;
  }

  private async exchangeRefreshToken(session: number): Promise<RefreshResult> {
    const refreshToken = await this.tokens.read("refreshToken");
    if (!nonEmptyText(refreshToken)) throw new ApiError(401, NO_STORED_SESSION);
    const res = await this.reach(this.baseUrl + "/api/auth/refresh", {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ refreshToken }),
    });
    const body = await readRecord(res);
    const current = session === this.session;
    if (!res.ok) {
      const ends = refreshRefusalEndsSession(res.status);
      if (current && ends) {
        this.cachedAccessToken = null;
        await this.tokens.clear();
      }
      const fallback = ends
        ? "Session expired. Sign in again."
        : `Could not renew the session (${res.status})`;
      throw new ApiError(res.status, errorText(body) ?? fallback);
    }
    if (!nonEmptyText(body.accessToken)) {
      throw new ApiError(res.status, `Could not renew the session (${res.status})`);
    }
    if (!current) {
      throw new ApiError(401, "The session changed while it was being renewed. Try again.");
    }
    this.cachedAccessToken = body.accessToken;
    await this.tokens.write("accessToken", body.accessToken);
    return body as unknown as RefreshResult;
  }

  async refresh(): Promise<string> {
    return (await this.refreshSession()).accessToken;
  }

  /** Forgets the session on this device; the server is not told. */
  async signOut(): Promise<void> {
    this.session += 1;
    this.refreshInFlight = null;
    this.cachedAccessToken = null;
    await this.tokens.clear();
  }

  private async currentAccessToken(): Promise<string | null> {
    if (this.cachedAccessToken) return this.cachedAccessToken;
    const session = this.session;
    const stored = await this.tokens.read("accessToken");
    if (!nonEmptyText(stored)) return null;
    if (session === this.session) this.cachedAccessToken = stored;
    return stored;
  }

  private send(
    path: string,
    method: string,
    body: string | undefined,
    token: string | null,
    extra: Record<string, string>,
  ) {
    const headers: Record<string, string> = { ...extra };
    if (token) headers.authorization = `Bearer ${token}`;
    if (body !== undefined) headers["content-type"] = "application/json";
    return this.reach(this.baseUrl + path, body === undefined ? { method, headers } : { method, headers, body });
  }

  /** A request with the bearer token; a 401 renews the token once and repeats once. */
  private async authenticated(
    path: string,
    method: string,
    body?: unknown,
    extra: Record<string, string> = {},
  ): Promise<Response> {
    const text = body === undefined ? undefined : JSON.stringify(body);
    const first = await this.send(path, method, text, await this.currentAccessToken(), extra);
    if (first.status !== 401) return first;
    const renewed = await this.refresh();
    // A refused fresh token means the device was revoked; the caller must see that 401.
    return this.send(path, method, text, renewed, extra);
  }

  private async readByBodyRule<T>(res: Response, fallback: string): Promise<T | null> {
    const body = await readBody(res);
    if (res.ok) return (body === undefined ? null : body) as T | null;
    const message =
      errorText(body) ??
      (res.status === 404 && body === undefined
        ? `${fallback}: nothing is served at that address (404). The console may be older than this app.`
        : `${fallback} (${res.status})`);
    throw new ApiError(res.status, message, detailsOf(body));
  }

  /** An authenticated GET; none when the answer has no JSON body. */
  async getJson<T = unknown>(path: string, fallback = "Request failed"): Promise<T | null> {
    return this.readByBodyRule<T>(await this.authenticated(path, "GET"), fallback);
  }

  /** An authenticated GET with the answer's entity tag (null when it sent none). */
  async getJsonTagged<T = unknown>(
    path: string,
    fallback = "Request failed",
  ): Promise<{ body: T | null; etag: string | null }> {
    const res = await this.authenticated(path, "GET");
    const etag = res.headers.get("etag");
    return { body: await this.readByBodyRule<T>(res, fallback), etag };
  }

  /**
   * An authenticated request with an optional JSON body; none when the answer has no JSON body.
   * With `ifMatch` the server carries it out only while the resource still has that entity tag.
   */
  async sendJson<T = unknown>(
    method: SendMethod,
    path: string,
    body?: unknown,
    fallback = "Request failed",
    options: { ifMatch?: string | null } = {},
  ): Promise<T | null> {
    const extra: Record<string, string> = options.ifMatch ? { "if-match": options.ifMatch } : {};
    return this.readByBodyRule<T>(await this.authenticated(path, method, body, extra), fallback);
  }

  async getManifest(): Promise<CatalogManifest> {
    const message = "Could not fetch the portfolio catalog";
    const res = await this.authenticated("/api/sync/manifest", "GET");
    if (!res.ok) throw new ApiError(res.status, message);
    const body = await readBody(res);
    // Everything downstream walks `items`; an answer without them is no catalogue.
    if (!isRecord(body) || !Array.isArray(body.items)) throw new ApiError(res.status, message);
    return body as unknown as CatalogManifest;
  }

  async getDownloadGrant(artifactId: string): Promise<DownloadGrant> {
    const message = "Could not obtain a download link";
    const res = await this.authenticated(apiPath`/api/artifacts/${artifactId}/download`, "GET");
    const body = await readRecord(res);
    if (!res.ok) throw new ApiError(res.status, errorText(body) ?? message);
    if (!nonEmptyText(body.url)) throw new ApiError(res.status, message);
    return body as unknown as DownloadGrant;
  }

  async changePassword(req: ChangePasswordRequest): Promise<ChangePasswordResult> {
    const result = await this.sendJson<ChangePasswordResult>(
      "POST",
      "/api/auth/password",
      { currentPassword: req.currentPassword, newPassword: req.newPassword },
      "Could not change your password",
    );
    const n = result?.otherDevicesSignedOut;
    return { otherDevicesSignedOut: typeof n === "number" ? n : 0 };
  }

  async suggestRunOfShow(context: BuyerContext): Promise<RunOfShowSuggestion> {
    const message = "Could not build a suggestion";
    const res = await this.authenticated("/api/run-of-shows/suggest", "POST", { context });
    if (!res.ok) throw new ApiError(res.status, message);
    const suggestion = readSuggestion(await readBody(res));
    // An answer without the plan's shape is no plan: the screen keeps the one it has.
    if (!suggestion) throw new ApiError(res.status, message);
    return suggestion;
  }

  /** Whether the server accepted the events. Never raises: telemetry must not interrupt a meeting. */
  async recordEvents(events: readonly PresentationEvent[]): Promise<boolean> {
    if (events.length === 0) return true;
    try {
      const res = await this.authenticated("/api/events", "POST", {
        events: events.map((e) => ({
          itemId: e.itemId,
          versionId: e.versionId,
          runOfShowId: e.runOfShowId,
          startedAt: e.startedAt,
          endedAt: e.endedAt,
          dwellMs: e.dwellMs,
          repRating: e.repRating,
        })),
      });
      return res.ok;
    } catch {
      return false;
    }
  }
}
