import { afterEach, describe, expect, it, vi } from "vitest";
import { APP_VERSION, type CatalogManifest, type PresentationEvent } from "@kelvor/shared";
import type { StoredBlob } from "../../src/platform/types";
import { adoptStoredBlobs } from "../../src/state/persist";
import { PresenterSession, SECURE_KEYS, deviceLabel, loginPlatform } from "../../src/state/session";
import { BASE, DEVICE, USER, deferred, fakeFetch, json, type Handler, type SeenRequest } from "../api/fakes";
import { fakePlatform, type FakePlatformOptions } from "./fakePlatform";

const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";

const MANIFEST = {
  revision: 3,
  generatedAt: "2025-05-01T09:00:00.000Z",
  workspaceId: "w1",
  contentHash: "h3",
  items: [],
  removed: [],
} as unknown as CatalogManifest;

const LOCAL = {
  catalogContentHash: "h2",
  catalogRevision: 2,
  versions: { i1: { versionId: "v1", state: "ready", path: "/data/blobs/i1-v1-a1.bin" } },
  pinned: [],
  lastSyncAt: "2025-04-30T18:00:00.000Z",
};
const BLOB = {
  itemId: "i1",
  versionId: "v1",
  artifactId: "a1",
  handle: "/data/blobs/i1-v1-a1.bin",
  sizeBytes: 10,
  checksumSha256: "ab".repeat(32),
  mime: "video/mp4",
  filename: "reel.mp4",
  verifiedAt: "1714555800",
};
const EVENT: PresentationEvent = {
  deviceId: "",
  itemId: "i1",
  versionId: "v1",
  runOfShowId: null,
  startedAt: "2025-05-01T09:30:00.000Z",
  endedAt: "2025-05-01T09:31:00.000Z",
  dwellMs: 60_000,
  repRating: null,
};

/** A stored sign-in: both tokens and both records. */
const SIGNED_IN = {
  [SECURE_KEYS.accessToken]: "access-1",
  [SECURE_KEYS.refreshToken]: "refresh-1",
  [SECURE_KEYS.user]: JSON.stringify(USER),
  [SECURE_KEYS.device]: JSON.stringify(DEVICE),
};

function doc(members: Record<string, unknown>): string {
  return JSON.stringify({ version: 1, ...members });
}

/** A catalogue server that answers every route well unless the test says otherwise. */
function console_(overrides: Record<string, Handler> = {}) {
  const routes: Record<string, Handler> = {
    "/api/auth/refresh": () => json(200, { accessToken: "access-2", accessTokenExpiresIn: 900, user: USER }),
    "/api/auth/login": () =>
      json(200, { accessToken: "access-3", accessTokenExpiresIn: 900, refreshToken: "refresh-3", user: USER, device: DEVICE }),
    "/api/sync/manifest": () => json(200, MANIFEST),
    "/api/auth/password": () => json(200, { otherDevicesSignedOut: 0 }),
    "/api/events": () => json(200, { accepted: 1 }),
    ...overrides,
  };
  return fakeFetch((req: SeenRequest) => {
    const route = routes[req.path];
    if (!route) return json(404, { error: "no such route" });
    return route(req);
  });
}

function start(options: FakePlatformOptions = {}, userAgent = LINUX_UA) {
  const fake = fakePlatform(options);
  const session = new PresenterSession({ platform: fake.platform, baseUrl: BASE, userAgent: () => userAgent });
  const detach = session.attach();
  return { fake, session, detach, state: () => session.stateRef.current };
}

async function settled(session: PresenterSession) {
  await vi.waitFor(() => expect(session.getState().status).not.toBe("booting"));
  return session.getState();
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("boot", () => {
  it.each([
    { name: "not JSON", text: "{not json", local: null, planned: [] },
    { name: "another version", text: JSON.stringify({ version: 2, local: LOCAL, planned: ["i1"] }), local: null, planned: [] },
    { name: "version 1 without a run of show", text: doc({ local: LOCAL, blobs: { i1: BLOB } }), local: LOCAL, planned: [] },
    {
      name: "version 1 with members of the wrong type",
      text: doc({ local: null, blobs: [BLOB], planned: "i1", telemetry: 7 }),
      local: null,
      planned: [],
    },
    {
      name: "version 1 whose library record has one member of the wrong type",
      text: doc({ local: { ...LOCAL, catalogRevision: "2", pinned: { i1: true } }, blobs: { i1: BLOB } }),
      local: { ...LOCAL, catalogRevision: 0 },
      planned: [],
    },
    {
      name: "version 1 with unusable entries among good ones",
      text: doc({ local: LOCAL, blobs: { i1: BLOB, i2: null }, planned: ["i1", 5, "i2"] }),
      local: LOCAL,
      planned: ["i1", "i2"],
    },
  ])("reads a document that is $name, still signs in, and the next write replaces it", async (c) => {
    const fetch = console_();
    const { fake, session } = start({ secure: SIGNED_IN, document: c.text });
    const state = await settled(session);

    expect(state.status).toBe("ready");
    expect(state.manifest).toEqual(MANIFEST);
    expect(fetch.to("/api/sync/manifest")).toHaveLength(1);
    expect(state.planned).toEqual(c.planned);
    // The catalogue's apply stamps its hash, revision and workspace on the record.
    const synced = {
      catalogContentHash: "h3",
      catalogRevision: 3,
      catalogWorkspaceId: MANIFEST.workspaceId,
      lastSyncAt: expect.any(String),
    };
    if (c.local) {
      expect(state.local).toEqual({ ...c.local, ...synced });
      expect(state.blobs).toEqual({ i1: BLOB });
    } else {
      expect(state.local).toMatchObject({ ...synced, versions: {} });
      expect(state.blobs).toEqual({});
    }
    // The apply's write is the first; it replaces whatever was stored.
    await session.writesSettled();
    expect(fake.writes).toHaveLength(1);
    const written = JSON.parse(fake.document!);
    expect(Object.keys(written)).toEqual(["version", "local", "blobs", "planned", "telemetry"]);
    expect(written.version).toBe(1);
    expect(written.planned).toEqual(c.planned);
  });

  it("restores the telemetry queue before anything flushes it", async () => {
    console_();
    const { session } = start({
      secure: SIGNED_IN,
      document: doc({ local: LOCAL, blobs: {}, planned: [], telemetry: { pending: [EVENT], droppedCount: 4 } }),
    });
    await settled(session);
    expect(session.telemetry.snapshot()).toEqual({ pending: [EVENT], droppedCount: 4 });
  });

  it.each([
    { name: "no refresh token", secure: { [SECURE_KEYS.user]: JSON.stringify(USER), [SECURE_KEYS.device]: JSON.stringify(DEVICE) } },
    { name: "a refresh token without its device record", secure: { ...SIGNED_IN, [SECURE_KEYS.device]: undefined } },
    { name: "a user record that is not JSON", secure: { ...SIGNED_IN, [SECURE_KEYS.user]: "{" } },
  ])("lands on sign-in with no message and no request when there is $name", async ({ secure }) => {
    const fetch = console_();
    const stored = Object.fromEntries(Object.entries(secure).filter(([, v]) => v !== undefined)) as Record<string, string>;
    const { session } = start({ secure: stored, document: doc({ local: LOCAL, blobs: {}, planned: ["i1"] }) });
    const state = await settled(session);
    expect(state).toMatchObject({ status: "signed-out", error: null, notice: null, planned: ["i1"] });
    expect(fetch.seen).toEqual([]);
  });

  it("asks the server who the account is before the catalogue, and keeps the answer", async () => {
    const renamed = { ...USER, name: "Ada Lovelace-Rep" };
    const fetch = console_({
      "/api/auth/refresh": () => json(200, { accessToken: "access-2", accessTokenExpiresIn: 900, user: renamed }),
    });
    const oldRecord = { ...USER } as Partial<typeof USER>;
    delete oldRecord.mustChangePassword; // written by an older build
    const { fake, session } = start({ secure: { ...SIGNED_IN, [SECURE_KEYS.user]: JSON.stringify(oldRecord) } });
    const state = await settled(session);

    expect(fetch.seen.map((r) => r.path)).toEqual(["/api/auth/refresh", "/api/sync/manifest"]);
    expect(state.user).toEqual(renamed);
    expect(JSON.parse(fake.secure.get(SECURE_KEYS.user)!)).toEqual(renamed);
  });

  it("opens the first-password screen without asking for the catalogue when the refresh says so", async () => {
    const flagged = { ...USER, mustChangePassword: true };
    const fetch = console_({
      "/api/auth/refresh": () => json(200, { accessToken: "access-2", accessTokenExpiresIn: 900, user: flagged }),
    });
    const { fake, session } = start({ secure: SIGNED_IN });
    const state = await settled(session);

    expect(state).toMatchObject({ status: "ready", manifest: null, user: flagged, device: DEVICE });
    expect(fetch.to("/api/sync/manifest")).toEqual([]);
    expect(JSON.parse(fake.secure.get(SECURE_KEYS.user)!).mustChangePassword).toBe(true);

    // Nor when the window gains focus, nor by a pass asked for by hand: the server refuses them all.
    const stop = session.watchCatalogue();
    window.dispatchEvent(new Event("focus"));
    await session.refreshCatalogue();
    await session.syncNow();
    await new Promise((r) => setTimeout(r, 20));
    expect(fetch.to("/api/sync/manifest")).toEqual([]);
    stop();
  });

  it.each([
    {
      name: "a refresh refused with 403 and a reason",
      routes: { "/api/auth/refresh": () => json(403, { error: "This device was signed out by an administrator." }) },
      expected: { notice: "This device was signed out by an administrator.", error: null },
      tokensKept: false,
    },
    {
      name: "a refresh refused with 403 and no reason",
      routes: { "/api/auth/refresh": () => new Response(null, { status: 403 }) },
      expected: { notice: "Session expired. Sign in again.", error: null },
      tokensKept: false,
    },
    {
      name: "a catalogue refused with 403",
      routes: { "/api/sync/manifest": () => json(403, { error: "not for you" }) },
      expected: { notice: "Could not fetch the portfolio catalog", error: null },
      tokensKept: false,
    },
    {
      name: "a catalogue that fails with 500",
      routes: { "/api/sync/manifest": () => json(500, { error: "boom" }) },
      expected: { notice: null, error: "Could not fetch the portfolio catalog" },
      tokensKept: true,
    },
    {
      name: "a refresh refused with 401 (the catalogue then finds no session)",
      routes: {
        "/api/auth/refresh": () => json(401, { error: "Unknown session" }),
        "/api/sync/manifest": () => new Response(null, { status: 401 }),
      },
      expected: { notice: null, error: "No stored session. Sign in again." },
      tokensKept: false,
    },
  ] as { name: string; routes: Record<string, Handler>; expected: object; tokensKept: boolean }[])(
    "maps $name onto the sign-in screen",
    async ({ routes, expected, tokensKept }) => {
    console_(routes);
    const { fake, session } = start({ secure: SIGNED_IN });
    const state = await settled(session);

    expect(state).toMatchObject({ status: "signed-out", ...expected });
    expect(fake.secure.has(SECURE_KEYS.refreshToken)).toBe(tokensKept);
    expect(fake.secure.has(SECURE_KEYS.accessToken)).toBe(tokensKept);
    // The records stay, so the form is the only thing between the rep and the library.
    expect(fake.secure.has(SECURE_KEYS.user)).toBe(true);
    expect(fake.secure.has(SECURE_KEYS.device)).toBe(true);
    },
  );

  it("starts offline on the sign-in screen with the network's message, and signs in by itself once online", async () => {
    vi.stubGlobal("fetch", vi.fn(async () => Promise.reject(new TypeError("Failed to fetch"))));
    const first = start({ secure: SIGNED_IN });
    expect(await settled(first.session)).toMatchObject({ status: "signed-out", error: "Failed to fetch" });
    expect(Object.fromEntries(first.fake.secure)).toEqual(SIGNED_IN);

    console_();
    const second = start({ secure: Object.fromEntries(first.fake.secure) });
    expect(await settled(second.session)).toMatchObject({ status: "ready", manifest: MANIFEST });
  });

  it("dispatches nothing more once the provider has gone", async () => {
    const refresh = deferred<Response>();
    const fetch = console_({ "/api/auth/refresh": () => refresh.promise });
    const { session, detach } = start({ secure: SIGNED_IN });
    await vi.waitFor(() => expect(fetch.to("/api/auth/refresh")).toHaveLength(1));
    detach();
    refresh.resolve(json(200, { accessToken: "access-2", accessTokenExpiresIn: 900, user: USER }));
    await new Promise((r) => setTimeout(r, 20));
    expect(session.getState().status).toBe("booting");
    expect(fetch.to("/api/sync/manifest")).toEqual([]);
  });

  it("in the stage window sets up the platform and nothing else", async () => {
    const fetch = console_();
    const { fake, session } = start({ stage: true, secure: SIGNED_IN, document: doc({ local: LOCAL, planned: ["i1"] }) });
    await vi.waitFor(() => expect(fake.calls).toContain("init"));
    await new Promise((r) => setTimeout(r, 20));
    await session.signIn({ email: "a@b.test", password: "x", sessionName: "Linux desktop" });
    await session.signOut();
    await session.refreshCatalogue();
    await session.persist({ planned: ["i9"] });

    expect(fake.calls).toEqual(["init"]);
    expect(fetch.seen).toEqual([]);
    expect(session.getState().status).toBe("booting");
  });
});

describe("sign-in", () => {
  it.each([
    { kind: "native", ua: LINUX_UA, platform: "linux", label: "Linux desktop" },
    { kind: "native", ua: "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", platform: "macos", label: "Mac desktop" },
    { kind: "native", ua: "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", platform: "windows", label: "Windows desktop" },
    { kind: "web", ua: LINUX_UA, platform: "web", label: "Linux desktop" },
  ] as const)("reports a $kind build under $label as $platform", async (c) => {
    expect(loginPlatform(c.kind, c.ua)).toBe(c.platform);
    expect(deviceLabel(c.ua)).toBe(c.label);

    const fetch = console_();
    const { session } = start({ kind: c.kind }, c.ua);
    await settled(session);
    await session.signIn({ email: "ada@example.test", password: "pw", sessionName: deviceLabel(c.ua) });
    expect(JSON.parse(fetch.to("/api/auth/login")[0]!.body!)).toEqual({
      email: "ada@example.test",
      password: "pw",
      deviceName: c.label,
      platform: c.platform,
      appVersion: APP_VERSION,
    });
  });

  it("stores the account, reads the catalogue and delivers waiting telemetry", async () => {
    const fetch = console_();
    const { fake, session } = start({
      document: doc({ local: LOCAL, blobs: { i1: BLOB }, planned: ["i1"], telemetry: { pending: [EVENT], droppedCount: 0 } }),
    });
    await settled(session);
    await session.signIn({ email: USER.email, password: "pw", sessionName: "Linux desktop" });

    expect(session.getState()).toMatchObject({
      status: "ready",
      user: USER,
      device: DEVICE,
      manifest: MANIFEST,
      local: { ...LOCAL, catalogContentHash: "h3", catalogRevision: 3, lastSyncAt: expect.any(String) },
      blobs: { i1: BLOB },
      planned: ["i1"],
    });
    expect(fake.secure.get(SECURE_KEYS.refreshToken)).toBe("refresh-3");
    expect(JSON.parse(fake.secure.get(SECURE_KEYS.user)!)).toEqual(USER);
    expect(JSON.parse(fake.secure.get(SECURE_KEYS.device)!)).toEqual(DEVICE);
    await vi.waitFor(() => expect(fetch.to("/api/events")).toHaveLength(1));
  });

  it("sends an account on an administrator-set password to the first-password screen without a catalogue request", async () => {
    const flagged = { ...USER, mustChangePassword: true };
    const fetch = console_({
      "/api/auth/login": () =>
        json(200, { accessToken: "a", accessTokenExpiresIn: 900, refreshToken: "r", user: flagged, device: DEVICE }),
    });
    const { session } = start();
    await settled(session);
    await session.signIn({ email: USER.email, password: "pw", sessionName: "Linux desktop" });
    expect(session.getState()).toMatchObject({ status: "ready", user: flagged, manifest: null });
    expect(fetch.to("/api/sync/manifest")).toEqual([]);
  });

  it.each([
    {
      name: "no unlocked collection",
      failure: "could not store credential: Object does not exist at path \u201c/org/freedesktop/secrets/collection/login\u201d",
      expected:
        "could not store credential: this computer's keyring is locked or has no place for passwords. Unlock it (or create a default keyring in the Passwords and Keys app), then sign in again.",
    },
    {
      name: "a locked collection",
      failure: "could not store credential: Cannot create an item in a locked collection",
      expected:
        "could not store credential: this computer's keyring is locked or has no place for passwords. Unlock it (or create a default keyring in the Passwords and Keys app), then sign in again.",
    },
    {
      name: "a cancelled prompt",
      failure: "could not store credential: The operation was cancelled",
      expected:
        "could not store credential: the keyring asked for its password and the request was closed. Sign in again and unlock the keyring when it asks.",
    },
    {
      name: "no keyring service",
      failure: "credential store unavailable: The name org.freedesktop.secrets was not provided by any .service files",
      expected:
        "credential store unavailable: this computer has no keyring to keep your sign-in in. Sign out of the computer and back in, then sign in here again; if it keeps happening, ask IT to set up the keyring.",
    },
  ])("says what to do when the keyring cannot keep the sign-in: $name", async (c) => {
    console_();
    const { fake, session } = start();
    await settled(session);
    fake.failures.secureSet.set(SECURE_KEYS.user, c.failure);
    await session.signIn({ email: USER.email, password: "pw", sessionName: "Linux desktop" });
    expect(session.getState()).toMatchObject({ status: "signed-out", error: c.expected });
  });

  it("returns to the sign-in screen with the server's reason as the error, keeping the laptop's run of show", async () => {
    console_({ "/api/auth/login": () => json(401, { error: "Wrong email or password" }) });
    const { fake, session } = start({ document: doc({ local: LOCAL, blobs: {}, planned: ["i1"] }) });
    await settled(session);
    session.dispatch({ type: "notice", notice: "an older notice" });
    await session.signIn({ email: USER.email, password: "nope", sessionName: "Linux desktop" });
    expect(session.getState()).toMatchObject({
      status: "signed-out",
      error: "Wrong email or password",
      notice: null,
      planned: ["i1"],
    });
    expect(fake.secure.size).toBe(0);
  });
});

describe("sign-out", () => {
  it("forgets the session on this laptop only: no request, no document write, the laptop's things stay", async () => {
    const fetch = console_();
    const { fake, session } = start({ secure: SIGNED_IN, document: doc({ local: LOCAL, blobs: { i1: BLOB }, planned: ["i1"] }) });
    await settled(session);
    await session.writesSettled();
    const cancelAll = vi.spyOn(session.coordinator, "cancelAll");
    const before = fetch.seen.length;
    const written = fake.writes.length;
    const { local } = session.getState();

    await session.signOut();

    expect(cancelAll).toHaveBeenCalledOnce();
    expect(fake.secure.size).toBe(0);
    expect(fetch.seen.length).toBe(before);
    expect(fake.writes.length).toBe(written);
    expect(session.getState()).toMatchObject({
      status: "signed-out",
      error: null,
      user: null,
      manifest: null,
      local,
      blobs: { i1: BLOB },
      planned: ["i1"],
    });
  });

  it.each(Object.values(SECURE_KEYS))(
    "still signs out when deleting %s fails, deletes the rest and says what stayed",
    async (key) => {
      console_();
      const { fake, session } = start({ secure: SIGNED_IN });
      await settled(session);
      fake.failures.secureDelete.set(key, "could not delete the secret: the keyring is locked");

      await session.signOut();

      expect(session.getState().status).toBe("signed-out");
      expect(session.getState().error).toContain("could not delete the secret: the keyring is locked");
      expect([...fake.secure.keys()]).toEqual([key]);
    },
  );
});

describe("password change", () => {
  it.each([
    { n: 0, notice: "Password changed. This device stays signed in." },
    { n: 1, notice: "Password changed. 1 other device was signed out; this one stays signed in." },
    { n: 3, notice: "Password changed. 3 other devices were signed out; this one stays signed in." },
  ])("with $n other devices signed out stores the account as changed and says so", async ({ n, notice }) => {
    const flagged = { ...USER, mustChangePassword: true };
    const fetch = console_({
      "/api/auth/refresh": () => json(200, { accessToken: "access-2", accessTokenExpiresIn: 900, user: flagged }),
      "/api/auth/password": () => json(200, { otherDevicesSignedOut: n }),
    });
    const { fake, session } = start({ secure: SIGNED_IN });
    await settled(session);

    const result = await session.changePassword({ currentPassword: "old", newPassword: "Quiet harbour lantern 2025!" });

    expect(result).toEqual({ otherDevicesSignedOut: n });
    expect(session.getState()).toMatchObject({ notice, error: null });
    expect(session.getState().user!.mustChangePassword).toBe(false);
    expect(JSON.parse(fake.secure.get(SECURE_KEYS.user)!).mustChangePassword).toBe(false);
    // The catalogue the server now opens arrives through the re-read.
    await vi.waitFor(() => expect(session.getState().manifest).toEqual(MANIFEST));
    expect(fetch.to("/api/sync/manifest")).toHaveLength(1);
  });

  it("raises a refusal to the form and changes nothing stored", async () => {
    const fetch = console_({
      "/api/auth/password": () =>
        json(400, { error: "Invalid request", details: [{ path: "currentPassword", message: "The current password is wrong" }] }),
    });
    const { fake, session } = start({ secure: SIGNED_IN });
    await settled(session);
    const stored = Object.fromEntries(fake.secure);

    await expect(session.changePassword({ currentPassword: "x", newPassword: "y" })).rejects.toThrow(
      "The current password is wrong",
    );
    expect(Object.fromEntries(fake.secure)).toEqual(stored);
    expect(session.getState().notice).toBeNull();
    expect(fetch.to("/api/sync/manifest")).toHaveLength(1); // only boot's
  });

  it("reports a change the server accepted as done even when storing the account then fails", async () => {
    console_({
      "/api/auth/refresh": () =>
        json(200, { accessToken: "access-2", accessTokenExpiresIn: 900, user: { ...USER, mustChangePassword: true } }),
    });
    const { fake, session } = start({ secure: SIGNED_IN });
    await settled(session);
    fake.failures.secureSet.set(SECURE_KEYS.user, "could not store the secret: the keyring is locked");

    await expect(session.changePassword({ currentPassword: "old", newPassword: "new" })).resolves.toEqual({
      otherDevicesSignedOut: 0,
    });
    expect(session.getState().user!.mustChangePassword).toBe(false);
    expect(session.getState().notice).toBe("Password changed. This device stays signed in.");
    expect(session.getState().error).toContain("could not store the secret: the keyring is locked");
  });
});

describe("the state document", () => {
  it("is written whole, in its key order, from the current state and the patch", async () => {
    console_();
    const { fake, session } = start({ document: doc({ local: LOCAL, blobs: { i1: BLOB }, planned: ["i1"] }) });
    await settled(session);
    session.telemetry.record({ ...EVENT });
    await session.writesSettled();

    await session.persist({ planned: ["i2", "i1"] });
    expect(fake.document).toBe(
      JSON.stringify({
        version: 1,
        local: LOCAL,
        blobs: { i1: BLOB },
        planned: ["i2", "i1"],
        telemetry: { pending: [EVENT], droppedCount: 0 },
      }),
    );
  });

  it("keeps one write in flight and collapses the writes asked for meanwhile to the latest", async () => {
    console_();
    const { fake, session } = start();
    await settled(session);
    fake.failures.holdWrites = true;

    const first = session.persist({ planned: ["a"] });
    const queued = [1, 2, 3, 4].map((n) => session.persist({ planned: Array.from({ length: n }, (_, i) => `q${i}`) }));
    expect(fake.heldWrites).toHaveLength(1);
    fake.heldWrites[0]!.done();
    await first;
    await vi.waitFor(() => expect(fake.heldWrites).toHaveLength(2));
    fake.heldWrites[1]!.done();
    await Promise.all(queued);

    expect(fake.writes.map((t) => JSON.parse(t).planned)).toEqual([["a"], ["q0", "q1", "q2", "q3"]]);
  });

  it("hands a failed write to its callers, and the next write carries the state", async () => {
    console_();
    const { fake, session } = start();
    await settled(session);
    fake.failures.holdWrites = true;

    const failing = session.persist({ planned: ["a"] });
    fake.heldWrites[0]!.fail("could not write the state document: disk full");
    await expect(failing).rejects.toBe("could not write the state document: disk full");

    fake.failures.holdWrites = false;
    session.dispatch({ type: "plan-set", itemIds: ["a", "b"] });
    await session.persist();
    expect(JSON.parse(fake.document!).planned).toEqual(["a", "b"]);
  });
});

describe("a state document shared with other tabs", () => {
  /** A page whose document another tab also writes, with that tab's writes heard or not. */
  function sharedStart(planned: string[]) {
    const heard: Array<(text: string | null) => void> = [];
    const started = start({
      kind: "web",
      document: doc({ local: LOCAL, blobs: {}, planned }),
      overrides: {
        watchLocalState: (handler) => {
          heard.push(handler);
          return () => heard.splice(heard.indexOf(handler), 1);
        },
      },
    });
    const stop = started.session.watchOtherTabs();
    /** Another tab writes its document; `tell` says whether this page hears of it. */
    const otherTabWrites = async (list: string[], tell: boolean) => {
      const text = doc({ local: LOCAL, blobs: {}, planned: list });
      await started.fake.platform.writeLocalState(text);
      if (tell) for (const h of heard) h(text);
    };
    return { ...started, otherTabWrites, stop };
  }

  it("follows the run of show another tab stores", async () => {
    console_();
    const { session, otherTabWrites, state, stop } = sharedStart(["i1"]);
    await settled(session);
    await otherTabWrites(["i1", "i2"], true);
    expect(state().planned).toEqual(["i1", "i2"]);
    stop();
    await otherTabWrites(["i3"], true);
    expect(state().planned).toEqual(["i1", "i2"]);
  });

  it("never writes its older list over a newer one it has not heard of, and its own change still wins", async () => {
    console_();
    const { session, fake, otherTabWrites, state } = sharedStart(["i1"]);
    await settled(session);
    await session.writesSettled();
    await otherTabWrites(["i1", "i2"], false);

    // A write that is not a change of the list (a finished download, telemetry).
    await session.persist();
    expect(JSON.parse(fake.document!).planned).toEqual(["i1", "i2"]);
    expect(state().planned).toEqual(["i1", "i2"]);

    // The rep changes the list here afterwards: that change is the newest.
    session.dispatch({ type: "plan-set", itemIds: ["i2"] });
    await session.persist({ planned: ["i2"] });
    expect(JSON.parse(fake.document!).planned).toEqual(["i2"]);
  });
});

describe("the blob store's rows at start", () => {
  const row = (itemId: string, versionId: string, verifiedAt: string): StoredBlob => ({
    ...BLOB,
    itemId,
    versionId,
    handle: `/data/blobs/${itemId}-${versionId}.bin`,
    verifiedAt,
  });
  const entry = (versionId: string, verifiedAt: string, state: "ready" | "stale" = "ready") => ({
    versionId,
    state,
    path: `/data/blobs/i1-${versionId}.bin`,
    verifiedAt,
  });
  type Entry = ReturnType<typeof entry>;
  const library = (versions: Record<string, Entry>) => ({ ...LOCAL, versions });
  const none: Record<string, Entry> = {};

  it.each([
    { name: "an item the document does not hold", held: none, rows: [row("i1", "v2", "200")], kept: "v2" },
    { name: "a later verification than the document's", held: { i1: entry("v1", "100") }, rows: [row("i1", "v2", "200")], kept: "v2" },
    {
      name: "nothing from an earlier verification than the document's",
      held: { i1: entry("v2", "200") },
      rows: [row("i1", "v1", "100")],
      kept: "v2",
    },
    { name: "a stale entry", held: { i1: entry("v1", "300", "stale") }, rows: [row("i1", "v2", "200")], kept: "v2" },
    {
      name: "two rows of one item, the newest first",
      held: none,
      rows: [row("i1", "v3", "300"), row("i1", "v2", "200")],
      kept: "v3",
    },
    {
      name: "browser times",
      held: { i1: entry("v1", "2025-05-01T09:00:00.000Z") },
      rows: [row("i1", "v2", "2025-05-01T10:00:00.000Z")],
      kept: "v2",
    },
  ])("takes $name", ({ held, rows, kept }) => {
    const out = adoptStoredBlobs(library(held), {}, rows);
    expect(out.local.versions.i1?.versionId).toBe(kept);
    expect(out.local.versions.i1?.state).toBe("ready");
    // A row taken is in the blobs map too; one left out is not.
    expect(out.blobs.i1?.versionId).toBe(rows.some((r) => r.versionId === kept) ? kept : undefined);
  });

  it("leaves a document that already lists every row as it is, filling only a missing blobs entry", () => {
    const local = library({ i1: entry("v1", "100") });
    const same = adoptStoredBlobs(local, { i1: row("i1", "v1", "100") }, [row("i1", "v1", "100")]);
    expect(same.local).toBe(local);
    const filled = adoptStoredBlobs(local, {}, [row("i1", "v1", "100")]);
    expect(filled.local).toBe(local);
    expect(filled.blobs.i1?.handle).toBe("/data/blobs/i1-v1.bin");
  });
});

describe("telemetry schedule", () => {
  it("delivers when ready, every minute and when back online, and stops when signed out", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    // The server refuses, so every flush finds the event still queued and asks again.
    const fetch = console_({ "/api/events": () => json(503, { error: "later" }) });
    const { session } = start({
      secure: SIGNED_IN,
      document: doc({ local: LOCAL, blobs: {}, planned: [], telemetry: { pending: [EVENT], droppedCount: 0 } }),
    });
    await settled(session);
    const stop = session.scheduleTelemetry();
    await vi.waitFor(() => expect(fetch.to("/api/events")).toHaveLength(1));

    vi.advanceTimersByTime(60_000);
    await vi.waitFor(() => expect(fetch.to("/api/events")).toHaveLength(2));
    window.dispatchEvent(new Event("online"));
    await vi.waitFor(() => expect(fetch.to("/api/events")).toHaveLength(3));

    stop();
    vi.advanceTimersByTime(180_000);
    window.dispatchEvent(new Event("online"));
    await new Promise((r) => setTimeout(r, 20));
    expect(fetch.to("/api/events")).toHaveLength(3);
    expect(session.telemetry.size).toBe(1);
  });
});
