// The provider root's engine: the state store, its synchronous copy, the
// state document, the secure-store entries, boot, sign-in, sign-out and the
// password change. Every effect of the interface runs here (or in the code
// that plugs into it); screens only read the state and call the context.
import {
  APP_VERSION,
  type CatalogManifest,
  type LocalLibraryState,
  type RemovalTask,
  type SessionDevice,
  type SessionUser,
} from "@kelvor/shared";
import {
  ApiClient,
  ApiError,
  type ChangePasswordRequest,
  type ChangePasswordResult,
  type LoginPlatform,
  type TokenStore,
} from "../api";
import { applyCatalogue, removalsAnnouncement, type ApplyResult } from "../lib/catalogueApply";
import { CoverKeeper } from "../lib/coverKeeper";
import { fetchCover, type DeckCoverRenderer } from "../lib/covers";
import { DownloadCoordinator, type SyncOptions } from "../lib/downloads";
import { messageOf } from "../lib/failure";
import { TelemetryQueue, type RepRating, type TelemetrySnapshot } from "../lib/telemetry";
import type { Platform, StoredBlob } from "../platform/types";
import { initialState, type Action, type AppState } from "./appState";
import { DocumentWriter, persistedText, readPersistedState } from "./persist";
import { mirrorKey, reducer } from "./reducer";

export { messageOf };
export type { ApplyResult };

/** Keys of the platform's secure store (keychain items on the desktop). */
export const SECURE_KEYS = Object.freeze({
  accessToken: "token.accessToken",
  refreshToken: "token.refreshToken",
  user: "pendingUser",
  device: "pendingDevice",
});

/** How often the telemetry queue is delivered while signed in. */
export const TELEMETRY_FLUSH_MS = 60_000;
/** A catalogue re-read waits this long between looks at a running mirror pass… */
export const REFRESH_WAIT_STEP_MS = 250;
/** …and no longer than this in all. */
export const REFRESH_WAIT_LIMIT_MS = 30_000;

export interface SignInRequest {
  email: string;
  password: string;
  /** The device's label in the server's records ("Linux desktop"). */
  sessionName: string;
}

/** A partial state document; what is not given comes from the current state. */
export interface PersistPatch {
  local?: LocalLibraryState;
  blobs?: Record<string, StoredBlob>;
  planned?: readonly string[];
  telemetry?: TelemetrySnapshot;
}

/**
 * The platform the sign-in reports. The desktop build names the operating
 * system it runs on; the browser build is "web" wherever it runs.
 */
export function loginPlatform(kind: Platform["kind"], userAgent: string): LoginPlatform {
  if (kind === "web") return "web";
  const ua = userAgent.toLowerCase();
  if (ua.includes("mac")) return "macos";
  if (ua.includes("linux")) return "linux";
  return "windows";
}

/** The device's label at the server, from the user agent; nobody is asked to name their computer. */
export function deviceLabel(userAgent: string): string {
  const ua = userAgent.toLowerCase();
  const system = ua.includes("mac") ? "Mac" : ua.includes("linux") ? "Linux" : "Windows";
  return `${system} desktop`;
}

export function passwordChangedNotice(otherDevicesSignedOut: number): string {
  const n = otherDevicesSignedOut;
  if (n === 1) return `Password changed. ${n} other device was signed out; this one stays signed in.`;
  if (n > 1) return `Password changed. ${n} other devices were signed out; this one stays signed in.`;
  return "Password changed. This device stays signed in.";
}

/**
 * The client's two tokens in the secure store, as "token.accessToken" and
 * "token.refreshToken". Clearing tries both even when the first deletion
 * fails, so that as little of a session as possible outlives a sign-out.
 */
export function buildTokenStore(platform: Platform): TokenStore {
  const keyOf = (key: "accessToken" | "refreshToken") => SECURE_KEYS[key];
  return {
    read: (key) => platform.secureGet(keyOf(key)),
    write: (key, value) => platform.secureSet(keyOf(key), value),
    clear: async () => {
      await deleteAll(platform, [SECURE_KEYS.accessToken, SECURE_KEYS.refreshToken]);
    },
  };
}

/** Deletes every key, in order, whatever fails on the way; raises the first failure. */
async function deleteAll(platform: Platform, keys: readonly string[]): Promise<void> {
  let first: { error: unknown } | null = null;
  for (const key of keys) {
    try {
      await platform.secureDelete(key);
    } catch (e) {
      first ??= { error: e };
    }
  }
  if (first) throw first.error;
}

function parseRecord<T>(text: string | null): T | null {
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null && !Array.isArray(value) ? (value as T) : null;
  } catch {
    return null;
  }
}

const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

export interface PresenterSessionOptions {
  platform: Platform;
  baseUrl: string;
  /** The browser's user agent; read at sign-in. */
  userAgent?: () => string;
  /** Draws a deck's first page for its cover; without one, decks show no drawn cover. */
  renderDeckCover?: DeckCoverRenderer | null;
}

/** The fields whose change may call for an automatic mirror pass. */
interface MirrorWatch {
  manifest: AppState["manifest"];
  status: AppState["status"];
  mirroredKey: AppState["mirroredKey"];
  running: boolean;
  user: AppState["user"];
  device: AppState["device"];
}

/**
 * The state, its synchronous copy and every effect of the main window.
 *
 * The rendered record lags behind the dispatches of one asynchronous chain,
 * so code that reads the state after an await reads `stateRef`. Here a
 * dispatch moves `stateRef` forward at once (the store reduces outside the
 * renderer), and `mirror` lays a patch over it for writers that change a
 * field before the action that carries it.
 */
export class PresenterSession {
  readonly platform: Platform;
  readonly baseUrl: string;
  readonly tokens: TokenStore;
  readonly api: ApiClient;
  readonly telemetry: TelemetryQueue;
  /** Runs the downloads of a mirror pass; sign-out cancels them. */
  readonly coordinator: DownloadCoordinator;
  readonly covers: CoverKeeper;

  /** The synchronous copy of the state. */
  readonly stateRef: { current: AppState };

  private rendered: AppState;
  private readonly listeners = new Set<() => void>();
  private readonly writer: DocumentWriter;
  private readonly userAgent: () => string;
  private started = false;
  private attached = 0;
  private documentRead = false;
  /** The mirror pass under way, which a second call joins. */
  private pass: Promise<string | null> | null = null;
  /** The catalogue re-read under way, and whether another was asked for meanwhile. */
  private rereading: Promise<void> | null = null;
  private rereadAgain = false;

  constructor(options: PresenterSessionOptions) {
    this.platform = options.platform;
    this.baseUrl = options.baseUrl;
    this.tokens = buildTokenStore(this.platform);
    this.api = new ApiClient(this.baseUrl, this.tokens);
    this.telemetry = new TelemetryQueue(this.api);
    this.rendered = initialState();
    this.stateRef = { current: this.rendered };
    this.writer = new DocumentWriter((text) => this.platform.writeLocalState(text));
    this.userAgent = options.userAgent ?? (() => (typeof navigator === "undefined" ? "" : navigator.userAgent));
    this.coordinator = new DownloadCoordinator({
      platform: this.platform,
      api: this.api,
      currentLocal: () => this.stateRef.current.local,
      callbacks: {
        onQueued: (entry) => this.dispatch({ type: "download-queued", entry }),
        onProgress: (key, phase, bytesDone, totalBytes) =>
          this.dispatch({ type: "download-progress", key, phase, bytesDone, totalBytes }),
        onDone: (key, blob, thumbnailHandle, thumbnailUrl) =>
          this.dispatch({ type: "download-done", key, blob, thumbnailHandle, thumbnailUrl }),
        onFailed: (key, error) => this.dispatch({ type: "download-failed", key, error }),
        onStateChanged: (local) => {
          this.mirror({ local });
          this.dispatch({ type: "local", local });
          // Nothing is shown when this fails: the next commit writes again.
          void this.persist({ local }).catch(() => undefined);
        },
      },
    });
    this.covers = new CoverKeeper({
      stateRef: this.stateRef,
      dispatch: this.dispatch,
      grant: (artifactId) => this.api.getDownloadGrant(artifactId),
      fetchBlob: fetchCover,
      createUrl: (bytes) => URL.createObjectURL(bytes),
      revokeUrl: (url) => URL.revokeObjectURL(url),
      resolveUrl: (blob) => this.platform.resolveUrl(blob),
      renderDeckCover: options.renderDeckCover ?? null,
    });
  }

  /** Whether this page is the stage window, where only the platform is set up. */
  get isStage(): boolean {
    return this.platform.isStageWindow();
  }

  // ---- the store ----

  getState = (): AppState => this.rendered;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** The one way the state changes. Dropped once the provider is gone. */
  dispatch = (action: Action): void => {
    if (this.attached === 0 && this.started) return;
    const next = reducer(this.rendered, action);
    // The copy may hold mirrored fields the rendered record has not had yet.
    this.stateRef.current =
      this.stateRef.current === this.rendered ? next : reducer(this.stateRef.current, action);
    if (next === this.rendered) return;
    this.rendered = next;
    for (const listener of [...this.listeners]) listener();
  };

  /** Moves the synchronous copy forward at once; the matching dispatch follows in the same step. */
  mirror = (patch: Partial<AppState>): void => {
    this.stateRef.current = { ...this.stateRef.current, ...patch };
  };

  // ---- life ----

  /**
   * Called when the provider mounts; answers the function its unmount calls.
   * Boot runs once per session: a remount (the renderer's strict mode mounts
   * twice) reattaches, and a session that stays detached dispatches nothing more.
   */
  attach(): () => void {
    this.attached += 1;
    if (!this.started) {
      this.started = true;
      void this.boot();
    }
    return () => {
      this.attached -= 1;
    };
  }

  private get alive(): boolean {
    return this.attached > 0;
  }

  // ---- the state document ----

  /**
   * Writes the whole document: the patch's members where given, else the
   * current state's and the telemetry queue's. The one writer of the document;
   * settles when a write holding this document (or a newer one) completes.
   */
  persist = (patch: PersistPatch = {}): Promise<void> => {
    if (this.isStage) return Promise.resolve();
    const now = this.stateRef.current;
    const text = persistedText({
      local: patch.local ?? now.local,
      blobs: patch.blobs ?? now.blobs,
      planned: (patch.planned ?? now.planned).slice(),
      telemetry: patch.telemetry ?? this.telemetry.snapshot(),
    });
    return this.writer.submit(text);
  };

  /** Settles once no write of the document is pending. */
  writesSettled(): Promise<void> {
    return this.writer.idle();
  }

  // ---- boot ----

  private async boot(): Promise<void> {
    if (this.isStage) {
      // The stage page needs the adapter's event listeners and nothing else:
      // no document, no secure store, no server.
      await this.platform.init().catch(() => undefined);
      return;
    }
    try {
      await this.platform.init();
      if (!this.alive) return;

      const doc = readPersistedState(await this.platform.readLocalState());
      if (!this.alive) return;
      if (doc.telemetry) this.telemetry.restore(doc.telemetry);
      // A change to the queue reaches disk at once: a rep presenting offline
      // must not lose what was recorded when the app ends.
      this.telemetry.subscribe(() => {
        if (this.documentRead) void this.persist().catch(() => undefined);
      });
      this.mirror({ local: doc.local, blobs: doc.blobs, planned: doc.planned });
      this.dispatch({ type: "local", local: doc.local });
      this.dispatch({ type: "blobs", blobs: doc.blobs });
      this.dispatch({ type: "plan-set", itemIds: doc.planned });
      this.documentRead = true;

      if (!(await this.api.hasStoredRefreshToken())) {
        this.dispatch({ type: "signed-out" });
        return;
      }
      const storedUser = parseRecord<SessionUser>(await this.platform.secureGet(SECURE_KEYS.user));
      const device = parseRecord<SessionDevice>(await this.platform.secureGet(SECURE_KEYS.device));
      if (!this.alive) return;
      if (!storedUser || !device) {
        this.dispatch({ type: "signed-out" });
        return;
      }

      // Who the account is now comes first: an administrator may have reset
      // the password while the laptop slept, and asking for the catalogue
      // first would meet a refusal and end on the sign-in screen.
      let user = storedUser;
      try {
        const refreshed = await this.api.refreshSession();
        user = { ...storedUser, ...refreshed.user };
        await this.platform.secureSet(SECURE_KEYS.user, JSON.stringify(user));
      } catch (e) {
        if (e instanceof ApiError && e.status === 403) throw e;
        // Anything else leaves the stored account in force.
      }
      if (!this.alive) return;

      const { local, blobs } = this.stateRef.current;
      if (user.mustChangePassword) {
        // The server refuses such an account everything but the change.
        this.dispatch({ type: "pending-password", user, device, local, blobs });
        return;
      }

      const manifest = await this.api.getManifest();
      if (!this.alive) return;
      this.dispatch({ type: "signed-in", user, device, manifest, local, blobs });
      const applied = await this.applyManifest(manifest, doc.local);
      if (!this.alive) return;
      this.announceRemovals(applied.removals, applied.bytes);
    } catch (e) {
      if (!this.alive) return;
      await this.endBootOrSignIn(e, "Could not start");
    }
  }

  /** A refusal with 403 ends the session with its reason as a notice; anything else keeps it for the next try. */
  private async endBootOrSignIn(e: unknown, fallback: string): Promise<void> {
    if (e instanceof ApiError && e.status === 403) {
      let error: string | null = null;
      try {
        await this.api.signOut();
      } catch (deletion) {
        error = forgetFailure(deletion);
      }
      this.dispatch({ type: "signed-out", notice: e.message, error });
      return;
    }
    this.dispatch({ type: "signed-out", error: messageOf(e, fallback) });
  }

  // ---- sign-in, sign-out, password ----

  signIn = async (req: SignInRequest): Promise<void> => {
    if (this.isStage) return;
    this.dispatch({ type: "booting" });
    try {
      const result = await this.api.login({
        email: req.email,
        password: req.password,
        deviceName: req.sessionName,
        platform: loginPlatform(this.platform.kind, this.userAgent()),
        appVersion: APP_VERSION,
      });
      await this.platform.secureSet(SECURE_KEYS.user, JSON.stringify(result.user));
      await this.platform.secureSet(SECURE_KEYS.device, JSON.stringify(result.device));
      const { user, device } = result;
      if (user.mustChangePassword) {
        const { local, blobs } = this.stateRef.current;
        this.dispatch({ type: "pending-password", user, device, local, blobs });
        return;
      }
      const manifest = await this.api.getManifest();
      const { local, blobs } = this.stateRef.current;
      this.dispatch({ type: "signed-in", user, device, manifest, local, blobs });
      const applied = await this.applyManifest(manifest, this.stateRef.current.local);
      this.announceRemovals(applied.removals, applied.bytes);
      void this.telemetry.flush();
    } catch (e) {
      // One dispatch: an error set before the rebuild of "signed-out" would be wiped.
      this.dispatch({ type: "signed-out", error: messageOf(e, "Sign-in failed") });
    }
  };

  /**
   * Forgets the session on this laptop; always ends signed out. The run of
   * show and the mirrored copies belong to the laptop and stay, so the
   * document is not written. Every deletion is tried even when one fails: a
   * refresh token left behind without its records does not sign anyone in.
   */
  signOut = async (): Promise<void> => {
    if (this.isStage) return;
    // The pass of this person ends here, awaits and all; the next person's may start at once.
    this.coordinator.cancelAll();
    this.pass = null;
    let failure: { error: unknown } | null = null;
    try {
      await this.api.signOut();
    } catch (e) {
      failure ??= { error: e };
    }
    try {
      await deleteAll(this.platform, [SECURE_KEYS.user, SECURE_KEYS.device]);
    } catch (e) {
      failure ??= { error: e };
    }
    this.dispatch({ type: "signed-out", error: failure ? forgetFailure(failure.error) : null });
  };

  /**
   * Changes the password at the server. Once the server has accepted it the
   * change is done, whatever this laptop then fails to store: the failure goes
   * to the error slot, and the next start learns the flag from the server.
   */
  changePassword = async (req: ChangePasswordRequest): Promise<ChangePasswordResult> => {
    if (this.isStage) throw new Error("The password is changed from the main window");
    const result = await this.api.changePassword(req);
    const user = this.stateRef.current.user;
    if (user) {
      const changed: SessionUser = { ...user, mustChangePassword: false };
      let stored: string | null = null;
      try {
        // A laptop closed on the first-password screen must not come back to it.
        await this.platform.secureSet(SECURE_KEYS.user, JSON.stringify(changed));
      } catch (e) {
        stored = messageOf(e, "unknown failure");
      }
      this.mirror({ user: changed });
      this.dispatch({ type: "password-set" });
      if (stored !== null) {
        this.dispatch({
          type: "error",
          error: `Your password was changed, but this computer could not update its saved sign-in: ${stored}`,
        });
      }
    }
    void this.refreshCatalogue();
    this.dispatch({ type: "notice", notice: passwordChangedNotice(result.otherDevicesSignedOut) });
    return result;
  };

  // ---- catalogue ----

  /** The one door of a catalogue into the state (revision guard, outdated copies, removals). */
  applyManifest = (manifest: CatalogManifest, local: LocalLibraryState): Promise<ApplyResult> =>
    applyCatalogue(
      {
        stateRef: this.stateRef,
        dispatch: this.dispatch,
        persist: (doc) => this.persist(doc),
        purgeItemFiles: (itemId) => this.platform.purgeItemFiles(itemId),
      },
      manifest,
      local,
    );

  /** Tells the rep what the catalogue's removals deleted from this laptop. */
  announceRemovals = (removals: readonly RemovalTask[], bytes: number): void => {
    const notice = removalsAnnouncement(removals, bytes);
    if (notice !== null) this.dispatch({ type: "notice", notice });
  };

  /**
   * Re-reads the catalogue after a change known to this window; never raises.
   * A call while a re-read runs asks for one more read after it (the change
   * may have come after that read) instead of a second read beside it: two
   * applies of one catalogue side by side would both carry out its removals
   * and announce them twice.
   */
  refreshCatalogue = (): Promise<void> => {
    if (this.isStage || this.stateRef.current.status !== "ready") return Promise.resolve();
    if (this.rereading) {
      this.rereadAgain = true;
      return this.rereading;
    }
    const run = (async () => {
      do {
        this.rereadAgain = false;
        await this.rereadOnce();
      } while (this.rereadAgain);
    })().finally(() => {
      this.rereading = null;
    });
    this.rereading = run;
    return run;
  };

  private async rereadOnce(): Promise<void> {
    if (this.stateRef.current.status !== "ready") return;
    const who = this.stateRef.current.user?.id;
    // Somebody signed out (or in) meanwhile: this catalogue is not theirs to hold.
    const stillTheirs = () => {
      const now = this.stateRef.current;
      return now.status === "ready" && now.user?.id === who;
    };
    for (let waited = 0; this.stateRef.current.sync.running && waited < REFRESH_WAIT_LIMIT_MS; ) {
      await sleep(REFRESH_WAIT_STEP_MS);
      waited += REFRESH_WAIT_STEP_MS;
      if (!stillTheirs()) return;
    }
    try {
      const manifest = await this.api.getManifest();
      if (!stillTheirs()) return;
      const applied = await this.applyManifest(manifest, this.stateRef.current.local);
      if (!stillTheirs()) return;
      this.announceRemovals(applied.removals, applied.bytes);
    } catch (e) {
      if (!stillTheirs()) return;
      this.dispatch({
        type: "notice",
        notice: `The catalogue was changed but could not be re-read (${messageOf(e, "unknown failure")}). Press the mirror button to fetch it.`,
      });
    }
  }

  // ---- mirror pass ----

  /**
   * One mirror pass; ends when the pass has ended and never raises. Answers
   * the failure's sentence when the catalogue could not be read or applied.
   * A call while a pass runs joins that pass: two passes would download the
   * same artifact into the same partial file.
   */
  syncNow = (options: SyncOptions = {}): Promise<string | null> => {
    if (this.isStage) return Promise.resolve(null);
    // A pass that has already ended (its promise not yet settled) is not joined.
    if (this.pass && this.stateRef.current.sync.running) return this.pass;
    const pass = this.runPass(options).finally(() => {
      if (this.pass === pass) this.pass = null;
    });
    this.pass = pass;
    return pass;
  };

  private async runPass(options: SyncOptions): Promise<string | null> {
    // Sign-out moves the coordinator's generation on: a pass that finds it
    // changed after an await belongs to a session that has ended, and stops
    // without a word.
    const epoch = this.coordinator.epoch;
    const live = () => this.coordinator.epoch === epoch;
    this.dispatch({ type: "sync-status", running: true });
    try {
      const manifest = await this.api.getManifest();
      if (!live()) return null;
      await this.coordinator.sync(manifest, this.stateRef.current.local, options);
      if (!live()) return null;
      // On the record as it is now, with every download of the pass in it.
      const applied = await this.applyManifest(manifest, this.stateRef.current.local);
      if (!live()) return null;
      this.announceRemovals(applied.removals, applied.bytes);
      this.endPass();
      void this.telemetry.flush();
      return null;
    } catch (e) {
      if (!live()) return null;
      const message = messageOf(e, "Sync failed");
      this.endPass();
      this.dispatch({ type: "error", error: message });
      return message;
    }
  }

  /** A pass has ended, successful or not. */
  endPass = (): void => {
    const { passes } = this.stateRef.current.sync;
    this.dispatch({ type: "sync-status", running: false, passes: passes + 1 });
  };

  /**
   * Starts a pass when the catalogue, the account or the device has not been
   * mirrored yet, unless the main window is presenting or a pass runs (its
   * end brings this check back). The key is recorded before the pass, so a
   * failed pass is not repeated by itself.
   */
  private maybeMirror(): void {
    const state = this.stateRef.current;
    if (!state.manifest || state.status !== "ready") return;
    const key = mirrorKey({
      userId: state.user?.id,
      deviceId: state.device?.id,
      contentHash: state.manifest.contentHash,
    });
    if (key === state.mirroredKey) return;
    if (state.presenting.active || state.sync.running) return;
    this.dispatch({ type: "mirrored", key });
    void this.syncNow();
  }

  /**
   * The provider's background work on the catalogue: the automatic mirror
   * pass and the covers, looked at after every change of the state, and the
   * catalogue re-read when the window gains focus. Answers the stop.
   */
  watchCatalogue(): () => void {
    if (this.isStage) return () => undefined;
    let seen: MirrorWatch | null = null;
    let scheduled = false;
    const look = () => {
      scheduled = false;
      if (this.attached === 0) return;
      const s = this.stateRef.current;
      this.covers.update(s);
      const now: MirrorWatch = {
        manifest: s.manifest,
        status: s.status,
        mirroredKey: s.mirroredKey,
        running: s.sync.running,
        user: s.user,
        device: s.device,
      };
      const changed = !seen || (Object.keys(now) as Array<keyof MirrorWatch>).some((k) => now[k] !== seen![k]);
      seen = now;
      if (changed) this.maybeMirror();
    };
    // After the dispatch that caused it has reached every listener, not inside it.
    const schedule = () => {
      if (scheduled) return;
      scheduled = true;
      void Promise.resolve().then(look);
    };
    const unsubscribe = this.subscribe(schedule);
    schedule();
    const onFocus = () => {
      const s = this.stateRef.current;
      if (s.status === "ready" && !s.presenting.active) void this.refreshCatalogue();
    };
    const target = typeof window === "undefined" ? null : window;
    target?.addEventListener("focus", onFocus);
    return () => {
      unsubscribe();
      target?.removeEventListener("focus", onFocus);
    };
  }

  // ---- telemetry ----

  /** Rates an item's newest showing, then delivers without waiting. */
  rate = (itemId: string, rating: RepRating): void => {
    if (this.isStage) return;
    this.telemetry.rate(itemId, rating);
    void this.telemetry.flush();
  };

  /**
   * Delivers the telemetry queue now, every minute and whenever the window is
   * back online, for as long as the state stays ready; answers the stop.
   */
  scheduleTelemetry(): () => void {
    if (this.isStage) return () => undefined;
    const flush = () => void this.telemetry.flush();
    flush();
    const timer = setInterval(flush, TELEMETRY_FLUSH_MS);
    window.addEventListener("online", flush);
    return () => {
      clearInterval(timer);
      window.removeEventListener("online", flush);
    };
  }

  dismissNotice = (): void => this.dispatch({ type: "notice", notice: null });
  dismissError = (): void => this.dispatch({ type: "error", error: null });
}

function forgetFailure(e: unknown): string {
  return `You are signed out, but this computer could not remove the saved sign-in: ${messageOf(e, "unknown failure")}`;
}
