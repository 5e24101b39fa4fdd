import { describe, expect, it } from "vitest";
import type { CatalogManifest, LocalLibraryState, RunOfShowSuggestion } from "@kelvor/shared";
import { initialState, type Action, type AppState, type DownloadEntry } from "../../src/state/appState";
import { mirrorKey, moveTo, moveWithin, reducer } from "../../src/state/reducer";
import type { StoredBlob } from "../../src/platform/types";

function deepFreeze<T>(value: T): T {
  if (typeof value === "object" && value !== null && !Object.isFrozen(value)) {
    Object.freeze(value);
    for (const v of Object.values(value)) deepFreeze(v);
  }
  return value;
}

function blob(itemId: string, versionId = "v1"): StoredBlob {
  return {
    itemId,
    versionId,
    artifactId: `${itemId}-a`,
    handle: `/data/blobs/${itemId}-${versionId}.bin`,
    sizeBytes: 10,
    checksumSha256: "ab".repeat(32),
    mime: "video/mp4",
    filename: `${itemId}.mp4`,
    verifiedAt: "1714555800",
  };
}

const manifest = { revision: 4, contentHash: "h4", items: [], removed: [] } as unknown as CatalogManifest;
const local: LocalLibraryState = {
  catalogContentHash: "h4",
  catalogRevision: 4,
  versions: { i1: { versionId: "v1", state: "ready", path: "/data/blobs/i1-v1.bin" } },
  pinned: [],
  lastSyncAt: "2025-05-01T09:00:00.000Z",
};
const suggestion = { slots: [], notes: ["n"], totalSeconds: 0, targetSeconds: 1800 } as RunOfShowSuggestion;
const entry: DownloadEntry = {
  key: "i2:v1",
  itemId: "i2",
  title: "Harbour walkthrough",
  phase: "downloading",
  bytesDone: 5,
  totalBytes: 10,
};

/** A signed-in, presenting, mid-mirror state with something in every field. */
function populated(): AppState {
  return deepFreeze<AppState>({
    ...initialState(),
    status: "ready",
    error: "old error",
    notice: "old notice",
    user: { id: "u1", name: "Ada", email: "ada@example.test", role: "rep", mustChangePassword: true },
    device: { id: "d1", name: "Linux desktop", platform: "linux" },
    manifest,
    local,
    blobs: { i1: blob("i1") },
    thumbnails: { "cover-i1": "blob:cover1" },
    sync: { running: true, passes: 3 },
    mirroredKey: "u1:d1:h4",
    downloads: { [entry.key]: entry },
    selectedItemId: "i1",
    suggestion,
    planned: ["i1", "i2", "i3"],
    presenting: {
      active: true,
      index: 1,
      queue: ["i1", "i2", "i3"],
      blank: true,
      startedAtMs: 1_000,
      elapsedMs: 500,
      deckPage: 4,
      items: {},
    },
    stageUrl: "http://127.0.0.1:9/t/i2.bin",
    addedFacets: { sectors: ["hospitality-tech"], serviceLines: [], regions: [] },
  });
}

type Case = [string, Action, (next: AppState, before: AppState) => void];

const cases: Case[] = [
  ["booting", { type: "booting" }, (n) => expect([n.status, n.error, n.notice]).toEqual(["booting", null, "old notice"])],
  [
    "signed-out with messages",
    { type: "signed-out", notice: "Signed out elsewhere.", error: "Network down" },
    (n, b) => {
      expect(n).toEqual({
        ...initialState(),
        status: "signed-out",
        notice: "Signed out elsewhere.",
        error: "Network down",
        planned: b.planned,
        local: b.local,
        blobs: b.blobs,
        thumbnails: b.thumbnails,
      });
      expect(n.sync.passes).toBe(0);
      expect(n.mirroredKey).toBeNull();
    },
  ],
  [
    "signed-out without messages",
    { type: "signed-out" },
    (n) => expect([n.status, n.notice, n.error, n.user, n.downloads]).toEqual(["signed-out", null, null, null, {}]),
  ],
  [
    "signed-in",
    {
      type: "signed-in",
      user: { id: "u2", name: "Bo", email: "bo@example.test", role: "admin", mustChangePassword: false },
      device: { id: "d2", name: "Mac desktop", platform: "macos" },
      manifest,
      local,
      blobs: {},
    },
    (n) => {
      expect([n.status, n.error, n.user?.id, n.device?.id, n.manifest, n.blobs]).toEqual(["ready", null, "u2", "d2", manifest, {}]);
      expect(n.planned).toEqual(["i1", "i2", "i3"]);
    },
  ],
  [
    "pending-password",
    {
      type: "pending-password",
      user: { id: "u3", name: "Cy", email: "cy@example.test", role: "rep", mustChangePassword: true },
      device: { id: "d3", name: "Linux desktop", platform: "linux" },
      local,
      blobs: {},
    },
    (n) => expect([n.status, n.error, n.user?.id, n.manifest]).toEqual(["ready", null, "u3", null]),
  ],
  ["password-set", { type: "password-set" }, (n, b) => expect(n.user).toEqual({ ...b.user, mustChangePassword: false })],
  ["mirrored", { type: "mirrored", key: "u1:d1:h5" }, (n) => expect(n.mirroredKey).toBe("u1:d1:h5")],
  ["manifest", { type: "manifest", manifest: { ...manifest, revision: 5 } }, (n) => expect(n.manifest?.revision).toBe(5)],
  ["local", { type: "local", local: { ...local, catalogRevision: 9 } }, (n) => expect(n.local.catalogRevision).toBe(9)],
  [
    "blobs without covers",
    { type: "blobs", blobs: { i9: blob("i9") } },
    (n, b) => expect([Object.keys(n.blobs), n.thumbnails]).toEqual([["i9"], b.thumbnails]),
  ],
  ["blobs with covers", { type: "blobs", blobs: {}, thumbnails: { k: "u" } }, (n) => expect(n.thumbnails).toEqual({ k: "u" })],
  ["sync-status keeps passes", { type: "sync-status", running: false }, (n) => expect(n.sync).toEqual({ running: false, passes: 3 })],
  ["sync-status with passes", { type: "sync-status", running: false, passes: 4 }, (n) => expect(n.sync).toEqual({ running: false, passes: 4 })],
  [
    "download-queued replaces",
    { type: "download-queued", entry: { ...entry, phase: "queued", bytesDone: 0 } },
    (n) => expect(n.downloads[entry.key]).toEqual({ ...entry, phase: "queued", bytesDone: 0 }),
  ],
  [
    "download-progress",
    { type: "download-progress", key: entry.key, phase: "verifying", bytesDone: 10, totalBytes: 10 },
    (n) => expect(n.downloads[entry.key]).toEqual({ ...entry, phase: "verifying", bytesDone: 10, totalBytes: 10 }),
  ],
  [
    "download-done with a cover",
    { type: "download-done", key: entry.key, blob: blob("i2"), thumbnailHandle: "/t/i2.thumb.jpg", thumbnailUrl: "http://x/i2.jpg" },
    (n) => {
      expect(n.downloads).toEqual({});
      expect(n.blobs.i2).toEqual(blob("i2"));
      expect(n.blobs.i1).toEqual(blob("i1"));
      expect(n.thumbnails["/t/i2.thumb.jpg"]).toBe("http://x/i2.jpg");
    },
  ],
  [
    "download-done with a handle but no address",
    { type: "download-done", key: entry.key, blob: blob("i2"), thumbnailHandle: "/t/i2.thumb.jpg", thumbnailUrl: null },
    (n, b) => expect(n.thumbnails).toEqual(b.thumbnails),
  ],
  [
    "download-failed",
    { type: "download-failed", key: entry.key, error: "checksum mismatch" },
    (n) => expect(n.downloads[entry.key]).toEqual({ ...entry, phase: "failed", error: "checksum mismatch" }),
  ],
  ["download-failed without an entry", { type: "download-failed", key: "zz:v1", error: "x" }, (n, b) => expect(n.downloads).toEqual(b.downloads)],
  ["thumbnail", { type: "thumbnail", key: "cover-i2", url: "blob:2" }, (n) => expect(n.thumbnails["cover-i2"]).toBe("blob:2")],
  ["select-item", { type: "select-item", itemId: null }, (n) => expect(n.selectedItemId).toBeNull()],
  ["suggestion", { type: "suggestion", suggestion: null }, (n) => expect(n.suggestion).toBeNull()],
  ["plan-set", { type: "plan-set", itemIds: ["i3"] }, (n) => expect(n.planned).toEqual(["i3"])],
  ["notice", { type: "notice", notice: null }, (n) => expect([n.notice, n.error]).toEqual([null, "old error"])],
  ["error", { type: "error", error: "New" }, (n) => expect([n.notice, n.error]).toEqual(["old notice", "New"])],
  [
    "facets",
    { type: "facets", added: { sectors: [], serviceLines: ["x"], regions: [] } },
    (n) => expect(n.addedFacets.serviceLines).toEqual(["x"]),
  ],
  [
    "present-start",
    { type: "present-start", queue: ["i3", "i1"], index: 1, stageUrl: "u1", nowMs: 7_000 },
    (n) =>
      expect([n.stageUrl, n.presenting]).toEqual([
        "u1",
        { active: true, queue: ["i3", "i1"], index: 1, blank: false, startedAtMs: 7_000, elapsedMs: 0, deckPage: 1, items: {} },
      ]),
  ],
  [
    "present-goto past the end",
    { type: "present-goto", index: 9, stageUrl: "u3", nowMs: 0 },
    (n) => expect([n.stageUrl, n.presenting.index, n.presenting.deckPage, n.presenting.active]).toEqual(["u3", 2, 1, true]),
  ],
  ["present-goto below 0", { type: "present-goto", index: -4, stageUrl: "u1", nowMs: 0 }, (n) => expect(n.presenting.index).toBe(0)],
  ["present-blank", { type: "present-blank", blank: false }, (n) => expect(n.presenting.blank).toBe(false)],
  ["present-deck-page", { type: "present-deck-page", page: 7 }, (n) => expect(n.presenting.deckPage).toBe(7)],
  ["present-deck-page 0", { type: "present-deck-page", page: 0 }, (n) => expect(n.presenting.deckPage).toBe(1)],
  ["present-deck-page negative", { type: "present-deck-page", page: -3 }, (n) => expect(n.presenting.deckPage).toBe(1)],
  ["present-deck-page not a number", { type: "present-deck-page", page: Number.NaN }, (n) => expect(n.presenting.deckPage).toBe(1)],
  ["present-deck-page infinite", { type: "present-deck-page", page: Infinity }, (n) => expect(n.presenting.deckPage).toBe(1)],
  [
    "present-stop",
    { type: "present-stop" },
    (n, b) => {
      expect(n.stageUrl).toBeNull();
      expect(n.presenting).toEqual({ ...b.presenting, active: false, blank: false });
    },
  ],
  ["stage-url", { type: "stage-url", stageUrl: null }, (n) => expect(n.stageUrl).toBeNull()],
  ["tick", { type: "tick", nowMs: 4_500 }, (n) => expect(n.presenting.elapsedMs).toBe(3_500)],
];

describe("reducer", () => {
  it.each(cases)("%s: answers a new record and mutates nothing", (_, action, check) => {
    const before = populated();
    const snapshot = structuredClone(before);
    const next = reducer(before, action);
    expect(next).not.toBe(before);
    expect(before).toEqual(snapshot);
    check(next, before);
  });

  it.each<[string, Action]>([
    ["download-progress for a key without an entry", { type: "download-progress", key: "zz:v1", phase: "storing", bytesDone: 1, totalBytes: 1 }],
    ["thumbnail with the address already held", { type: "thumbnail", key: "cover-i1", url: "blob:cover1" }],
    ["an unknown tag", { type: "no-such-action" } as unknown as Action],
  ])("%s answers the very same record", (_, action) => {
    const before = populated();
    expect(reducer(before, action)).toBe(before);
  });

  it("plan-set and present-start keep copies, not the caller's lists", () => {
    const ids = ["a", "b"];
    const planned = reducer(initialState(), { type: "plan-set", itemIds: ids });
    const presenting = reducer(initialState(), { type: "present-start", queue: ids, index: 0, stageUrl: null, nowMs: 0 });
    ids.push("c");
    expect(planned.planned).toEqual(["a", "b"]);
    expect(presenting.presenting.queue).toEqual(["a", "b"]);
  });

  it("edge states: no user, no start, an empty queue", () => {
    const fresh = deepFreeze(initialState());
    expect(reducer(fresh, { type: "password-set" }).user).toBeNull();
    expect(reducer(fresh, { type: "tick", nowMs: 99_000 }).presenting.elapsedMs).toBe(0);
    expect(reducer(fresh, { type: "present-goto", index: 3, stageUrl: null, nowMs: 0 }).presenting.index).toBe(0);
  });

  it("a person signing out and the next signing in keep the laptop's library but mirror again", () => {
    let s = populated();
    s = reducer(s, { type: "signed-out" });
    s = reducer(s, {
      type: "signed-in",
      user: { id: "u2", name: "Bo", email: "bo@example.test", role: "rep", mustChangePassword: false },
      device: { id: "d2", name: "Linux desktop", platform: "linux" },
      manifest,
      local: s.local,
      blobs: s.blobs,
    });
    expect(s.planned).toEqual(["i1", "i2", "i3"]);
    expect(s.blobs.i1).toEqual(blob("i1"));
    expect(s.thumbnails).toEqual({ "cover-i1": "blob:cover1" });
    expect(s.mirroredKey).toBeNull();
  });
});

describe("initialState", () => {
  it("starts booting with nothing of anybody", () => {
    const s = initialState();
    expect(s).toMatchObject({
      status: "booting",
      error: null,
      notice: null,
      user: null,
      manifest: null,
      mirroredKey: null,
      sync: { running: false, passes: 0 },
      planned: [],
      presenting: { active: false, index: 0, queue: [], blank: false, startedAtMs: null, elapsedMs: 0, deckPage: 1, items: {} },
      addedFacets: { sectors: [], serviceLines: [], regions: [] },
    });
    expect(s.local.catalogRevision).toBe(0);
    // Each call is a new record: a reducer case must never share one with another state.
    expect(initialState().planned).not.toBe(s.planned);
  });
});

describe("mirrorKey", () => {
  it.each([
    [{ userId: "u1", deviceId: "d1", contentHash: "h" }, "u1:d1:h"],
    [{ userId: null, deviceId: undefined, contentHash: "h" }, "nobody:no-device:h"],
    [{ contentHash: "h" }, "nobody:no-device:h"],
  ])("%j gives %s", (parts, key) => {
    expect(mirrorKey(parts)).toBe(key);
  });
});

describe("moving entries of a list", () => {
  const abc = ["a", "b", "c"] as const;
  it.each([
    [0, -1, ["a", "b", "c"]],
    [2, 1, ["a", "b", "c"]],
    [-1, 1, ["a", "b", "c"]],
    [0, 2, ["b", "c", "a"]],
    [2, -1, ["a", "c", "b"]],
    [1, 0, ["a", "b", "c"]],
  ])("moveWithin from %i by %i", (index, step, expected) => {
    const out = moveWithin(abc, index, step);
    expect(out).toEqual(expected);
    expect(out).not.toBe(abc);
  });

  it.each([
    [0, 5, ["b", "c", "a"]],
    [2, -3, ["c", "a", "b"]],
    [1, 1, ["a", "b", "c"]],
    [-1, 0, ["a", "b", "c"]],
    [3, 0, ["a", "b", "c"]],
    [0, 1, ["b", "a", "c"]],
  ])("moveTo from %i to %i", (from, to, expected) => {
    const out = moveTo(abc, from, to);
    expect(out).toEqual(expected);
    expect(out).not.toBe(abc);
  });

  it("moving in an empty list gives an empty copy", () => {
    expect(moveTo([], 0, 0)).toEqual([]);
    expect(moveWithin([], 0, 1)).toEqual([]);
  });
});
