import { afterEach, describe, expect, it, vi } from "vitest";
import type { CatalogManifest, LocalLibraryState } from "@kelvor/shared";
import type { LocalPurge, Platform, StoredBlob } from "../../src/platform/types";
import { PresenterSession, SECURE_KEYS } from "../../src/state/session";
import { BASE, DEVICE, USER, deferred, fakeFetch, json } from "../api/fakes";
import { fakePlatform } from "./fakePlatform";
import { blobOf, item, localWith, manifest, removal } from "./catalogueFixtures";

const SIGNED_IN = {
  [SECURE_KEYS.accessToken]: "a",
  [SECURE_KEYS.refreshToken]: "r",
  [SECURE_KEYS.user]: JSON.stringify(USER),
  [SECURE_KEYS.device]: JSON.stringify(DEVICE),
};

interface Start {
  /** The catalogue the server answers at boot. */
  catalogue: CatalogManifest;
  local?: LocalLibraryState;
  blobs?: Record<string, StoredBlob>;
  planned?: string[];
  thumbnails?: Record<string, string>;
  purge?: Platform["purgeItemFiles"];
}

/** A session booted into a ready state on a stored sign-in and a stored library. */
async function ready(start: Start) {
  let catalogue = start.catalogue;
  fakeFetch((req) => {
    if (req.path === "/api/auth/refresh") return json(200, { accessToken: "a2", accessTokenExpiresIn: 900, user: USER });
    if (req.path === "/api/sync/manifest") return json(200, catalogue);
    return json(404, { error: "no route" });
  });
  const purged: string[] = [];
  const purge =
    start.purge ??
    (async (itemId: string): Promise<LocalPurge> => ({ files: itemId in (start.blobs ?? {}) ? 2 : 0, bytes: 0, filesLeft: 0 }));
  const fake = fakePlatform({
    secure: SIGNED_IN,
    document: JSON.stringify({
      version: 1,
      local: start.local ?? localWith({}),
      blobs: start.blobs ?? {},
      planned: start.planned ?? [],
    }),
    overrides: {
      purgeItemFiles: (itemId) => {
        purged.push(itemId);
        return purge(itemId);
      },
    },
  });
  const session = new PresenterSession({ platform: fake.platform, baseUrl: BASE, userAgent: () => "Linux" });
  session.attach();
  await vi.waitFor(() => expect(session.getState().status).toBe("ready"));
  await session.writesSettled();
  if (start.thumbnails) {
    for (const [key, url] of Object.entries(start.thumbnails)) session.dispatch({ type: "thumbnail", key, url });
  }
  return {
    session,
    fake,
    purged,
    state: () => session.stateRef.current,
    /** The document as last written. */
    written: () => JSON.parse(fake.document!) as { local: LocalLibraryState; blobs: Record<string, StoredBlob>; planned: string[] },
    serve(next: CatalogManifest) {
      catalogue = next;
    },
  };
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("applying a catalogue", () => {
  it("ignores an older revision of the same workspace, applies the same one again and any revision of another", async () => {
    const seven = manifest([item("a")], { revision: 7, contentHash: "h7", workspaceId: "A", removed: [removal("a")] });
    const r = await ready({ catalogue: manifest([item("a")], { revision: 7, contentHash: "h7", workspaceId: "A" }), blobs: { a: blobOf("a") } });
    const held = r.state().manifest;
    const writes = r.fake.writes.length;

    // Revision 6 even lists a removal of a held item: nothing may happen.
    const six = manifest([], { revision: 6, contentHash: "h6", workspaceId: "A", removed: [removal("a")] });
    expect(await r.session.applyManifest(six, r.state().local)).toEqual({ removals: [], files: 0, bytes: 0 });
    expect(r.state().manifest).toBe(held);
    expect(r.purged).toEqual([]);
    await r.session.writesSettled();
    expect(r.fake.writes.length).toBe(writes);

    const again = await r.session.applyManifest(seven, r.state().local);
    expect(r.state().manifest).toBe(seven);
    expect(again.removals.map((t) => t.itemId)).toEqual(["a"]);

    const other = manifest([item("b")], { revision: 1, contentHash: "hB", workspaceId: "B" });
    await r.session.applyManifest(other, r.state().local);
    expect(r.state().manifest).toBe(other);
    expect(r.state().local).toMatchObject({ catalogContentHash: "hB", catalogRevision: 1 });
  });

  it("marks a ready copy of a superseded version stale and keeps it; copies in other states keep theirs", async () => {
    const local = localWith({
      a: { versionId: "a-v3" },
      b: { versionId: "b-v1", state: "failed" },
      c: { versionId: "c-v1", state: "absent" },
      d: { versionId: "d-v2" },
    });
    const next = manifest(
      [item("a", { versionId: "a-v4" }), item("b", { versionId: "b-v2" }), item("c", { versionId: "c-v2" }), item("d", { versionId: "d-v2" })],
      { revision: 2 },
    );
    const r = await ready({ catalogue: next, local, blobs: { a: blobOf("a", "a-v3") } });
    const versions = r.state().local.versions;
    expect(Object.fromEntries(Object.entries(versions).map(([id, e]) => [id, e.state]))).toEqual({
      a: "stale",
      b: "failed",
      c: "absent",
      d: "ready",
    });
    expect(versions.a).toMatchObject({ versionId: "a-v3", path: blobOf("a", "a-v3").handle, verifiedAt: "1714555800" });
    expect(r.state().blobs.a).toEqual(blobOf("a", "a-v3"));
    expect(r.written().local.versions.a?.state).toBe("stale");
  });

  it("marks a copy stale when the file handed within its version changed: another file, or other bytes", async () => {
    const local = localWith({ a: { versionId: "a-v1" }, b: { versionId: "b-v1" }, c: { versionId: "c-v1" } });
    // a: a copy of a master's proxy the catalogue replaced; b: the same file id with other bytes; c: the handed file.
    local.versions.a = { ...local.versions.a!, artifactId: "a-earlier", checksumSha256: "ee".repeat(32) };
    local.versions.b = { ...local.versions.b!, artifactId: "b-p", checksumSha256: "ee".repeat(32) };
    local.versions.c = { ...local.versions.c!, artifactId: "c-p", checksumSha256: blobOf("c").checksumSha256 };
    const r = await ready({ catalogue: manifest([item("a"), item("b"), item("c")], { revision: 2 }), local });
    const versions = r.state().local.versions;
    expect(Object.fromEntries(Object.entries(versions).map(([id, e]) => [id, e.state]))).toEqual({
      a: "stale",
      b: "stale",
      c: "ready",
    });
  });

  it("judges an entry written before entries named their file by the blob stored at its path", async () => {
    // d's blob is of a proxy its master's replacement took the place of; e's is of the handed file.
    const local = localWith({ d: { versionId: "d-v1" }, e: { versionId: "e-v1" } });
    const earlier = { ...blobOf("d"), artifactId: "d-earlier", checksumSha256: "ee".repeat(32) };
    const r = await ready({
      catalogue: manifest([item("d"), item("e")], { revision: 2 }),
      local,
      blobs: { d: earlier, e: blobOf("e") },
    });
    const versions = r.state().local.versions;
    expect(versions.d).toMatchObject({ state: "stale", artifactId: "d-earlier" });
    expect(versions.e).toEqual(local.versions.e);
  });

  it("purges destroyed items this laptop holds, by record or by bytes alone, and forgets them everywhere", async () => {
    const abc = item("abc");
    const r = await ready({
      catalogue: manifest([item("abc-def"), abc], { revision: 1 }),
      local: localWith({ abc: { versionId: "abc-v1" }, "abc-def": { versionId: "abc-def-v1" } }),
      blobs: { abc: blobOf("abc"), "abc-def": blobOf("abc-def"), held: blobOf("held") },
      planned: ["abc", "abc-def", "held"],
      thumbnails: {
        "abc:abc-v1:abc-p:thumb": "blob:abc",
        "abc-def:abc-def-v1:abc-def-p:thumb": "blob:abc-def",
        "/data/blobs/abc-abc-v1-abc-p.thumb.jpg": "http://127.0.0.1:9/t/abc",
      },
    });
    const next = manifest([item("abc-def")], {
      revision: 2,
      removed: [removal("abc", "Alpha"), removal("nowhere", "Never here"), removal("held", "Beta")],
    });
    r.purged.length = 0;
    const applied = await r.session.applyManifest(next, r.state().local);

    // Nothing of "nowhere" is on this laptop, so nothing is purged for it.
    expect(r.purged).toEqual(["abc", "held"]);
    expect(applied.removals.map((t) => t.title)).toEqual(["Alpha", "Beta"]);
    const state = r.state();
    expect(Object.keys(state.local.versions)).toEqual(["abc-def"]);
    expect(Object.keys(state.blobs)).toEqual(["abc-def"]);
    expect(state.planned).toEqual(["abc-def"]);
    // Item "abc" must not take "abc-def"'s covers with it.
    expect(Object.keys(state.thumbnails)).toEqual(["abc-def:abc-def-v1:abc-def-p:thumb"]);
    expect(r.written()).toMatchObject({ planned: ["abc-def"], blobs: { "abc-def": blobOf("abc-def") } });
    expect(Object.keys(r.written().local.versions)).toEqual(["abc-def"]);
  });

  it.each([
    ["while signed in", false],
    ["at the next start, from the stored record", true],
  ])("on a catalogue of another workspace, %s, deletes the copies, covers and run-of-show entries of items it lacks", async (_, restart) => {
    const ofA = manifest([item("a1"), item("a2"), item("both")], { revision: 9, workspaceId: "A" });
    const ofB = manifest([item("b1"), item("both")], { revision: 1, workspaceId: "B" });
    const held = {
      local: { ...localWith({ a1: { versionId: "a1-v1" }, a2: { versionId: "a2-v1" }, both: { versionId: "both-v1" } }), catalogWorkspaceId: "A" },
      blobs: { a1: blobOf("a1"), a2: blobOf("a2"), both: blobOf("both"), loose: blobOf("loose") },
      planned: ["a2", "both", "a1"],
      thumbnails: { "a1:a1-v1:a1-p:thumb": "blob:a1", "both:both-v1:both-p:thumb": "blob:both" },
    };
    // Covers are taken in after the start, so only a live apply has them to drop.
    const r = await ready({ catalogue: restart ? ofB : ofA, ...held, thumbnails: restart ? undefined : held.thumbnails });
    if (!restart) {
      expect(r.state().planned).toEqual(["a2", "both", "a1"]);
      r.purged.length = 0;
      expect(await r.session.applyManifest(ofB, r.state().local)).toEqual({ removals: [], files: 0, bytes: 0 });
    }
    expect(r.purged.sort()).toEqual(["a1", "a2", "loose"]);
    const state = r.state();
    expect(state.planned).toEqual(["both"]);
    expect(Object.keys(state.local.versions)).toEqual(["both"]);
    expect(Object.keys(state.blobs)).toEqual(["both"]);
    if (!restart) expect(Object.keys(state.thumbnails)).toEqual(["both:both-v1:both-p:thumb"]);
    expect(state.local.catalogWorkspaceId).toBe("B");
    // Nothing the studio destroyed: no announcement names the old items.
    expect(state.notice).toBeNull();
    expect(r.written()).toMatchObject({ planned: ["both"], blobs: { both: blobOf("both") }, local: { catalogWorkspaceId: "B" } });
  });

  it("tries another workspace's copies again at the next apply when a deletion failed", async () => {
    let refuse = true;
    const r = await ready({
      catalogue: manifest([item("a1")], { workspaceId: "A" }),
      local: localWith({ a1: { versionId: "a1-v1" } }),
      blobs: { a1: blobOf("a1") },
      purge: async () => {
        if (refuse) throw new Error("the disk is busy.");
        return { files: 1, bytes: 10, filesLeft: 0 };
      },
    });
    const ofB = manifest([item("b1")], { workspaceId: "B" });
    await r.session.applyManifest(ofB, r.state().local);
    expect(Object.keys(r.state().blobs)).toEqual(["a1"]);
    expect(r.state().local.catalogWorkspaceId).toBe("A");
    refuse = false;
    await r.session.applyManifest(ofB, r.state().local);
    expect(r.state().blobs).toEqual({});
    expect(r.state().local.catalogWorkspaceId).toBe("B");
  });

  it("keeps an unpublished item's run-of-show entry and copy within the same workspace", async () => {
    const r = await ready({
      catalogue: manifest([item("a"), item("b")], { workspaceId: "A" }),
      local: localWith({ a: { versionId: "a-v1" } }),
      blobs: { a: blobOf("a") },
      planned: ["a", "b"],
    });
    r.purged.length = 0;
    await r.session.applyManifest(manifest([item("b")], { revision: 2, workspaceId: "A" }), r.state().local);
    expect(r.purged).toEqual([]);
    expect(r.state().planned).toEqual(["a", "b"]);
    expect(Object.keys(r.state().blobs)).toEqual(["a"]);
  });

  it("keeps an item whose files could not all be deleted, and says so instead of announcing it", async () => {
    const r = await ready({
      catalogue: manifest([item("a")], { revision: 1 }),
      local: localWith({ a: { versionId: "a-v1" } }),
      blobs: { a: blobOf("a") },
      planned: ["a"],
      purge: async () => ({ files: 2, bytes: 10, filesLeft: 1 }),
    });
    r.serve(manifest([], { revision: 2, removed: [removal("a", "Alpha")] }));
    await r.session.refreshCatalogue();

    expect(r.state().notice).toBe(
      "1 file of items the studio destroyed could not be deleted because something has it open. Deleted at the next sync.",
    );
    const written = r.written();
    expect(Object.keys(written.local.versions)).toEqual(["a"]);
    expect(Object.keys(written.blobs)).toEqual(["a"]);
    expect(written.planned).toEqual(["a"]);
    expect(written.local.catalogRevision).toBe(2);
  });

  it("keeps every record of an item whose purge fails, names it in the error, and goes on with the next", async () => {
    const r = await ready({
      catalogue: manifest([item("a"), item("b")], { revision: 1 }),
      local: localWith({ a: { versionId: "a-v1" }, b: { versionId: "b-v1" } }),
      blobs: { a: blobOf("a"), b: blobOf("b") },
      purge: async (id) => {
        if (id === "a") throw "database error: disk I/O error";
        return { files: 1, bytes: 3 * 1024 * 1024, filesLeft: 0 };
      },
    });
    r.serve(manifest([], { revision: 2, removed: [removal("a", "Alpha"), removal("b", "Beta")] }));
    await r.session.refreshCatalogue();

    expect(r.state().error).toBe(
      "Could not delete the local copy of \u201cAlpha\u201d, which the studio removed from the catalogue: database error: disk I/O error This will be tried again at the next sync.",
    );
    expect(r.state().notice).toBe("Removed by the studio: \u201cBeta\u201d. 3.0 MB of local copies deleted.");
    expect(Object.keys(r.written().blobs)).toEqual(["a"]);
    expect(Object.keys(r.state().local.versions)).toEqual(["a"]);
  });

  it("leaves an item of the presenting queue alone until presenting ends, then deletes it at the next read", async () => {
    const r = await ready({
      catalogue: manifest([item("a"), item("b")], { revision: 1 }),
      local: localWith({ a: { versionId: "a-v1" }, b: { versionId: "b-v1" } }),
      blobs: { a: blobOf("a"), b: blobOf("b") },
    });
    r.session.dispatch({ type: "present-start", queue: ["a", "b"], index: 0, stageUrl: null, nowMs: 0 });
    r.serve(manifest([item("b")], { revision: 2, removed: [removal("a", "Alpha")] }));
    r.purged.length = 0;
    await r.session.refreshCatalogue();

    expect(r.purged).toEqual([]);
    expect(r.state().blobs.a).toBeDefined();
    expect(r.state().notice).toBe(
      "The studio destroyed an item that is in this session\u2019s run of show. Its copy here is kept until the session ends and deleted at the next sync.",
    );

    r.session.dispatch({ type: "present-stop" });
    await r.session.refreshCatalogue();
    expect(r.purged).toEqual(["a"]);
    expect(r.state().blobs.a).toBeUndefined();
    expect(r.state().notice).toBe("Removed by the studio: \u201cAlpha\u201d.");
  });

  it("does not undo a download committed to the record while its purges ran", async () => {
    const gate = deferred<LocalPurge>();
    const r = await ready({
      catalogue: manifest([item("a"), item("n")], { revision: 1 }),
      local: localWith({ a: { versionId: "a-v1" } }),
      blobs: { a: blobOf("a") },
      purge: () => gate.promise,
    });
    const applying = r.session.applyManifest(
      manifest([item("n")], { revision: 2, removed: [removal("a")] }),
      r.state().local,
    );
    // A download of the mirror pass finishes meanwhile.
    const committed = { ...r.state().local.versions, n: { versionId: "n-v1", state: "ready" as const } };
    r.session.dispatch({ type: "local", local: { ...r.state().local, versions: committed } });
    gate.resolve({ files: 1, bytes: 1, filesLeft: 0 });
    await applying;

    expect(Object.keys(r.state().local.versions)).toEqual(["n"]);
    expect(Object.keys(r.written().local.versions)).toEqual(["n"]);
  });

  it("keeps a newer catalogue that landed while an older one's purges ran, and records the older one's deletions", async () => {
    const gate = deferred<LocalPurge>();
    const r = await ready({
      catalogue: manifest([item("a"), item("n")], { revision: 1 }),
      local: localWith({ a: { versionId: "a-v1" }, n: { versionId: "n-v1" } }),
      blobs: { a: blobOf("a"), n: blobOf("n") },
      purge: (itemId) => (itemId === "a" ? gate.promise : Promise.resolve({ files: 0, bytes: 0, filesLeft: 0 })),
    });
    // Revision 2 destroys a; its purge is slow.
    const older = r.session.applyManifest(
      manifest([item("n")], { revision: 2, removed: [removal("a")] }),
      r.state().local,
    );
    // Revision 3 (n at a new version) lands meanwhile, and the pass verifies n-v2.
    await r.session.applyManifest(manifest([item("n", { versionId: "n-v2" })], { revision: 3 }), r.state().local);
    const verified = { ...r.state().local.versions, n: { versionId: "n-v2", state: "ready" as const } };
    r.session.dispatch({ type: "local", local: { ...r.state().local, versions: verified } });
    gate.resolve({ files: 1, bytes: 1, filesLeft: 0 });
    await older;

    expect(r.state().manifest?.revision).toBe(3);
    expect(r.state().local.versions).toEqual({ n: { versionId: "n-v2", state: "ready" } });
    expect(Object.keys(r.state().blobs)).toEqual(["n"]);
    expect(r.written().local.versions).toEqual({ n: { versionId: "n-v2", state: "ready" } });
  });

  it("announces the deleted titles in curly quotes, with the space freed when there was any", async () => {
    const r = await ready({ catalogue: manifest([], { revision: 1 }) });
    const tasks = [removal("a", "Alpha"), removal("b", "Beta")].map((t) => ({ ...t, versionId: null, pinnedVersionId: null }));
    r.session.announceRemovals(tasks, 3 * 1024 * 1024);
    expect(r.state().notice).toBe("Removed by the studio: \u201cAlpha\u201d, \u201cBeta\u201d. 3.0 MB of local copies deleted.");
    r.session.announceRemovals(tasks, 0);
    expect(r.state().notice).toBe("Removed by the studio: \u201cAlpha\u201d, \u201cBeta\u201d.");
    r.session.dismissNotice();
    r.session.announceRemovals([], 100);
    expect(r.state().notice).toBeNull();
  });
});
