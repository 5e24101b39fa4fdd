import { describe, expect, it } from "vitest";
import type { CatalogManifest } from "@kelvor/shared";
import { CoverKeeper } from "../../src/state/coverKeeper";
import {
  coverScale,
  loadThumbnails,
  thumbnailKey,
  thumbnailKeyBelongsTo,
  thumbnailKeyFor,
  thumbnailTargets,
} from "../../src/lib/covers";
import { initialState, type Action, type AppState } from "../../src/state/appState";
import { reducer } from "../../src/state/reducer";
import { deferred } from "../api/fakes";
import { blobOf, flush, item, localWith, manifest } from "./catalogueFixtures";

describe("cover keys", () => {
  it("name the item, its current version and its presentation artifact", () => {
    const alpha = { ...item("alpha", { versionId: "second" }), presentationArtifactId: "proxy" };
    expect(thumbnailKey(alpha)).toBe("alpha:second:proxy:thumb");
    expect(thumbnailKeyFor("alpha", "second", "proxy")).toBe("alpha:second:proxy:thumb");
  });

  it.each([
    ["alpha:second:proxy:thumb", "alpha", true],
    ["/data/blobs/alpha-second-proxy.thumb.jpg", "alpha", true],
    ["C:\\data\\blobs\\alpha-second-proxy.thumb.jpg", "alpha", true],
    ["alpha:second:proxy:thumb", "alp", false],
    ["/data/blobs/alpha-second-proxy.thumb.jpg", "alp", false],
    // A cover key of item "abc-def" is not item "abc"'s.
    ["abc-def:v1:p:thumb", "abc", false],
    ["abc-def:v1:p:thumb", "abc-def", true],
    ["/data/blobs-alpha/other-v-p.thumb.jpg", "alpha", false],
    ["anything", "", false],
  ])("%s belongs to item %s: %s", (key, itemId, expected) => {
    expect(thumbnailKeyBelongsTo(key, itemId)).toBe(expected);
  });

  it.each([
    [640, 2],
    [1280, 1],
    [0, 1],
    [-5, 1],
    [Number.NaN, 1],
    [Number.POSITIVE_INFINITY, 1],
  ])("a page %s wide is drawn at scale %s", (width, scale) => {
    expect(coverScale(width)).toBe(scale);
  });
});

describe("the cover loader", () => {
  it("fetches every cover it lacks, four at a time in catalogue order; one refused grant costs only that cover", async () => {
    const items = Array.from({ length: 26 }, (_, n) => {
      const id = `i${String(n).padStart(2, "0")}`;
      // Every ninth item has neither a thumbnail nor a poster.
      return n % 9 === 4 ? item(id) : item(id, { coverBytes: 10 });
    });
    const targets = thumbnailTargets(items);
    expect(targets).toHaveLength(23);

    let running = 0;
    let most = 0;
    const granted: string[] = [];
    const loaded = new Map<string, string>();
    await loadThumbnails(targets, {
      grant: async (artifactId) => {
        granted.push(artifactId);
        if (artifactId === "i07-t") throw new Error("refused");
        return { url: `http://console.test/media/${artifactId}` };
      },
      fetchBlob: async (url) => {
        running += 1;
        most = Math.max(most, running);
        await flush(3);
        running -= 1;
        return new Blob([url]);
      },
      createUrl: (bytes) => `blob:${bytes.size}`,
      onLoaded: (key, url) => loaded.set(key, url),
    });

    expect(most).toBe(4);
    expect(granted).toEqual(targets.map((t) => t.artifactId));
    expect(loaded.size).toBe(22);
    expect(loaded.has("i07:i07-v1:i07-p:thumb")).toBe(false);
  });
});

/** A cover keeper over the real reducer, with fetches and drawings the test settles. */
function keeper(options: { render?: boolean } = {}) {
  const stateRef = { current: { ...initialState(), status: "ready" } as AppState };
  const grants: string[] = [];
  const revoked: string[] = [];
  const drawings: Array<{ url: string; done: ReturnType<typeof deferred<string>> }> = [];
  let made = 0;
  const covers = new CoverKeeper({
    stateRef,
    dispatch: (action: Action) => {
      stateRef.current = reducer(stateRef.current, action);
      covers.update(stateRef.current);
    },
    grant: async (artifactId) => {
      grants.push(artifactId);
      return { url: `http://console.test/media/${artifactId}` };
    },
    fetchBlob: async () => new Blob(["jpeg"]),
    createUrl: () => `blob:made-${(made += 1)}`,
    revokeUrl: (url) => revoked.push(url),
    resolveUrl: async (blob) => `http://127.0.0.1:9/t${blob.handle}`,
    renderDeckCover:
      options.render === false
        ? null
        : (url) => {
            const done = deferred<string>();
            drawings.push({ url, done });
            return done.promise;
          },
  });
  const set = (patch: Partial<AppState>) => {
    stateRef.current = { ...stateRef.current, ...patch };
    covers.update(stateRef.current);
  };
  return { covers, stateRef, grants, revoked, drawings, set, thumbnails: () => stateRef.current.thumbnails };
}

describe("the provider's covers", () => {
  it("load once per catalogue content, fetching only what has no picture yet, and release what they replace", async () => {
    const k = keeper();
    const a = item("a", { coverBytes: 5 });
    const b = item("b", { coverBytes: 5 });
    k.set({ manifest: manifest([a, b], { contentHash: "h1" }) });
    await flush(20);
    expect(k.grants).toEqual(["a-t", "b-t"]);

    // The same content read again fetches nothing.
    k.set({ manifest: manifest([a, b], { contentHash: "h1", revision: 2 }) });
    await flush(20);
    expect(k.grants).toHaveLength(2);

    // New content: only the new item's cover.
    const c = item("c", { coverBytes: 5 });
    k.set({ manifest: manifest([a, b, c], { contentHash: "h2" }) });
    await flush(20);
    expect(k.grants).toEqual(["a-t", "b-t", "c-t"]);
    expect(Object.values(k.thumbnails())).toEqual(["blob:made-1", "blob:made-2", "blob:made-3"]);

    // A dropped cover's address and a replaced one are released; addresses
    // this keeper did not make are never touched.
    const kept = { ...k.thumbnails() };
    delete kept[thumbnailKey(a)];
    kept[thumbnailKey(b)] = "blob:drawn-elsewhere";
    kept["/data/blobs/c-c-v1-c-p.thumb.jpg"] = "http://127.0.0.1:9/t/c";
    k.set({ thumbnails: kept });
    expect(k.revoked.sort()).toEqual(["blob:made-1", "blob:made-2"]);
    k.set({ thumbnails: {} });
    expect(k.revoked.sort()).toEqual(["blob:made-1", "blob:made-2", "blob:made-3"]);
  });

  it("draw a deck's cover once it is mirrored, at most two at a time and never twice at once for one deck", async () => {
    const k = keeper();
    const decks = ["d1", "d2", "d3"].map((id) => item(id, { kind: "deck" }));
    const catalogue: CatalogManifest = manifest(decks);
    k.set({ manifest: catalogue });
    await flush();
    expect(k.drawings).toEqual([]);

    // Mirrored: a ready record and its stored file.
    k.set({
      local: localWith({ d1: { versionId: "d1-v1" }, d2: { versionId: "d2-v1" }, d3: { versionId: "d3-v1" } }),
      blobs: { d1: blobOf("d1"), d2: blobOf("d2"), d3: blobOf("d3") },
    });
    await flush();
    expect(k.drawings.map((d) => d.url)).toEqual([
      `http://127.0.0.1:9/t${blobOf("d1").handle}`,
      `http://127.0.0.1:9/t${blobOf("d2").handle}`,
    ]);

    // Changes while they draw start nothing more.
    k.set({ blobs: { ...k.stateRef.current.blobs } });
    await flush();
    expect(k.drawings).toHaveLength(2);

    k.drawings[0]!.done.resolve("blob:deck-1");
    await flush();
    expect(k.thumbnails()[thumbnailKey(decks[0]!)]).toBe("blob:deck-1");
    expect(k.drawings).toHaveLength(3);
  });

  it("draw no deck cover while a mirror pass runs, and draw them once it ends", async () => {
    const k = keeper();
    const decks = ["d1", "d2", "d3"].map((id) => item(id, { kind: "deck" }));
    const running = (on: boolean) => ({ sync: { ...k.stateRef.current.sync, running: on } });
    k.set({ manifest: manifest(decks), ...running(true) });
    k.set({
      local: localWith({ d1: { versionId: "d1-v1" }, d2: { versionId: "d2-v1" }, d3: { versionId: "d3-v1" } }),
      blobs: { d1: blobOf("d1"), d2: blobOf("d2"), d3: blobOf("d3") },
    });
    await flush();
    expect(k.drawings).toEqual([]);

    k.set(running(false));
    await flush();
    expect(k.drawings).toHaveLength(2);

    // A drawing that ends while the next pass runs starts no other.
    k.set(running(true));
    k.drawings[0]!.done.resolve("blob:deck-1");
    await flush();
    expect(k.drawings).toHaveLength(2);
    k.set(running(false));
    await flush();
    expect(k.drawings).toHaveLength(3);
  });

  it("try an undrawable deck twice in a run and then leave it alone; without a PDF engine they draw nothing", async () => {
    const k = keeper();
    const deck = item("d", { kind: "deck" });
    k.set({ manifest: manifest([deck]), local: localWith({ d: { versionId: "d-v1" } }), blobs: { d: blobOf("d") } });
    await flush();
    k.drawings[0]!.done.reject(new Error("This deck could not be opened."));
    await flush();
    expect(k.drawings).toHaveLength(2);
    k.drawings[1]!.done.reject(new Error("This deck could not be opened."));
    await flush();
    k.set({ blobs: { ...k.stateRef.current.blobs } });
    await flush();
    expect(k.drawings).toHaveLength(2);
    expect(k.thumbnails()).toEqual({});

    const none = keeper({ render: false });
    none.set({ manifest: manifest([deck]), local: localWith({ d: { versionId: "d-v1" } }), blobs: { d: blobOf("d") } });
    await flush();
    expect(none.thumbnails()).toEqual({});
  });
});
