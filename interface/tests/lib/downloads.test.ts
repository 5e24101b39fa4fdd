import { afterEach, describe, expect, it, vi } from "vitest";
import type { LocalLibraryState } from "@kelvor/shared";
import type { DownloadGrant } from "../../src/api";
import { DownloadCoordinator, type DownloadCallbacks } from "../../src/lib/downloads";
import type { StoredBlob } from "../../src/platform/types";
import { blobOf, flush, item, localWith, manifest, manualDownloads } from "../state/catalogueFixtures";

function grantFor(artifactId: string, sizeBytes = 1000): DownloadGrant {
  return {
    url: `http://console.test/media/${artifactId}?sig=1`,
    artifactId,
    filename: `${artifactId}.mp4`,
    mime: "video/mp4",
    sizeBytes,
    checksumSha256: "cd".repeat(32),
  };
}

/** A coordinator over a hand-driven downloader, recording every callback in order. */
function rig(options: { grant?: (artifactId: string) => Promise<DownloadGrant>; local?: LocalLibraryState } = {}) {
  const downloads = manualDownloads();
  const grants: string[] = [];
  const events: string[] = [];
  let local = options.local ?? localWith({});
  const committed: LocalLibraryState[] = [];
  const callbacks: DownloadCallbacks = {
    onQueued: (e) => events.push(`queued ${e.key} ${e.totalBytes}`),
    onProgress: (key, phase, done, total) => events.push(`progress ${key} ${phase} ${done}/${total}`),
    onDone: (key: string, blob: StoredBlob, handle, url) => events.push(`done ${key} ${blob.handle} ${handle} ${url}`),
    onFailed: (key, error) => events.push(`failed ${key} ${error}`),
    onStateChanged: (next) => {
      local = next;
      committed.push(next);
    },
  };
  const coordinator = new DownloadCoordinator({
    platform: {
      downloadAndStore: downloads.downloadAndStore,
      resolveUrl: async (blob) => `http://127.0.0.1:9/t/${blob.handle}`,
    },
    api: {
      getDownloadGrant: async (artifactId) => {
        grants.push(artifactId);
        return options.grant ? options.grant(artifactId) : grantFor(artifactId);
      },
    },
    callbacks,
    currentLocal: () => local,
  });
  return {
    coordinator,
    downloads,
    grants,
    events,
    committed,
    get local() {
      return local;
    },
    setLocal(next: LocalLibraryState) {
      local = next;
    },
  };
}

afterEach(() => {
  vi.useRealTimers();
});

describe("the download coordinator", () => {
  it("runs five downloads at most three at a time, the fourth starting when one of the first three ends", async () => {
    const r = rig();
    const five = manifest(["a", "b", "c", "d", "e"].map((id, n) => item(id, { payloadBytes: 100 * (n + 1) })));
    const pass = r.coordinator.sync(five, localWith({}));
    await flush();
    // Smallest first.
    expect(r.downloads.started.map((d) => d.itemId)).toEqual(["a", "b", "c"]);

    r.downloads.of("b").succeed();
    await flush();
    expect(r.downloads.started.map((d) => d.itemId)).toEqual(["a", "b", "c", "d"]);
    expect(r.downloads.running).toBe(3);

    for (const id of ["a", "c", "d"]) r.downloads.of(id).succeed();
    await flush();
    r.downloads.of("e").succeed();
    expect(await pass).toBe(5);
    expect(r.downloads.mostAtOnce).toBe(3);
    // Every success is committed on its own, the moment it ends.
    expect(r.committed.map((l) => Object.keys(l.versions).sort().join(""))).toEqual(["b", "ab", "abc", "abcd", "abcde"]);
    // The entry names the file it is a copy of, so a new file within its version is found outdated.
    expect(r.local.versions.e).toEqual({
      versionId: "e-v1",
      artifactId: "e-p",
      checksumSha256: blobOf("e").checksumSha256,
      state: "ready",
      path: "/data/blobs/e-e-v1-e-p.bin",
      verifiedAt: "1714555800",
    });
  });

  it("tries a failing download three times, each with a fresh grant, waiting 400 ms and then 800 ms", async () => {
    vi.useFakeTimers();
    const r = rig();
    const pass = r.coordinator.sync(manifest([item("a", { coverBytes: 10 })]), localWith({}));
    await flush();
    expect(r.grants).toEqual(["a-p", "a-t"]);
    r.downloads.of("a").fail("network error: connection refused");
    await flush();

    await vi.advanceTimersByTimeAsync(399);
    expect(r.grants).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.grants).toEqual(["a-p", "a-t", "a-p", "a-t"]);
    r.downloads.of("a").fail("server returned 503");
    await flush();

    await vi.advanceTimersByTimeAsync(799);
    expect(r.grants).toHaveLength(4);
    await vi.advanceTimersByTimeAsync(1);
    expect(r.grants).toHaveLength(6);
    r.downloads.of("a").succeed("/data/blobs/a-a-v1-a-p.thumb.jpg");

    expect(await pass).toBe(1);
    expect(r.local.versions.a?.state).toBe("ready");
    expect(r.events.filter((e) => e.startsWith("failed"))).toEqual([]);
    // The cover's address is resolved from the cover's own handle.
    expect(r.events.at(-1)).toBe(
      "done a:a-v1 /data/blobs/a-a-v1-a-p.bin /data/blobs/a-a-v1-a-p.thumb.jpg http://127.0.0.1:9/t//data/blobs/a-a-v1-a-p.thumb.jpg",
    );
  });

  it("marks a download failed with the third attempt's message, and the other downloads go on", async () => {
    vi.useFakeTimers();
    const r = rig({
      grant: async (id) => {
        if (id === "a-p") throw new Error("Artifact is not available");
        return grantFor(id);
      },
    });
    const pass = r.coordinator.sync(manifest([item("a", { payloadBytes: 10 }), item("b", { payloadBytes: 20 })]), localWith({}));
    await flush();
    r.downloads.of("b").succeed();
    await vi.advanceTimersByTimeAsync(1200);

    expect(await pass).toBe(1);
    expect(r.grants.filter((g) => g === "a-p")).toHaveLength(3);
    expect(r.events.filter((e) => e.startsWith("failed"))).toEqual(["failed a:a-v1 Artifact is not available"]);
    expect(Object.keys(r.local.versions)).toEqual(["b"]);
  });

  it("expects the task's own size when the grant reports none, and passes progress on under the task's key", async () => {
    const r = rig({ grant: async (id) => grantFor(id, 0) });
    const pass = r.coordinator.sync(manifest([item("a", { payloadBytes: 4321 })]), localWith({}));
    await flush();
    const a = r.downloads.of("a");
    expect(a.req).toMatchObject({ totalBytes: 4321, url: "http://console.test/media/a-p?sig=1", thumbnailUrl: null });
    a.progress({ phase: "downloading", bytesDone: 100, totalBytes: 4321 });
    a.succeed();
    await pass;
    expect(r.events.slice(0, 2)).toEqual(["queued a:a-v1 4321", "progress a:a-v1 downloading 100/4321"]);
  });

  it("merges each finished download into the record as it is now, not into the one the pass started from", async () => {
    const r = rig({ local: localWith({ old: { versionId: "old-v1" } }) });
    const pass = r.coordinator.sync(manifest([item("a")]), r.local);
    await flush();
    // Meanwhile an apply forgot a destroyed item and marked another one stale.
    r.setLocal(localWith({ x: { versionId: "x-v0", state: "stale" } }));
    r.downloads.of("a").succeed();
    await pass;
    expect(Object.keys(r.local.versions).sort()).toEqual(["a", "x"]);
    expect(r.local.versions.x?.state).toBe("stale");
  });

  it("stops at cancelAll: the downloads in flight are aborted and reported failed, and no task starts", async () => {
    const r = rig();
    const pass = r.coordinator.sync(manifest(["a", "b", "c", "d"].map((id) => item(id))), localWith({}));
    await flush();
    const inFlight = r.downloads.pending.slice();
    r.events.length = 0;

    r.coordinator.cancelAll();
    expect(inFlight.every((d) => d.signal?.aborted)).toBe(true);
    expect(await pass).toBe(0);
    expect(r.downloads.started).toHaveLength(3);
    // Each ends with its own cancellation error; none is left queued or downloading.
    expect(r.events).toEqual(["a:a-v1", "b:b-v1", "c:c-v1"].map((key) => `failed ${key} download cancelled`));
  });

  it("does not report a cancelled download against the same key queued by a newer pass", async () => {
    const r = rig();
    const first = r.coordinator.sync(manifest([item("a")]), localWith({}));
    await flush();
    const old = r.downloads.of("a");
    // The cancellation's rejection is handled only after the next pass (the
    // next person's) has queued the same key.
    r.coordinator.cancelAll();
    r.events.length = 0;
    const second = r.coordinator.sync(manifest([item("a")]), localWith({}));
    await flush();
    await first;
    expect(r.events).toEqual(["queued a:a-v1 1000"]);
    r.downloads.pending.find((d) => d !== old)!.succeed();
    await second;
  });
});
