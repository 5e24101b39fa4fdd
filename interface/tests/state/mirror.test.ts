// The mirror pass as the provider runs it: the pass itself, sign-out in the
// middle of one, the automatic start, the window-focus re-read and the
// re-read's wait for a running pass.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { CatalogManifest, LocalLibraryState } from "@kelvor/shared";
import type { StoredBlob } from "../../src/platform/types";
import { DOCUMENT_WRITE_GAP_MS, PresenterSession, REFRESH_WAIT_LIMIT_MS, SECURE_KEYS } from "../../src/state/session";
import { BASE, DEVICE, USER, deferred, fakeFetch, json, type SeenRequest } from "../api/fakes";
import { blobOf, flush, item, localWith, manifest, manualDownloads, removal } from "./catalogueFixtures";
import { fakePlatform } from "./fakePlatform";

const SIGNED_IN = {
  [SECURE_KEYS.accessToken]: "a",
  [SECURE_KEYS.refreshToken]: "r",
  [SECURE_KEYS.user]: JSON.stringify(USER),
  [SECURE_KEYS.device]: JSON.stringify(DEVICE),
};
const OTHER = { ...USER, id: "u2", email: "bo@example.test", name: "Bo Rep" };

interface RigOptions {
  catalogue: CatalogManifest;
  local?: LocalLibraryState;
  blobs?: Record<string, StoredBlob>;
  /** Run the provider's background work (automatic pass, covers, focus). */
  watch?: boolean;
  signedIn?: boolean;
  /** The blob store's rows at start. */
  stored?: StoredBlob[];
}

/**
 * A session on a stored sign-in with a catalogue server whose answers the
 * test can change or hold, and downloads the test finishes by hand.
 */
async function rig(options: RigOptions) {
  let catalogue = options.catalogue;
  let hold: Promise<void> | null = null;
  let loginUser = USER;
  let refuseCatalogue = false;
  const fetch = fakeFetch(async (req: SeenRequest) => {
    switch (req.path) {
      case "/api/auth/refresh":
        return json(200, { accessToken: "a2", accessTokenExpiresIn: 900, user: USER });
      case "/api/auth/login":
        return json(200, { accessToken: "a3", accessTokenExpiresIn: 900, refreshToken: "r3", user: loginUser, device: DEVICE });
      case "/api/sync/manifest":
        if (hold) await hold;
        if (refuseCatalogue) return json(500, {});
        return json(200, catalogue);
      case "/api/events":
        return json(200, {});
    }
    const grant = /^\/api\/artifacts\/([^/]+)\/download$/.exec(req.path);
    if (grant) {
      return json(200, {
        url: `${BASE}/media/${grant[1]}`,
        artifactId: grant[1],
        filename: "f.mp4",
        mime: "video/mp4",
        sizeBytes: 1000,
        checksumSha256: "cd".repeat(32),
      });
    }
    return json(404, { error: "no route" });
  });
  const downloads = manualDownloads();
  const purged: string[] = [];
  const fake = fakePlatform({
    secure: options.signedIn === false ? {} : SIGNED_IN,
    document: JSON.stringify({ version: 1, local: options.local ?? localWith({}), blobs: options.blobs ?? {}, planned: [] }),
    overrides: {
      downloadAndStore: downloads.downloadAndStore,
      resolveUrl: async (blob) => `http://127.0.0.1:9/t${blob.handle}`,
      listBlobs: async () => options.stored ?? [],
      purgeItemFiles: async (itemId) => {
        purged.push(itemId);
        return { files: 1, bytes: 2048, filesLeft: 0 };
      },
    },
  });
  const session = new PresenterSession({ platform: fake.platform, baseUrl: BASE, userAgent: () => "Linux" });
  session.attach();
  const stop = options.watch ? session.watchCatalogue() : () => undefined;
  await vi.waitFor(() => expect(session.getState().status).not.toBe("booting"));
  return {
    session,
    fake,
    fetch,
    downloads,
    purged,
    stop,
    state: () => session.stateRef.current,
    manifestReads: () => fetch.to("/api/sync/manifest").length,
    serve(next: CatalogManifest) {
      catalogue = next;
    },
    refuseCatalogue(refuse = true) {
      refuseCatalogue = refuse;
    },
    /** Holds the catalogue's answers until the answer is released. */
    holdCatalogue() {
      const gate = deferred<void>();
      hold = gate.promise;
      return () => {
        hold = null;
        gate.resolve();
      };
    },
    signInAs(user: typeof USER) {
      loginUser = user;
      return session.signIn({ email: user.email, password: "pw", sessionName: "Linux desktop" });
    },
  };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("a mirror pass", () => {
  it("downloads what is missing, commits each download to the document, applies the catalogue and ends", async () => {
    const r = await rig({ catalogue: manifest([item("a"), item("b"), item("draft", { status: "draft" })]) });
    const pass = r.session.syncNow();
    expect(r.state().sync.running).toBe(true);
    await vi.waitFor(() => expect(r.downloads.started).toHaveLength(2));

    r.downloads.of("a").succeed();
    await vi.waitFor(() => expect(r.fake.document).toContain('"a-v1"'));
    expect(JSON.parse(r.fake.document!).blobs.a).toMatchObject({ itemId: "a" });
    r.downloads.of("b").succeed();

    expect(await pass).toBeNull();
    expect(r.state().sync).toEqual({ running: false, passes: 1 });
    expect(r.state().downloads).toEqual({});
    expect(Object.keys(r.state().local.versions).sort()).toEqual(["a", "b"]);
    expect(r.state().local.catalogContentHash).toBe("hash-1");
  });

  it("with everything here downloads nothing, and still applies the catalogue and counts the pass", async () => {
    const r = await rig({
      catalogue: manifest([item("a")], { revision: 2 }),
      local: localWith({ a: { versionId: "a-v1" } }),
      blobs: { a: blobOf("a") },
    });
    expect(await r.session.syncNow()).toBeNull();
    expect(r.downloads.started).toEqual([]);
    expect(r.state().sync).toEqual({ running: false, passes: 1 });
    expect(r.state().local.catalogRevision).toBe(2);
  });

  it("ends with the catalogue's refusal in the error slot when the catalogue cannot be read", async () => {
    const r = await rig({ catalogue: manifest([item("a")]) });
    r.refuseCatalogue();
    expect(await r.session.syncNow()).toBe("Could not fetch the portfolio catalog");
    expect(r.state().sync).toEqual({ running: false, passes: 1 });
    expect(r.state().error).toBe("Could not fetch the portfolio catalog");
    expect(r.downloads.started).toEqual([]);
  });

  it("joins a pass that is running instead of starting a second one", async () => {
    const r = await rig({ catalogue: manifest([item("a")]) });
    const first = r.session.syncNow();
    const second = r.session.syncNow({ prefetchItemIds: ["a"] });
    expect(second).toBe(first);
    await vi.waitFor(() => expect(r.downloads.started).toHaveLength(1));
    r.downloads.of("a").succeed();
    await first;
    expect(r.manifestReads()).toBe(2); // boot's, then the one pass's
    expect(r.state().sync.passes).toBe(1);

    // Once it has ended, the next call is a pass of its own.
    await r.session.syncNow();
    expect(r.state().sync.passes).toBe(2);
  });

  it("stops for good when the rep signs out while it waits for the catalogue: no download, no word", async () => {
    const r = await rig({ catalogue: manifest([item("a"), item("b")]) });
    const release = r.holdCatalogue();
    const pass = r.session.syncNow();
    await vi.waitFor(() => expect(r.manifestReads()).toBe(2));

    await r.session.signOut();
    release();
    expect(await pass).toBeNull();
    await flush(50);

    expect(r.downloads.started).toEqual([]);
    expect(r.fetch.seen.some((q) => q.path.includes("/download"))).toBe(false);
    expect(r.state()).toMatchObject({ status: "signed-out", error: null, manifest: null, sync: { running: false, passes: 0 } });

    // The next person's pass is not held back by the one that was dropped.
    await r.signInAs(OTHER);
    const next = r.session.syncNow();
    await vi.waitFor(() => expect(r.downloads.started).toHaveLength(2));
    r.downloads.of("a").succeed();
    r.downloads.of("b").succeed();
    await next;
    expect(r.state().sync.passes).toBe(1);
  });

  it("does not undo a catalogue applied while its downloads ran", async () => {
    const r = await rig({
      catalogue: manifest([item("a"), item("x")], { revision: 1 }),
      local: localWith({ x: { versionId: "x-v1" } }),
      blobs: { x: blobOf("x") },
    });
    const pass = r.session.syncNow();
    await vi.waitFor(() => expect(r.downloads.started).toHaveLength(1));

    // A newer catalogue, in which the studio destroyed x, lands mid-pass.
    await r.session.applyManifest(manifest([item("a")], { revision: 2, removed: [removal("x")] }), r.state().local);
    expect(r.state().local.versions.x).toBeUndefined();

    r.downloads.of("a").succeed();
    await pass;
    expect(Object.keys(r.state().local.versions)).toEqual(["a"]);
    expect(Object.keys(JSON.parse(r.fake.document!).local.versions)).toEqual(["a"]);
    expect(r.state().blobs.x).toBeUndefined();
    expect(r.state().manifest?.revision).toBe(2);
  });
});

describe("the document during a pass", () => {
  const listed = (text: string) => Object.keys(JSON.parse(text).local.versions).sort().join(",");

  it("is written at most once per gap while downloads finish, and once at the end", async () => {
    vi.useFakeTimers();
    const ids = ["a", "b", "c", "d", "e", "f"];
    const r = await rig({ catalogue: manifest(ids.map((id) => item(id))) });
    await r.session.writesSettled();
    const before = r.fake.writes.length;
    const pass = r.session.syncNow();
    await vi.waitFor(() => expect(r.downloads.started).toHaveLength(3));

    // Long after the last write, the first commit is written at once…
    await vi.advanceTimersByTimeAsync(10 * DOCUMENT_WRITE_GAP_MS);
    r.downloads.of("a").succeed();
    await flush(30);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.fake.writes.slice(before).map(listed)).toEqual(["a"]);
    // …and the next ones wait for the gap, then go as one write.
    r.downloads.of("b").succeed();
    r.downloads.of("c").succeed();
    await flush(30);
    expect(Object.keys(r.state().local.versions).sort()).toEqual(["a", "b", "c"]);
    await vi.advanceTimersByTimeAsync(DOCUMENT_WRITE_GAP_MS - 1);
    expect(r.fake.writes.slice(before).map(listed)).toEqual(["a"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.fake.writes.slice(before).map(listed)).toEqual(["a", "a,b,c"]);

    await vi.waitFor(() => expect(r.downloads.started).toHaveLength(6));
    for (const id of ["d", "e", "f"]) r.downloads.of(id).succeed();
    expect(await pass).toBeNull();
    // Three commits since the last write: the pass's end writes them, once.
    expect(r.fake.writes.slice(before).map(listed)).toEqual(["a", "a,b,c", "a,b,c,d,e,f"]);
    await vi.advanceTimersByTimeAsync(5 * DOCUMENT_WRITE_GAP_MS);
    expect(r.fake.writes.length).toBe(before + 3);
  });

  it.each(["sign-out", "the window closing"])("writes the commits held back at %s", async (moment) => {
    vi.useFakeTimers();
    const r = await rig({ catalogue: manifest([item("a"), item("b")]) });
    await r.session.writesSettled();
    const stopKeeping = r.session.keepDocumentOnClose();
    void r.session.syncNow();
    await vi.waitFor(() => expect(r.downloads.started).toHaveLength(2));
    r.downloads.of("a").succeed();
    await vi.waitFor(() => expect(r.state().local.versions.a).toBeDefined());
    expect(listed(r.fake.document!)).toBe("");

    if (moment === "sign-out") await r.session.signOut();
    else window.dispatchEvent(new Event("pagehide"));
    await vi.waitFor(() => expect(listed(r.fake.document!)).toBe("a"));
    stopKeeping();
  });

  it("takes back at start what the blob store verified after the document's last write", async () => {
    // The application ended after storing a and b, before writing the document that lists them.
    const r = await rig({
      catalogue: manifest([item("a"), item("b"), item("c")]),
      local: localWith({}),
      stored: [blobOf("b"), blobOf("a")],
    });
    expect(Object.keys(r.state().local.versions).sort()).toEqual(["a", "b"]);
    expect(Object.keys(r.state().blobs).sort()).toEqual(["a", "b"]);
    void r.session.syncNow();
    await vi.waitFor(() => expect(r.downloads.started).toHaveLength(1));
    expect(r.downloads.started.map((d) => d.itemId)).toEqual(["c"]);
  });
});

describe("the automatic pass", () => {
  it("starts once per catalogue, account and device, and again for a catalogue that changed mid-pass", async () => {
    const r = await rig({ catalogue: manifest([item("a")]), watch: true });
    await vi.waitFor(() => expect(r.downloads.started).toHaveLength(1));
    expect(r.state().mirroredKey).toBe(`${USER.id}:${DEVICE.id}:hash-1`);

    // The studio publishes b while a is downloading, and its catalogue lands
    // (as a re-read does once it stops waiting for the pass).
    const next = manifest([item("a"), item("b")], { revision: 2 });
    r.serve(next);
    await r.session.applyManifest(next, r.state().local);
    await flush(50);
    expect(r.downloads.started).toHaveLength(1);
    r.downloads.of("a").succeed();
    await vi.waitFor(() => expect(r.downloads.started.map((d) => d.itemId)).toEqual(["a", "b"]));
    r.downloads.of("b").succeed();
    await vi.waitFor(() => expect(r.state().sync).toEqual({ running: false, passes: 2 }));

    // The same catalogue read again starts nothing.
    const reads = r.manifestReads();
    await r.session.refreshCatalogue();
    await flush(50);
    expect(r.manifestReads()).toBe(reads + 1);
    expect(r.state().sync.passes).toBe(2);
    r.stop();
  });

  it("waits while the main window presents, and starts once presenting has ended and the catalogue is read", async () => {
    const r = await rig({
      catalogue: manifest([item("a")]),
      local: localWith({ a: { versionId: "a-v1" } }),
      blobs: { a: blobOf("a") },
      watch: true,
    });
    await vi.waitFor(() => expect(r.state().sync.passes).toBe(1));
    r.session.dispatch({ type: "present-start", queue: ["a"], index: 0, stageUrl: null, nowMs: 0 });

    r.serve(manifest([item("a"), item("b")], { revision: 2 }));
    await r.session.applyManifest(manifest([item("a"), item("b")], { revision: 2 }), r.state().local);
    window.dispatchEvent(new Event("focus"));
    await flush(50);
    expect(r.downloads.started).toEqual([]);
    expect(r.state().sync.running).toBe(false);
    const reads = r.manifestReads();

    r.session.dispatch({ type: "present-stop" });
    window.dispatchEvent(new Event("focus"));
    await vi.waitFor(() => expect(r.downloads.started.map((d) => d.itemId)).toEqual(["b"]));
    // The focus re-read and the pass's own read; none while presenting.
    expect(r.manifestReads()).toBe(reads + 2);
    r.stop();
  });

  it("starts again for somebody else signing in on the same laptop with the catalogue unchanged", async () => {
    const r = await rig({
      catalogue: manifest([item("a")]),
      local: localWith({ a: { versionId: "a-v1" } }),
      blobs: { a: blobOf("a") },
      watch: true,
    });
    await vi.waitFor(() => expect(r.state().sync.passes).toBe(1));
    await r.session.signOut();
    await r.signInAs(OTHER);
    await vi.waitFor(() => expect(r.state().sync.passes).toBe(1));
    expect(r.state().mirroredKey).toBe(`u2:${DEVICE.id}:hash-1`);
    r.stop();
  });
});

describe("re-reading the catalogue", () => {
  it("waits for a running pass to end, and no longer than 30 s", async () => {
    vi.useFakeTimers();
    const r = await rig({ catalogue: manifest([item("a")]) });
    const pass = r.session.syncNow();
    await vi.waitFor(() => expect(r.downloads.started).toHaveLength(1));
    const reads = r.manifestReads();

    const rereading = r.session.refreshCatalogue();
    await vi.advanceTimersByTimeAsync(REFRESH_WAIT_LIMIT_MS - 1);
    expect(r.manifestReads()).toBe(reads);
    await vi.advanceTimersByTimeAsync(1);
    await rereading;
    expect(r.manifestReads()).toBe(reads + 1);

    // With the pass over, the next re-read goes at once.
    r.downloads.of("a").succeed();
    await pass;
    await r.session.refreshCatalogue();
    expect(r.manifestReads()).toBe(reads + 2);
  });

  it("reads as soon as the pass it waited for ends, without a timer", async () => {
    vi.useFakeTimers();
    const r = await rig({ catalogue: manifest([item("a")]) });
    const pass = r.session.syncNow();
    await vi.waitFor(() => expect(r.downloads.started).toHaveLength(1));
    const reads = r.manifestReads();

    const rereading = r.session.refreshCatalogue();
    await flush(10);
    expect(r.manifestReads()).toBe(reads);
    r.downloads.of("a").succeed();
    await pass;
    // No clock moves: the end of the pass alone lets the re-read go.
    await rereading;
    expect(r.manifestReads()).toBe(reads + 1);
  });

  it("asked for again while it runs, reads once more afterwards instead of beside it", async () => {
    const r = await rig({
      catalogue: manifest([item("x")], { revision: 1 }),
      local: localWith({ x: { versionId: "x-v1" } }),
      blobs: { x: blobOf("x") },
    });
    r.serve(manifest([], { revision: 2, removed: [removal("x", "Xylo")] }));
    const reads = r.manifestReads();
    const release = r.holdCatalogue();
    const first = r.session.refreshCatalogue();
    // The window gains focus twice in a row.
    const second = r.session.refreshCatalogue();
    const third = r.session.refreshCatalogue();
    await flush(20);
    expect(r.manifestReads()).toBe(reads + 1);
    release();
    await Promise.all([first, second, third]);

    expect(r.manifestReads()).toBe(reads + 2);
    expect(r.purged).toEqual(["x"]);
    expect(r.state().notice).toBe("Removed by the studio: \u201cXylo\u201d. 2.0 KB of local copies deleted.");
  });

  it("does nothing before anybody has signed in", async () => {
    const r = await rig({ catalogue: manifest([item("a")]), signedIn: false });
    expect(r.state().status).toBe("signed-out");
    await r.session.refreshCatalogue();
    expect(r.manifestReads()).toBe(0);
  });
});
