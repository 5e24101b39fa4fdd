import { afterEach, describe, expect, it } from "vitest";
import { vi } from "vitest";
import type { PresentationEvent } from "@kelvor/shared";
import { ApiClient, ApiError, encodePathSegment, normalizeBaseUrl } from "../../src/api";
import { explainUnreached, untrustedCertificateSentence } from "../../src/api/unreached";
import type { Platform } from "../../src/platform/types";
import { BASE, DEVICE, USER, deferred, fakeFetch, json, memoryTokens, text } from "./fakes";

afterEach(() => {
  vi.unstubAllGlobals();
});

async function failure(p: Promise<unknown>): Promise<ApiError> {
  const err = await p.then(
    () => {
      throw new Error("expected a failure");
    },
    (e: unknown) => e,
  );
  expect(err).toBeInstanceOf(ApiError);
  return err as ApiError;
}

/** A server whose data routes accept only the bearer token `valid`. */
function tokenServer(valid: string, refresh: () => Response | Promise<Response>) {
  return fakeFetch((req) => {
    if (req.path === "/api/auth/refresh") return refresh();
    if (req.headers.authorization !== `Bearer ${valid}`) return json(401, { error: "Not signed in." });
    return json(200, { path: req.path });
  });
}

describe("token renewal", () => {
  it("shares one refresh between requests that meet a 401 together, and each repeats once", async () => {
    const answer = deferred<Response>();
    const net = tokenServer("fresh", () => answer.promise);
    const tokens = memoryTokens({ accessToken: "stale", refreshToken: "r1" });
    const api = new ApiClient(BASE, tokens.store);

    const a = api.getJson("/api/a");
    const b = api.getJson("/api/b");
    await vi.waitFor(() => expect(net.to("/api/b")).toHaveLength(1));
    await new Promise((r) => setTimeout(r, 0));
    answer.resolve(json(200, { accessToken: "fresh", accessTokenExpiresIn: 900, user: USER }));

    expect(await a).toEqual({ path: "/api/a" });
    expect(await b).toEqual({ path: "/api/b" });
    expect(net.to("/api/auth/refresh")).toHaveLength(1);
    expect(JSON.parse(net.to("/api/auth/refresh")[0]!.body!)).toEqual({ refreshToken: "r1" });
    expect(net.to("/api/auth/refresh")[0]!.headers.authorization).toBeUndefined();
    for (const path of ["/api/a", "/api/b"]) {
      expect(net.to(path).map((r) => r.headers.authorization)).toEqual(["Bearer stale", "Bearer fresh"]);
    }
    expect(tokens.values.get("accessToken")).toBe("fresh");
    expect(tokens.values.get("refreshToken")).toBe("r1");

    // The renewed token is cached: the next request goes straight through.
    await api.getJson("/api/c");
    expect(net.to("/api/c")).toHaveLength(1);
  });

  it.each([
    ["the body's error", json(401, { error: "This device was signed out." }), "This device was signed out."],
    ["no body", text(401, ""), "Could not load that item (401)"],
  ])("hands a 401 on the repeat to the caller with %s, with no third attempt", async (_, second, message) => {
    let calls = 0;
    const net = fakeFetch((req) => {
      if (req.path === "/api/auth/refresh") return json(200, { accessToken: "fresh", user: USER });
      calls += 1;
      return calls === 1 ? json(401, { error: "expired" }) : second.clone();
    });
    const api = new ApiClient(BASE, memoryTokens({ accessToken: "stale", refreshToken: "r1" }).store);

    const err = await failure(api.getJson("/api/items/x", "Could not load that item"));
    expect(err.status).toBe(401);
    expect(err.message).toBe(message);
    expect(net.to("/api/items/x")).toHaveLength(2);
    expect(net.to("/api/auth/refresh")).toHaveLength(1);
  });

  it.each([
    [400, { error: "Bad request." }, "Bad request."],
    [401, {}, "Session expired. Sign in again."],
    [403, { error: "This account is disabled. Ask an administrator to enable it." }, "This account is disabled. Ask an administrator to enable it."],
    [404, "<html>proxy</html>", "Session expired. Sign in again."],
  ])("a refresh refused with %i deletes both tokens and says why", async (status, body, message) => {
    const net = fakeFetch((req) => {
      if (req.path === "/api/auth/refresh") return typeof body === "string" ? text(status, body) : json(status, body);
      return json(401, { error: "Not signed in." });
    });
    const tokens = memoryTokens({ accessToken: "stale", refreshToken: "r1" });
    const api = new ApiClient(BASE, tokens.store);

    const err = await failure(api.getJson("/api/a"));
    expect([err.status, err.message]).toEqual([status, message]);
    expect(tokens.values.size).toBe(0);

    // Nothing is cached any more: the next request carries no token, and its
    // 401 finds no session to renew.
    const next = await failure(api.getJson("/api/b"));
    expect(net.to("/api/b")[0]!.headers.authorization).toBeUndefined();
    expect([next.status, next.message]).toEqual([401, "No stored session. Sign in again."]);
    expect(net.to("/api/auth/refresh")).toHaveLength(1);
  });

  it.each([
    [500, json(500, { error: "The console hit an internal error." }), "The console hit an internal error."],
    [503, text(503, "<html>Bad gateway</html>"), "Could not renew the session (503)"],
    [408, text(408, ""), "Could not renew the session (408)"],
    [429, json(429, { error: "Too many attempts." }), "Too many attempts."],
  ])("a refresh meeting %i keeps both tokens and the next request tries again", async (status, answer, message) => {
    let refreshes = 0;
    const net = tokenServer("fresh", () => {
      refreshes += 1;
      return refreshes === 1 ? answer : json(200, { accessToken: "fresh", user: USER });
    });
    const tokens = memoryTokens({ accessToken: "stale", refreshToken: "r1" });
    const api = new ApiClient(BASE, tokens.store);

    const err = await failure(api.getJson("/api/a"));
    expect([err.status, err.message]).toEqual([status, message]);
    expect(Object.fromEntries(tokens.values)).toEqual({ accessToken: "stale", refreshToken: "r1" });

    expect(await api.getJson("/api/a")).toEqual({ path: "/api/a" });
    expect(net.to("/api/auth/refresh")).toHaveLength(2);
  });

  it("a refresh that fails on the network keeps both tokens and passes the error on", async () => {
    const offline = new TypeError("Load failed");
    let online = false;
    const net = tokenServer("fresh", () => {
      if (!online) throw offline;
      return json(200, { accessToken: "fresh", user: USER });
    });
    const tokens = memoryTokens({ accessToken: "stale", refreshToken: "r1" });
    const api = new ApiClient(BASE, tokens.store);

    await expect(api.getJson("/api/a")).rejects.toBe(offline);
    expect(Object.fromEntries(tokens.values)).toEqual({ accessToken: "stale", refreshToken: "r1" });

    online = true;
    expect(await api.getJson("/api/a")).toEqual({ path: "/api/a" });
    expect(net.to("/api/auth/refresh")).toHaveLength(2);
  });

  it("a refresh answered 2xx without an access token fails and keeps the tokens", async () => {
    tokenServer("fresh", () => text(200, "<html>Welcome to the hotel network</html>"));
    const tokens = memoryTokens({ accessToken: "stale", refreshToken: "r1" });
    const api = new ApiClient(BASE, tokens.store);

    const err = await failure(api.refreshSession());
    expect([err.status, err.message]).toEqual([200, "Could not renew the session (200)"]);
    expect(Object.fromEntries(tokens.values)).toEqual({ accessToken: "stale", refreshToken: "r1" });
  });

  it("refreshSession answers the whole result and writes only the access token", async () => {
    const net = tokenServer("fresh", () =>
      json(200, { accessToken: "fresh", accessTokenExpiresIn: 900, user: { ...USER, mustChangePassword: true } }),
    );
    const tokens = memoryTokens({ refreshToken: "r1" });
    const api = new ApiClient(BASE, tokens.store);

    const result = await api.refreshSession();
    expect(result.user.mustChangePassword).toBe(true);
    expect(tokens.log).toEqual(["write accessToken"]);
    await api.getJson("/api/a");
    expect(net.to("/api/a")[0]!.headers.authorization).toBe("Bearer fresh");
  });

  it("without a refresh token a renewal is refused without a request", async () => {
    const net = fakeFetch(() => json(500, {}));
    const api = new ApiClient(BASE, memoryTokens().store);
    const err = await failure(api.refresh());
    expect([err.status, err.message]).toEqual([401, "No stored session. Sign in again."]);
    expect(net.seen).toHaveLength(0);
    expect(await api.hasStoredRefreshToken()).toBe(false);
  });
});

describe("session changes while a refresh is in flight", () => {
  it("a refresh that succeeds after sign-out writes nothing", async () => {
    const answer = deferred<Response>();
    const net = tokenServer("fresh", () => answer.promise);
    const tokens = memoryTokens({ accessToken: "stale", refreshToken: "r1" });
    const api = new ApiClient(BASE, tokens.store);

    const pending = api.refreshSession();
    await vi.waitFor(() => expect(net.to("/api/auth/refresh")).toHaveLength(1));
    await api.signOut();
    answer.resolve(json(200, { accessToken: "fresh", user: USER }));

    await failure(pending);
    expect(tokens.values.size).toBe(0);
    await failure(api.getJson("/api/a"));
    expect(net.to("/api/a")[0]!.headers.authorization).toBeUndefined();
  });

  it("a refresh refused after a new sign-in does not delete the new session", async () => {
    const answer = deferred<Response>();
    const net = fakeFetch((req) => {
      if (req.path === "/api/auth/refresh") return answer.promise;
      if (req.path === "/api/auth/login") {
        return json(200, { accessToken: "a2", accessTokenExpiresIn: 900, refreshToken: "r2", user: USER, device: DEVICE });
      }
      return json(req.headers.authorization === "Bearer a2" ? 200 : 401, {});
    });
    const tokens = memoryTokens({ accessToken: "a1", refreshToken: "r1" });
    const api = new ApiClient(BASE, tokens.store);

    const old = api.getJson("/api/old");
    await vi.waitFor(() => expect(net.to("/api/auth/refresh")).toHaveLength(1));
    await api.login({ email: "a@b.test", password: "pw", deviceName: "Linux desktop", platform: "linux", appVersion: "0.1.15" });
    answer.resolve(json(401, { error: "Session expired. Sign in again." }));
    await failure(old);

    expect(Object.fromEntries(tokens.values)).toEqual({ accessToken: "a2", refreshToken: "r2" });
    // A 401 in the new session starts its own exchange instead of joining the old one.
    expect(await api.getJson("/api/new")).toEqual({});
  });
});

describe("sign-in", () => {
  const request = {
    email: "ada@example.test",
    password: "correct horse",
    deviceName: "Linux desktop",
    platform: "linux" as const,
    appVersion: "0.1.15",
  };

  it("posts exactly the five fields without a token and stores the access token, then the refresh token", async () => {
    const login = { accessToken: "a1", accessTokenExpiresIn: 900, refreshToken: "r1", device: DEVICE, user: USER };
    const net = fakeFetch((req) => (req.path === "/api/auth/login" ? json(200, login) : json(200, {})));
    const tokens = memoryTokens({ accessToken: "left-over" });
    const api = new ApiClient(BASE, tokens.store);

    expect(await api.login({ ...request, extra: "x" } as typeof request)).toEqual(login);
    const sent = net.to("/api/auth/login")[0]!;
    expect(sent.method).toBe("POST");
    expect(sent.headers["content-type"]).toBe("application/json");
    expect(sent.headers.authorization).toBeUndefined();
    expect(Object.keys(JSON.parse(sent.body!))).toEqual(["email", "password", "deviceName", "platform", "appVersion"]);
    expect(tokens.log).toEqual(["write accessToken", "write refreshToken"]);
    expect(await api.hasStoredRefreshToken()).toBe(true);

    await api.getJson("/api/x");
    expect(net.to("/api/x")[0]!.headers.authorization).toBe("Bearer a1");
  });

  it.each([
    ["a refusal with an error", json(401, { error: "That email and password do not match an account." }), 401, "That email and password do not match an account."],
    ["a bodyless refusal", text(502, ""), 502, "Sign-in failed (502)"],
    ["a captive portal's page", text(200, "<html>Sign in to the Wi-Fi</html>"), 200, "Sign-in failed (200)"],
    ["a success without a refresh token", json(200, { accessToken: "a1", user: USER, device: DEVICE }), 200, "Sign-in failed (200)"],
    ["a success without an account", json(200, { accessToken: "a1", refreshToken: "r1", device: DEVICE }), 200, "Sign-in failed (200)"],
  ])("%s fails and stores nothing", async (_, answer, status, message) => {
    fakeFetch(() => answer);
    const tokens = memoryTokens();
    const err = await failure(new ApiClient(BASE, tokens.store).login(request));
    expect([err.status, err.message]).toEqual([status, message]);
    expect(tokens.log).toEqual([]);
  });
});

describe("the body rule of the generic verbs", () => {
  const F = "Could not load that item";
  it.each([
    [
      "two field details",
      json(400, {
        error: "Check the highlighted fields.",
        details: [
          { path: "email", message: "That is not a valid email address" },
          { message: "A name is required" },
          { path: "x", message: 7 },
          "junk",
        ],
      }),
      400,
      "That is not a valid email address. A name is required",
      [
        { path: "email", message: "That is not a valid email address" },
        { path: "", message: "A name is required" },
      ],
    ],
    ["the body's error", json(409, { error: "That file is still carried." }), 409, "That file is still carried.", []],
    ["a bodyless 404", text(404, ""), 404, `${F}: nothing is served at that address (404). The console may be older than this app.`, []],
    ["a 404 page in HTML", text(404, "<html>Not found</html>"), 404, `${F}: nothing is served at that address (404). The console may be older than this app.`, []],
    ["a 404 with JSON but no error", json(404, { message: "no" }), 404, `${F} (404)`, []],
    ["a 500 in HTML", text(500, "<html>Internal</html>"), 500, `${F} (500)`, []],
    ["an error that is not text", json(422, { error: { code: 1 } }), 422, `${F} (422)`, []],
  ])("%s", async (_, answer, status, message, details) => {
    fakeFetch(() => answer);
    const api = new ApiClient(BASE, memoryTokens({ accessToken: "a" }).store);
    const err = await failure(api.getJson("/api/items/x", F));
    expect(err.name).toBe("ApiError");
    expect([err.status, err.message]).toEqual([status, message]);
    expect(err.details).toEqual(details);
  });

  it("uses 'Request failed' when the caller gives no fallback", async () => {
    fakeFetch(() => text(500, ""));
    const api = new ApiClient(BASE, memoryTokens({ accessToken: "a" }).store);
    expect((await failure(api.sendJson("DELETE", "/api/x"))).message).toBe("Request failed (500)");
  });

  it.each([
    ["an empty body", text(200, ""), null],
    ["a body that is not JSON", text(200, "<html>ok</html>"), null],
    ["a JSON body", json(200, { total: 2 }), { total: 2 }],
  ])("a success with %s", async (_, answer, expected) => {
    fakeFetch(() => answer);
    const api = new ApiClient(BASE, memoryTokens({ accessToken: "a" }).store);
    expect(await api.getJson("/api/x")).toEqual(expected);
  });

  it("sendJson sends a JSON body with its content type, and no body or content type without one", async () => {
    const net = fakeFetch(() => json(200, {}));
    const api = new ApiClient(`${BASE}/root`, memoryTokens({ accessToken: "a" }).store);
    await api.sendJson("PATCH", "/api/items/i1?x=1", { title: "New" });
    await api.sendJson("DELETE", "/api/items/i1");
    const [patch, del] = net.seen;
    expect([patch!.url, patch!.method, patch!.body, patch!.headers["content-type"]]).toEqual([
      `${BASE}/root/api/items/i1?x=1`,
      "PATCH",
      '{"title":"New"}',
      "application/json",
    ]);
    expect([del!.method, del!.body, del!.headers["content-type"], del!.headers.authorization]).toEqual([
      "DELETE",
      undefined,
      undefined,
      "Bearer a",
    ]);
  });
});

describe("catalogue, grants, suggestions and the password", () => {
  it("a refused catalogue gives the fixed sentence whatever the body says", async () => {
    fakeFetch(() => json(403, { error: "Choose your own password first." }));
    const api = new ApiClient(BASE, memoryTokens({ accessToken: "a" }).store);
    const err = await failure(api.getManifest());
    expect([err.status, err.message]).toEqual([403, "Could not fetch the portfolio catalog"]);
  });

  it("a catalogue answer that is not a catalogue is a failure, not a parse error", async () => {
    fakeFetch(() => text(200, "<html>portal</html>"));
    const api = new ApiClient(BASE, memoryTokens({ accessToken: "a" }).store);
    expect((await failure(api.getManifest())).message).toBe("Could not fetch the portfolio catalog");
  });

  it("reads the catalogue", async () => {
    const manifest = { revision: 3, generatedAt: "t", workspaceId: "w", contentHash: "h", items: [], removed: [] };
    const net = fakeFetch(() => json(200, manifest));
    const api = new ApiClient(BASE, memoryTokens({ accessToken: "a" }).store);
    expect(await api.getManifest()).toEqual(manifest);
    expect(net.seen[0]!.url).toBe(`${BASE}/api/sync/manifest`);
  });

  it.each([
    [json(404, { error: "That file is no longer in the catalogue." }), "That file is no longer in the catalogue."],
    [text(502, "bad gateway"), "Could not obtain a download link"],
    [json(200, { artifactId: "a1" }), "Could not obtain a download link"],
  ])("a grant that cannot be used says so (%#)", async (answer, message) => {
    fakeFetch(() => answer);
    const api = new ApiClient(BASE, memoryTokens({ accessToken: "a" }).store);
    expect((await failure(api.getDownloadGrant("a1"))).message).toBe(message);
  });

  it("puts the artifact id into the path as one segment", async () => {
    const grant = { url: "http://console.test/media/x", artifactId: "a b", filename: "f", mime: "video/mp4", sizeBytes: 3, checksumSha256: "ab" };
    const net = fakeFetch(() => json(200, grant));
    const api = new ApiClient(BASE, memoryTokens({ accessToken: "a" }).store);
    expect(await api.getDownloadGrant("abc123")).toEqual(grant);
    await api.getDownloadGrant("../../auth/password?x=1#y");
    expect(net.seen.map((r) => r.path)).toEqual([
      "/api/artifacts/abc123/download",
      "/api/artifacts/..%2F..%2Fauth%2Fpassword%3Fx%3D1%23y/download",
    ]);
    expect(new URL(net.seen[1]!.url).search).toBe("");
  });

  it.each(["", ".", ".."])("refuses the id %j before any request is made", async (id) => {
    const net = fakeFetch(() => json(200, {}));
    const api = new ApiClient(BASE, memoryTokens({ accessToken: "a" }).store);
    await expect(api.getDownloadGrant(id)).rejects.toThrow(/cannot be used in a request/);
    expect(net.seen).toHaveLength(0);
    expect(() => encodePathSegment(id)).toThrow();
  });

  it("a refused suggestion gives the fixed sentence; a success answers the plan", async () => {
    const plan = { slots: [{ itemId: "i1", arc: "hook", reason: "Why" }], notes: [], totalSeconds: 60, targetSeconds: 1800 };
    let status = 500;
    const net = fakeFetch(() => (status === 200 ? json(200, plan) : json(status, { error: "internal" })));
    const api = new ApiClient(BASE, memoryTokens({ accessToken: "a" }).store);
    const context = { sector: null, serviceLine: null, region: null, audience: null, projectStage: null, budgetBand: null, objections: [], meetingMinutes: 30 };
    const err = await failure(api.suggestRunOfShow(context as never));
    expect([err.status, err.message]).toEqual([500, "Could not build a suggestion"]);
    status = 200;
    expect(await api.suggestRunOfShow(context as never)).toEqual(plan);
    expect(JSON.parse(net.seen[1]!.body!)).toEqual({ context });
  });

  it("changes the password through the generic verb, with field reasons on refusal", async () => {
    let answer = json(400, { error: "Check the fields.", details: [{ path: "currentPassword", message: "That is not your current password" }] });
    const net = fakeFetch(() => answer);
    const api = new ApiClient(BASE, memoryTokens({ accessToken: "a" }).store);
    const req = { currentPassword: "old", newPassword: "a new long password" };
    const err = await failure(api.changePassword(req));
    expect(err.message).toBe("That is not your current password");
    expect(err.details[0]!.path).toBe("currentPassword");

    answer = json(200, { otherDevicesSignedOut: 2 });
    expect(await api.changePassword(req)).toEqual({ otherDevicesSignedOut: 2 });
    expect(net.seen[1]!.path).toBe("/api/auth/password");
    expect(JSON.parse(net.seen[1]!.body!)).toEqual(req);

    answer = text(404, "");
    expect((await failure(api.changePassword(req))).message).toBe(
      "Could not change your password: nothing is served at that address (404). The console may be older than this app.",
    );
  });
});

describe("telemetry delivery", () => {
  const event: PresentationEvent = {
    id: "local-1",
    deviceId: "",
    itemId: "i1",
    versionId: null,
    runOfShowId: null,
    startedAt: "2025-05-01T09:30:00.000Z",
    endedAt: "2025-05-01T09:31:00.000Z",
    dwellMs: 60000,
    repRating: 1,
  };

  it("an empty list answers true without a request", async () => {
    const net = fakeFetch(() => json(500, {}));
    expect(await new ApiClient(BASE, memoryTokens().store).recordEvents([])).toBe(true);
    expect(net.seen).toHaveLength(0);
  });

  it("sends exactly the seven wire fields in order", async () => {
    const net = fakeFetch(() => json(202, { accepted: 1 }));
    expect(await new ApiClient(BASE, memoryTokens({ accessToken: "a" }).store).recordEvents([event])).toBe(true);
    const sent = JSON.parse(net.seen[0]!.body!) as { events: Record<string, unknown>[] };
    expect(net.seen[0]!.path).toBe("/api/events");
    expect(Object.keys(sent.events[0]!)).toEqual([
      "itemId",
      "versionId",
      "runOfShowId",
      "startedAt",
      "endedAt",
      "dwellMs",
      "repRating",
    ]);
    expect(sent.events[0]!.runOfShowId).toBeNull();
  });

  it.each([
    ["a refusal", () => json(403, { error: "Choose your own password first." })],
    ["a network failure", () => Promise.reject(new TypeError("offline"))],
    ["a refused refresh", (path: string) => (path === "/api/auth/refresh" ? json(401, {}) : json(401, {}))],
  ])("%s answers false and never raises", async (_, answer) => {
    fakeFetch((req) => answer(req.path));
    const api = new ApiClient(BASE, memoryTokens({ accessToken: "a", refreshToken: "r" }).store);
    await expect(api.recordEvents([event])).resolves.toBe(false);
  });
});

describe("base address", () => {
  it.each([
    ["", "http://127.0.0.1:3000"],
    [undefined, "http://127.0.0.1:3000"],
    ["https://console.example.com/", "https://console.example.com"],
    ["https://console.example.com", "https://console.example.com"],
    ["https://console.example.com/api//", "https://console.example.com/api/"],
  ])("%j gives %j", (setting, expected) => {
    expect(normalizeBaseUrl(setting)).toBe(expected);
  });
});

describe("a request that never reaches the server", () => {
  const HTTPS = "https://catalogue.example:8443";
  const unreachable = () =>
    fakeFetch(() => {
      throw new TypeError("Load failed");
    });
  const platformSaying = (untrusted: boolean | Error) => {
    const asked: string[] = [];
    const platform: Pick<Platform, "untrustedCertificate"> = {
      untrustedCertificate: async (url: string) => {
        asked.push(url);
        if (untrusted instanceof Error) throw untrusted;
        return untrusted;
      },
    };
    return { platform, asked };
  };
  const login = (api: ApiClient) =>
    api.login({ email: "a@example.com", password: "p", deviceName: "d", platform: "linux", appVersion: "0.1.15" });

  it("says in words that the certificate is not trusted, on sign-in and on every other call", async () => {
    unreachable();
    const { platform, asked } = platformSaying(true);
    const api = new ApiClient(HTTPS, memoryTokens({ accessToken: "a", refreshToken: "r" }).store, explainUnreached(platform.untrustedCertificate, HTTPS));
    const sentence = untrustedCertificateSentence(HTTPS);
    expect(sentence).toBe(
      "This computer does not trust the security certificate of the catalogue server at catalogue.example:8443, so the app sent nothing to it. " +
        "Check that this computer's date and time are right; if they are, tell whoever looks after the catalogue server that its certificate is not trusted here.",
    );
    await expect(login(api)).rejects.toThrow(sentence);
    await expect(api.getManifest()).rejects.toThrow(sentence);
    expect(asked).toEqual([HTTPS, HTTPS]);
  });

  it.each([
    ["the certificate is trusted", HTTPS, false],
    ["the check itself fails", HTTPS, new Error("no shell")],
    ["the server is not on https", "http://127.0.0.1:3000", true],
  ] as const)("keeps the web view's own failure when %s", async (_case, base, untrusted) => {
    unreachable();
    const { platform, asked } = platformSaying(untrusted);
    const api = new ApiClient(base, memoryTokens().store, explainUnreached(platform.untrustedCertificate, base));
    await expect(login(api)).rejects.toThrow("Load failed");
    expect(asked).toHaveLength(base.startsWith("https:") ? 1 : 0);
  });
});
