import { describe, expect, it } from "vitest";
import {
  emptyLocalState,
  type ArtifactRef,
  type CatalogManifest,
  type LocalLibraryState,
  type LocalVersionState,
  type ManifestItem,
} from "../src/records";
import {
  applyCatalogSync,
  assessLibraryHealth,
  evaluateBinaryGate,
  evaluateCatalogGate,
  forgetRemoved,
  planRemovals,
  planSync,
  resolvePlayability,
  verifyChecksum,
  type LibraryHealth,
} from "../src/sync";

const MB = 1024 * 1024;

function artifact(id: string, role: ArtifactRef["role"], sizeBytes: number): ArtifactRef {
  return {
    id,
    role,
    filename: `${id}.bin`,
    mime: "video/mp4",
    sizeBytes,
    checksumSha256: "ab".repeat(32),
    durationMs: null,
    width: null,
    height: null,
    pageCount: null,
  };
}

/** A published item whose current version is `v2`, presenting `{id}-p` of `bytes` with an optional cover. */
function item(id: string, bytes: number, extra: Partial<ManifestItem> & { cover?: number } = {}): ManifestItem {
  const { cover, ...rest } = extra;
  const artifacts = [artifact(`${id}-p`, "proxy", bytes)];
  if (cover !== undefined) artifacts.push(artifact(`${id}-t`, "thumbnail", cover));
  return {
    itemId: id,
    title: `Item ${id}`,
    kind: "video",
    summary: null,
    clientName: null,
    status: "published",
    currentVersionId: `${id}-v2`,
    versionNo: 2,
    changelog: "",
    publishedAt: null,
    updatedAt: "2025-05-01T00:00:00.000Z",
    tags: {
      facets: { sectors: [], serviceLines: [], regions: [], deliveryTypes: [], projectScales: [], clientTypes: [], years: [] },
      signals: {
        crowdPleaser: null, dealCloser: null, wowFactor: null, technicalDepth: null,
        audienceFit: [], answersObjection: [], budgetBand: [], showWhen: null, avoidWhen: null,
      },
    },
    artifacts,
    presentationArtifactId: `${id}-p`,
    payloadBytes: bytes + (cover ?? 0),
    runtimeMs: 60_000,
    ...rest,
  };
}

function manifest(items: ManifestItem[], extra: Partial<CatalogManifest> = {}): CatalogManifest {
  return { revision: 7, generatedAt: "", workspaceId: "w", contentHash: "h7", items, removed: [], ...extra };
}

const ready = (id: string): LocalVersionState => ({ versionId: `${id}-v2`, state: "ready" });
const old = (id: string): LocalVersionState => ({ versionId: `${id}-v1`, state: "ready" });

function local(versions: Record<string, LocalVersionState>, extra: Partial<LocalLibraryState> = {}): LocalLibraryState {
  return { ...emptyLocalState(), catalogContentHash: "h7", catalogRevision: 7, versions, ...extra };
}

describe("catalogue gate", () => {
  it("compares content hashes and reports how far behind the revision is", () => {
    const m = manifest([], { revision: 9, contentHash: "new" });
    expect(evaluateCatalogGate(m, emptyLocalState())).toMatchObject({
      synced: false,
      reason: "no-local-catalog",
      revisionsBehind: 9,
      localContentHash: null,
      remoteContentHash: "new",
      remoteRevision: 9,
      message: "This device has no catalog yet. Syncing the portfolio before you can present.",
    });
    expect(evaluateCatalogGate(m, local({}, { catalogContentHash: "old", catalogRevision: 4 }))).toMatchObject({
      synced: false,
      reason: "content-changed",
      revisionsBehind: 5,
      message: "The portfolio has changed. Syncing the latest catalog before you can present.",
    });
    // A raised revision with the same content forces nothing; a lower one is not "behind".
    expect(evaluateCatalogGate(m, local({}, { catalogContentHash: "new", catalogRevision: 12 }))).toMatchObject({
      synced: true,
      reason: "up-to-date",
      revisionsBehind: 0,
      message: "Portfolio catalog is up to date.",
    });
  });

  it("records an applied manifest without touching anything else", () => {
    const before = local({ a: ready("a") }, { pinned: ["a-v2"], catalogContentHash: "old" });
    const after = applyCatalogSync(before, manifest([], { contentHash: "h9", revision: 9 }), "2025-06-01T00:00:00.000Z");
    expect(after).toEqual({
      ...before,
      catalogContentHash: "h9",
      catalogRevision: 9,
      catalogWorkspaceId: manifest([]).workspaceId,
      lastSyncAt: "2025-06-01T00:00:00.000Z",
    });
    expect(Date.parse(applyCatalogSync(before, manifest([])).lastSyncAt ?? "")).not.toBeNaN();
  });
});

describe("playability", () => {
  it.each([
    ["an item that is not published", item("a", 1, { status: "archived" }), { a: ready("a") }, "unpublished"],
    ["no local entry", item("a", 1), {}, "absent"],
    ["a ready copy of an older version: still presentable", item("a", 1), { a: old("a") }, "stale"],
    ["a stale-marked copy of an older version", item("a", 1), { a: { ...old("a"), state: "stale" } }, "stale"],
    ["an entry naming the current version but not ready (it went back)", item("a", 1), { a: { ...ready("a"), state: "stale" } }, "absent"],
    ["a ready copy of the current version", item("a", 1), { a: ready("a") }, "ready"],
    // The file handed within one version changes when its master is replaced.
    ["a copy of the handed file", item("a", 1), { a: { ...ready("a"), artifactId: "a-p", checksumSha256: "AB".repeat(32) } }, "ready"],
    ["a copy of an earlier file of the current version", item("a", 1), { a: { ...ready("a"), artifactId: "a-old" } }, "stale"],
    ["a copy of the handed file's id with other bytes", item("a", 1), { a: { ...ready("a"), artifactId: "a-p", checksumSha256: "cd".repeat(32) } }, "stale"],
    ["a stale-marked copy of an earlier file of the current version", item("a", 1), { a: { ...ready("a"), artifactId: "a-old", state: "stale" } }, "stale"],
    ["a stale-marked copy of the handed file (it went back)", item("a", 1), { a: { ...ready("a"), artifactId: "a-p", state: "stale" } }, "absent"],
  ] as const)("%s", (_label, it_, versions, expected) => {
    expect(resolvePlayability(it_, local(versions))).toBe(expected);
  });

  it("counts only the record's own entries, whatever the item id", () => {
    expect(resolvePlayability(item("constructor", 1), local({}))).toBe("absent");
    expect(resolvePlayability(item("__proto__", 1), local({}))).toBe("absent");
  });
});

describe("library health and the binary gate", () => {
  it("counts items by playability and what is left to fetch", () => {
    const m = manifest([item("c", 30, { cover: 2 }), item("b", 20), item("a", 10), item("d", 5), item("x", 1, { status: "draft" })]);
    const health = assessLibraryHealth(m, local({ c: old("c"), a: old("a"), d: ready("d") }));
    expect(health).toEqual({
      totalCount: 5,
      ready: 1,
      stale: 2,
      absent: 1,
      playableCount: 3,
      outdatedCount: 2,
      staleItemIds: ["a", "c"],
      bytesRemaining: 32 + 20 + 10,
    });
  });

  const health = (h: Partial<LibraryHealth>): LibraryHealth => ({
    totalCount: 3, ready: 0, stale: 0, absent: 0, playableCount: 0, outdatedCount: 0, staleItemIds: [], bytesRemaining: 0, ...h,
  });
  it.each([
    ["no items, even with files on the laptop", { totalCount: 0 }, false, "critical", "No published items are available. An operator needs to publish portfolio items.", 0],
    ["nothing playable", { absent: 3 }, false, "critical", "Nothing has been downloaded to this device yet. Connect once to pull the portfolio.", 0],
    ["one outdated and one absent", { ready: 1, stale: 1, absent: 1, playableCount: 2, outdatedCount: 1 }, true, "warn", "1 item outdated \u00b7 syncing", 1],
    ["two outdated", { stale: 2, ready: 1, playableCount: 3, outdatedCount: 2 }, true, "warn", "2 items outdated \u00b7 syncing", 2],
    ["one absent", { ready: 2, absent: 1, playableCount: 2 }, true, "info", "1 item not downloaded yet", 0],
    ["two absent", { ready: 1, absent: 2, playableCount: 1 }, true, "info", "2 items not downloaded yet", 0],
    ["everything here", { ready: 3, playableCount: 3 }, true, "ok", "Library is fully up to date.", 0],
  ] as const)("%s", (_label, h, canPresent, severity, message, outdatedCount) => {
    expect(evaluateBinaryGate(health(h))).toEqual({ canPresent, severity, message, outdatedCount });
  });
});

describe("planSync", () => {
  const ids = (tasks: { itemId: string }[]) => tasks.map((t) => t.itemId);

  it("plans outdated before missing, smallest first, and fills in each task", () => {
    const m = manifest([item("five", 5 * MB), item("two", 2 * MB, { cover: 1000 }), item("big", 900 * MB)]);
    const plan = planSync(m, local({ big: old("big") }));
    expect(plan.downloads.map((t) => [t.itemId, t.reason, t.priority])).toEqual([
      ["big", "outdated", 2],
      ["two", "missing", 3],
      ["five", "missing", 3],
    ]);
    expect(plan.downloads[1]).toEqual({
      key: "two:two-v2",
      itemId: "two",
      versionId: "two-v2",
      artifactId: "two-p",
      thumbnailArtifactId: "two-t",
      title: "Item two",
      kind: "video",
      filename: "two-p.bin",
      mime: "video/mp4",
      sizeBytes: 2 * MB,
      checksumSha256: "ab".repeat(32),
      totalBytes: 2 * MB + 1000,
      priority: 3,
      reason: "missing",
    });
    expect(plan.deferred).toEqual([]);
    expect(plan.downloadsBytes).toBe(907 * MB + 1000);
    expect(plan.actions).toEqual(["Replacing 1 outdated item.", "2 items still to download."]);
    expect(plan.binary.severity).toBe("warn");
  });

  it("runs a prefetched item first, as pinned, and a pinned version the same way", () => {
    const m = manifest([item("five", 5 * MB), item("two", 2 * MB), item("big", 900 * MB)]);
    const plan = planSync(m, local({ big: old("big") }), { prefetchItemIds: ["five"] });
    expect(plan.downloads.map((t) => [t.itemId, t.reason, t.priority])).toEqual([
      ["five", "pinned", 1],
      ["big", "outdated", 2],
      ["two", "missing", 3],
    ]);
    const pinned = planSync(m, local({ big: old("big") }, { pinned: ["big-v2"] }));
    expect(pinned.downloads[0]).toMatchObject({ itemId: "big", reason: "pinned", priority: 1 });
  });

  it("marks retried items and keeps their priority", () => {
    const m = manifest([item("a", 10), item("b", 5)]);
    const plan = planSync(m, local({}), { retryItemIds: ["a"], prefetchItemIds: ["b"] });
    expect(plan.downloads.map((t) => [t.itemId, t.reason, t.priority])).toEqual([
      ["b", "pinned", 1],
      ["a", "retry", 3],
    ]);
  });

  it("orders equal sizes by title in dictionary order, then keeps manifest order", () => {
    const m = manifest([
      item("z", 10, { title: "zebra" }),
      item("e", 10, { title: "\u00c9clair" }),
      item("a", 10, { title: "apple" }),
      item("a2", 10, { title: "apple" }),
    ]);
    expect(ids(planSync(m, local({})).downloads)).toEqual(["a", "a2", "e", "z"]);
  });

  it("defers what does not fit the cap, while a smaller task after it still runs", () => {
    const three = manifest([item("one", 1 * MB), item("six", 6 * MB), item("eight", 8 * MB)]);
    const capped = planSync(three, local({}), { maxBytes: 10 * MB });
    expect(ids(capped.downloads)).toEqual(["one", "six"]);
    expect(ids(capped.deferred)).toEqual(["eight"]);
    expect([capped.downloadsBytes, capped.deferredBytes]).toEqual([7 * MB, 8 * MB]);
    expect(capped.actions.at(-1)).toBe("Deferring 1 download until the current batch finishes.");

    const skip = planSync(manifest([item("old", 12 * MB), item("small", 3 * MB)]), local({ old: old("old") }), {
      maxBytes: 10 * MB,
    });
    expect([ids(skip.downloads), ids(skip.deferred)]).toEqual([["small"], ["old"]]);
  });

  it("never defers what the rep committed to show, and counts its bytes against the cap", () => {
    const m = manifest([item("huge", 50 * MB), item("a", 1 * MB), item("b", 2 * MB)]);
    const plan = planSync(m, local({}), { maxBytes: 10 * MB, prefetchItemIds: ["huge"] });
    expect(ids(plan.downloads)).toEqual(["huge"]);
    expect(ids(plan.deferred)).toEqual(["a", "b"]);
    expect(plan.actions.at(-1)).toBe("Deferring 2 downloads until the current batch finishes.");
  });

  it("plans nothing for ready or unpublished items, or for one without its presentation artifact", () => {
    const m = manifest([
      item("here", 1),
      item("draft", 1, { status: "draft" }),
      item("broken", 1, { presentationArtifactId: "gone" }),
    ]);
    const plan = planSync(m, local({ here: ready("here") }));
    expect(plan.downloads).toEqual([]);
    // The broken item still counts as absent: the laptop does not have it.
    expect(plan.actions).toEqual(["1 item still to download."]);
  });

  it("puts the catalogue gate's message first, and says when all is done", () => {
    const m = manifest([item("a", 1)], { contentHash: "h8" });
    expect(planSync(m, local({})).actions).toEqual([
      "The portfolio has changed. Syncing the latest catalog before you can present.",
      "1 item still to download.",
    ]);
    expect(planSync(manifest([item("a", 1)]), local({ a: ready("a") })).actions).toEqual([
      "Library is fully up to date and ready to present.",
    ]);
  });
});

describe("removals", () => {
  const removed = (...itemIds: string[]) =>
    itemIds.map((itemId) => ({ itemId, title: `Gone ${itemId}`, purgedAt: "2025-05-02T00:00:00.000Z" }));

  it("plan only what the laptop records or holds, in the manifest's order", () => {
    const m = manifest([], { removed: removed("held", "unknown", "kept", "recorded") });
    const l = local({ kept: old("kept"), recorded: ready("recorded") }, { pinned: ["recorded-v2"] });
    const plan = planRemovals(m, l, { heldItemIds: ["held"], deferItemIds: ["kept"] });
    expect(plan.due).toEqual([
      { itemId: "held", title: "Gone held", purgedAt: "2025-05-02T00:00:00.000Z", versionId: null, pinnedVersionId: null },
      {
        itemId: "recorded",
        title: "Gone recorded",
        purgedAt: "2025-05-02T00:00:00.000Z",
        versionId: "recorded-v2",
        pinnedVersionId: "recorded-v2",
      },
    ]);
    expect(plan.deferred.map((t) => [t.itemId, t.versionId, t.pinnedVersionId])).toEqual([["kept", "kept-v1", null]]);
    // A deferred removal comes back every time it is planned.
    expect(planRemovals(m, l, { heldItemIds: ["held"] }).due.map((t) => t.itemId)).toEqual(["held", "kept", "recorded"]);
  });

  it("read a manifest without its removal list as having none", () => {
    const m = { ...manifest([]), removed: undefined } as unknown as CatalogManifest;
    expect(planRemovals(m, local({ a: ready("a") }))).toEqual({ due: [], deferred: [] });
  });

  it("forget only what was deleted, with its pin, merging duplicate pins", () => {
    const l = local({ a: ready("a"), b: ready("b") }, { pinned: ["x", "a-v2", "b-v2", "x", "a-v2"] });
    expect(forgetRemoved(l, [])).toBe(l);
    const [task] = planRemovals(manifest([], { removed: removed("a") }), l).due;
    const after = forgetRemoved(l, [task]);
    expect(after.versions).toEqual({ b: ready("b") });
    expect(after.pinned).toEqual(["x", "b-v2"]);
    expect(after.catalogContentHash).toBe(l.catalogContentHash);
    expect(l.versions.a).toBeDefined();
  });
});

describe("verifyChecksum", () => {
  it.each([
    [" ABCDEF\n", "abcdef", true],
    ["", "", true],
    ["abcdef", "abcde", false],
    ["abcdef", "abcdee", false],
    ["\tABCDEF", "abcdef ", true],
    ["abc def", "abcdef", false],
  ])("%j against %j is %s", (actual, expected, result) => {
    expect(verifyChecksum(actual, expected)).toBe(result);
  });
});
