import { describe, expect, it } from "vitest";
import type { StudioItemDetail } from "../../../src/features/studio/api";
import { afterSave, applyRead, changedFields, draftOf, refused, type Draft, type Read } from "../../../src/features/studio/editBase";

const BASE = {
  id: "i1",
  title: "Harbour film",
  kind: "video",
  summary: null,
  clientName: null,
  status: "draft",
  tags: {
    facets: { sectors: ["sports"], serviceLines: [], regions: ["uae"], years: [2024] },
    signals: { crowdPleaser: 4, dealCloser: null, wowFactor: 5, showWhen: null, avoidWhen: null },
  },
  currentVersion: { id: "v1", versionNo: 1, changelog: "First cut", isCurrent: true, publishedAt: null, artifacts: [] },
  updatedAt: "2026-01-01T00:00:00.000Z",
  coverUrl: "http://127.0.0.1:1/media/thumb1?exp=1&kid=k&sig=a",
  playableArtifacts: 0,
  converting: true,
} as unknown as StudioItemDetail;

type Change = (i: StudioItemDetail) => StudioItemDetail;
const summary = (v: string | null): Change => (i) => ({ ...i, summary: v });
const title = (v: string): Change => (i) => ({ ...i, title: v });
const facet = (key: string, v: string[]): Change => (i) => ({
  ...i,
  tags: { ...i.tags, facets: { ...i.tags.facets, [key]: v } },
});
const signal = (key: string, v: unknown): Change => (i) => ({
  ...i,
  tags: { ...i.tags, signals: { ...i.tags.signals, [key]: v } },
});
const converted: Change = (i) => ({ ...i, kind: "deck", converting: false, playableArtifacts: 1 });
const apply = (item: StudioItemDetail, changes: Change[]) => changes.reduce((out, c) => c(out), structuredClone(item));

const first: Read = { item: BASE, etag: '"t1"' };
const edited = (changes: Change[]): Draft => ({ ...draftOf(first), item: apply(BASE, changes) });
const theirRead = (changes: Change[], etag = '"t2"'): Read => ({ item: apply(BASE, changes), etag });

describe("a read that keeps the edits", () => {
  it.each([
    {
      case: "a field edited here that they changed otherwise",
      here: [summary("Mine")],
      there: [summary("Theirs")],
      clash: ["Summary"],
      shown: { summary: "Mine" },
    },
    {
      case: "a field they changed that was not edited here",
      here: [summary("Mine")],
      there: [title("Harbour film, final")],
      clash: null,
      shown: { summary: "Mine", title: "Harbour film, final" },
    },
    {
      case: "both set the same value",
      here: [summary("Same")],
      there: [summary("Same")],
      clash: null,
      shown: { summary: "Same" },
    },
    {
      case: "a list edited here that they changed too",
      here: [facet("regions", [])],
      there: [facet("regions", ["uae", "ksa"])],
      clash: ["Region"],
      shown: { regions: [] },
    },
    {
      case: "one score edited here, the other one there",
      here: [signal("crowdPleaser", 2)],
      there: [signal("dealCloser", 5)],
      clash: null,
      shown: { crowdPleaser: 2, dealCloser: 5 },
    },
    {
      case: "a score and a cue edited on both sides",
      here: [signal("dealCloser", 3), signal("showWhen", "Mine"), title("Kept")],
      there: [signal("dealCloser", 1), signal("showWhen", "Theirs")],
      clash: ["Deal closer", "Show it when"],
      shown: { dealCloser: 3, showWhen: "Mine", title: "Kept" },
    },
    {
      case: "nothing edited here",
      here: [],
      there: [summary("Theirs"), facet("sectors", ["real-estate"]), signal("crowdPleaser", null)],
      clash: null,
      shown: { summary: "Theirs", sectors: ["real-estate"], crowdPleaser: null },
    },
    {
      case: "the file converted and the kind settled under an edit",
      here: [summary("Mine")],
      there: [converted],
      clash: null,
      shown: { summary: "Mine", kind: "deck", converting: false },
    },
  ])("$case", ({ here, there, clash, shown }) => {
    const { draft } = applyRead(edited(here), theirRead(there), "keepEdits");
    expect(draft.clash).toEqual(clash);
    const on = draft.item;
    const values = {
      title: on.title,
      summary: on.summary,
      kind: on.kind,
      converting: on.converting,
      ...on.tags.facets,
      ...on.tags.signals,
    } as Record<string, unknown>;
    for (const [key, value] of Object.entries(shown)) expect([key, values[key]]).toEqual([key, value]);
    // A read with a clash keeps the base's tag, so a save could never go out over their change;
    // one without takes the new read as the base.
    expect(draft.base.etag).toBe(clash ? '"t1"' : '"t2"');
  });

  it("never lets a later read take a clash away: it waits, named, for their changes to be loaded", () => {
    // Here: the summary. There: the summary, then the title as well, read every few seconds.
    let { draft } = applyRead(edited([summary("Mine")]), theirRead([summary("Theirs")]), "keepEdits");
    ({ draft } = applyRead(draft, theirRead([summary("Theirs"), title("Final")], '"t3"'), "keepEdits"));
    ({ draft } = applyRead(draft, theirRead([summary("Theirs"), title("Final")], '"t3"'), "keepEdits"));
    expect(draft.clash).toEqual(["Summary"]);
    expect([draft.item.title, draft.item.summary, draft.base.etag]).toEqual(["Final", "Mine", '"t1"']);
    // The title came in silently, so it is no edit of this administrator's.
    expect(changedFields(draft)).toEqual({ summary: "Mine" });

    const loaded = applyRead(draft, theirRead([summary("Theirs"), title("Final")], '"t3"'), "loadTheirs");
    expect(loaded.bothChanged).toEqual(["Summary"]);
    expect(loaded.draft.clash).toBeNull();
    expect(loaded.draft.base.etag).toBe('"t3"');
    expect(changedFields(loaded.draft)).toEqual({ summary: "Mine" });
  });

  it("after a refused save, a read still measures from the base and names what both changed", () => {
    const before = refused(edited([summary("Mine")]));
    expect(before.clash).toEqual([]);
    const { draft } = applyRead(before, theirRead([summary("Theirs")]), "keepEdits");
    expect(draft.clash).toEqual(["Summary"]);
    expect(applyRead(draft, theirRead([summary("Theirs")]), "loadTheirs").bothChanged).toEqual(["Summary"]);
  });

  it("a refused save whose read finds no clash keeps the banner until their changes are loaded", () => {
    const { draft } = applyRead(refused(edited([summary("Mine")])), theirRead([title("Final")]), "keepEdits");
    expect(draft.clash).toEqual([]);
    expect(draft.base.etag).toBe('"t2"');
    const loaded = applyRead(draft, theirRead([title("Final")]), "loadTheirs");
    expect([loaded.bothChanged, loaded.draft.clash]).toEqual([[], null]);
  });

  it("loading their changes merges a list both changed and names only the single fields", () => {
    const mine = edited([facet("sectors", ["sports", "events"]), signal("dealCloser", 3)]);
    const theirs = theirRead([facet("sectors", ["real-estate"]), signal("dealCloser", 5)]);
    const { draft, bothChanged } = applyRead(mine, theirs, "loadTheirs");
    expect(bothChanged).toEqual(["Deal closer"]);
    expect(draft.item.tags.facets.sectors).toEqual(["real-estate", "events"]);
    expect(draft.item.tags.signals.dealCloser).toBe(3);
  });

  it("a read that replaces takes every field, and forgets a clash", () => {
    const clashed = applyRead(edited([summary("Mine")]), theirRead([summary("Theirs")]), "keepEdits").draft;
    const { draft } = applyRead(clashed, theirRead([summary("Theirs")], '"t4"'), "replace");
    expect([draft.item.summary, draft.clash, draft.base.etag]).toEqual(["Theirs", null, '"t4"']);
  });
});

describe("the read after a save", () => {
  // Sent: the summary; the server stored it and a trimmed title.
  const sent = edited([summary("Sent"), title("Harbour film ")]);
  const saved: Read = { item: apply(BASE, [summary("Sent"), title("Harbour film")]), etag: '"t3"' };
  it.each([
    { case: "nothing typed while it ran", meanwhile: [], shown: { summary: "Sent", title: "Harbour film" }, edited: false },
    {
      case: "the summary typed on while it ran",
      meanwhile: [summary("Sent, and more")],
      shown: { summary: "Sent, and more", title: "Harbour film" },
      edited: true,
    },
    {
      case: "the title typed while it ran",
      meanwhile: [title("Harbour film, final")],
      shown: { summary: "Sent", title: "Harbour film, final" },
      edited: true,
    },
    {
      case: "a score and a facet changed while it ran",
      meanwhile: [signal("dealCloser", 2), facet("regions", ["uae", "ksa"])],
      shown: { summary: "Sent" },
      edited: true,
    },
    {
      case: "a field typed and typed back while it ran",
      meanwhile: [summary("Sentx"), summary("Sent")],
      shown: { summary: "Sent" },
      edited: false,
    },
  ])("$case", ({ meanwhile, shown, edited: more }) => {
    const now: Draft = { ...sent, item: apply(sent.item, meanwhile) };
    const { draft, edited: left } = afterSave(sent, now, saved);
    expect(draft.item).toMatchObject(shown);
    expect(draft.item.tags).toEqual(now.item.tags);
    expect(draft.base).toBe(saved);
    expect(draft.clash).toBeNull();
    expect(left).toBe(more);
    // What is left to save is exactly what was typed meanwhile.
    expect(Object.keys(changedFields(draft)).length > 0).toBe(more);
  });
});

describe("the cover's address", () => {
  const withCover = (coverUrl: string | null): Change => (i) => ({ ...i, coverUrl });
  it.each([
    { case: "the same file signed again", fresh: "http://127.0.0.1:1/media/thumb1?exp=2&kid=k&sig=b", shown: BASE.coverUrl },
    { case: "another file", fresh: "http://127.0.0.1:1/media/thumb2?exp=2&kid=k&sig=c", shown: "http://127.0.0.1:1/media/thumb2?exp=2&kid=k&sig=c" },
    { case: "no cover any more", fresh: null, shown: null },
  ])("is kept only while the file is the same: $case", ({ fresh, shown }) => {
    for (const use of ["keepEdits", "replace", "loadTheirs"] as const) {
      const { draft } = applyRead(edited([]), theirRead([withCover(fresh)]), use);
      expect([use, draft.item.coverUrl]).toEqual([use, shown]);
    }
  });
});
