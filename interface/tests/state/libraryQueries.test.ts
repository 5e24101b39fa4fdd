import { describe, expect, it } from "vitest";
import { BUILT_IN_FACETS, type FacetOption, type ManifestItem } from "@kelvor/shared";
import { initialPresenting } from "../../src/state/appState";
import {
  activeFilterChips,
  browseChips,
  createLibraryQueries,
  emptyFilters,
  facetPanelRows,
  relatedItems,
  secondsFor,
  selectBudget,
  selectCurrentItem,
  selectFacetOptions,
  selectFacetValues,
  selectPlannedItems,
  selectRows,
  selectSessionItem,
  selectStaleItemIds,
  type LibraryFilters,
} from "../../src/state/libraryQueries";
import { reducer } from "../../src/state/reducer";
import { localWith } from "./catalogueFixtures";
import { CATALOGUE, library, tagged } from "./libraryFixture";

const filters = (patch: Partial<LibraryFilters> = {}): LibraryFilters => ({ ...emptyFilters(), ...patch });
const ids = (rows: Array<{ item: ManifestItem }>) => rows.map((r) => r.item.itemId);
const optionText = (options: FacetOption[]) => options.map((o) => `${o.value}=${o.count}${o.added ? " added" : ""}`);

describe("the grid's rows", () => {
  it("puts ready before outdated before the rest, then the score sum, then the title, then catalogue order", () => {
    const rows = selectRows(library(), emptyFilters());
    // h (outdated, no scores) above g (a draft scoring 10); b and e tie on everything.
    expect(ids(rows)).toEqual(["a", "d", "f", "c", "h", "g", "b", "e"]);
    expect(rows.map((r) => r.playability)).toEqual([
      "ready",
      "ready",
      "ready",
      "stale",
      "stale",
      "unpublished",
      "absent",
      "absent",
    ]);
  });

  it.each([
    ["title or summary, any case", filters({ q: "  HARBOUR " }), ["a", "h"]],
    ["only spaces", filters({ q: "   " }), ["a", "d", "f", "c", "h", "g", "b", "e"]],
    ["pattern characters as plain text", filters({ q: ".*" }), []],
    ["a client name is never searched", filters({ q: "client" }), []],
    ["the view's kind", filters({ kind: "deck" }), ["f", "c"]],
    ["a sector", filters({ sector: "sports" }), ["a", "d", "b", "e"]],
    ["a service line and a region", filters({ serviceLine: "motion-design", region: "uae" }), ["a"]],
    ["an audience", filters({ audience: "c-suite" }), ["a", "b"]],
    ["a floor counts an unjudged score as 0", filters({ minDealCloser: 1 }), ["a", "d", "c", "g", "b", "e"]],
    ["two floors together", filters({ minCrowdPleaser: 4, minDealCloser: 4 }), ["g", "b", "e"]],
  ])("filters by %s", (_what, f, expected) => {
    const state = library();
    state.manifest!.items[0] = { ...state.manifest!.items[0]!, clientName: "Client Co" };
    expect(ids(selectRows(state, f))).toEqual(expected);
  });

  it("names the filters in force in a fixed order, leaving out a search of spaces", () => {
    expect(
      activeFilterChips(
        filters({
          q: " glass ",
          kind: "video",
          sector: "real-estate",
          serviceLine: "ux-research",
          region: "uae",
          audience: "c-suite",
          minCrowdPleaser: 3,
          minDealCloser: 5,
        }),
      ),
    ).toEqual([
      { key: "q", label: "\u201cglass\u201d" },
      { key: "sector", label: "Real Estate" },
      { key: "serviceLine", label: "UX Research" },
      { key: "region", label: "UAE" },
      { key: "audience", label: "C Suite in the room" },
      { key: "minCrowdPleaser", label: "Crowd pleaser 3+" },
      { key: "minDealCloser", label: "Deal closer 5+" },
    ]);
    expect(activeFilterChips(filters({ q: "   ", kind: "deck" }))).toEqual([]);
  });

  it("answers empty lists, no item and no seconds without a catalogue", () => {
    const state = { ...library(), manifest: null, planned: ["a"], selectedItemId: "a" };
    expect(selectRows(state, emptyFilters())).toEqual([]);
    expect(browseChips(state, "all", emptyFilters())).toEqual([]);
    expect(relatedItems(state, "a")).toEqual([]);
    expect(selectPlannedItems(state)).toEqual([]);
    expect(selectStaleItemIds(state)).toEqual([]);
    expect(selectCurrentItem(state)).toBeNull();
    expect(secondsFor(state, ["a"])).toBe(0);
  });
});

describe("seconds and the budget", () => {
  it.each([
    [["a", "b"], 2], // 1400 + 1400 ms: 1 + 1, not 2.8 rounded
    [["c"], 1], // 500 ms rounds up
    [["d"], 0], // 499 ms rounds down
    [["a", "a"], 2], // an id twice counts twice
    [["a", "gone"], 1], // an id without an item adds nothing
  ])("secondsFor %j is %i", (itemIds, seconds) => {
    expect(secondsFor(library(), itemIds)).toBe(seconds);
  });

  it("is not over at exactly the planned time, and is one second after", () => {
    const presenting = { ...initialPresenting(), active: true, queue: ["a", "b"] };
    expect(selectBudget(library({ presenting: { ...presenting, elapsedMs: 2000 } }))).toEqual({
      plannedSeconds: 2,
      elapsedSeconds: 2,
      remainingSeconds: 0,
      overBudget: false,
    });
    expect(selectBudget(library({ presenting: { ...presenting, elapsedMs: 3000 } }))).toEqual({
      plannedSeconds: 2,
      elapsedSeconds: 3,
      remainingSeconds: -1,
      overBudget: true,
    });
  });

  it("resolves the run of show against the catalogue, keeping ids that left it planned", () => {
    const state = library({ planned: ["a", "gone", "b"] });
    expect(selectPlannedItems(state).map((i) => i.itemId)).toEqual(["a", "b"]);
    expect(state.planned).toEqual(["a", "gone", "b"]);
  });

  it("takes the item on stage while presenting, else the selection", () => {
    const presenting = { ...initialPresenting(), active: true, queue: ["b", "c"], index: 1 };
    expect(selectCurrentItem(library({ presenting, selectedItemId: "a" }))?.itemId).toBe("c");
    expect(selectCurrentItem(library({ presenting: { ...presenting, index: 5 }, selectedItemId: "a" }))?.itemId).toBe("a");
    expect(selectCurrentItem(library({ presenting: { ...presenting, queue: ["gone"], index: 0 }, selectedItemId: "a" }))).toBeNull();
    expect(selectCurrentItem(library({ selectedItemId: "gone" }))).toBeNull();
  });

  it("keeps a session's items named, timed and reachable after the catalogue loses them, until the session ends", () => {
    let state = library({ presenting: { ...initialPresenting(), elapsedMs: 2000 } });
    state = reducer(state, { type: "present-start", queue: ["a", "b", "c"], index: 0, stageUrl: "u", nowMs: 0 });
    const before = selectBudget(state);
    // The studio destroys a and retitles b; the sync brings the catalogue without a.
    const rest = state.manifest!.items.filter((i) => i.itemId !== "a").map((i) =>
      i.itemId === "b" ? { ...i, title: "Arena night, recut" } : i,
    );
    state = reducer(state, { type: "manifest", manifest: { ...state.manifest!, items: rest } });
    expect(selectCurrentItem(state)?.title).toBe("Harbour lobby film");
    expect(selectSessionItem(state, "a")?.runtimeMs).toBe(1400);
    expect(selectSessionItem(state, "b")?.title).toBe("Arena night, recut");
    expect(selectBudget(state)).toEqual(before);
    // A second sync without it keeps it all the same.
    state = reducer(state, { type: "manifest", manifest: { ...state.manifest!, revision: 99 } });
    expect(selectSessionItem(state, "a")?.title).toBe("Harbour lobby film");

    state = reducer(state, { type: "present-stop" });
    expect(state.presenting.items).toEqual({});
    expect(selectSessionItem(state, "a")).toBeNull();
    expect(selectSessionItem(state, "b")?.title).toBe("Arena night, recut");
    // Outside a session a catalogue keeps nothing for one.
    state = reducer(state, { type: "manifest", manifest: state.manifest! });
    expect(state.presenting.items).toEqual({});
  });

  it("lists outdated items by id in code-unit order", () => {
    expect(selectStaleItemIds(library())).toEqual(["c", "h"]);
  });
});

describe("the browse chips", () => {
  it("in the deck view, keeps a sector no deck carries as an active chip at 0 after the others", () => {
    const f = filters({ q: "x", sector: "sports" });
    expect(browseChips(library(), "deck", f)).toEqual([
      { id: "all", label: "All", count: 2, active: false, next: filters({ q: "x" }) },
      { id: "sector:healthcare", label: "Healthcare", count: 1, active: false, next: { ...f, sector: "healthcare" } },
      { id: "sector:real-estate", label: "Real Estate", count: 1, active: false, next: { ...f, sector: "real-estate" } },
      { id: "sector:sports", label: "Sports", count: 0, active: true, next: { ...f, sector: null } },
      // No deck pleases a crowd at 4 or more, so that chip is left out.
      { id: "score:dealCloser", label: "Deal closer 4+", count: 1, active: false, next: { ...f, minDealCloser: 4 } },
    ]);
  });

  it("shows a crowd-pleaser floor of 3 as the active 4+ chip, counting 4s and 5s, and clears it on a click", () => {
    const f = filters({ minCrowdPleaser: 3 });
    const chips = browseChips(library(), "all", f);
    expect(chips.map((c) => [c.id, c.count, c.active])).toEqual([
      ["all", 8, false],
      ["sector:sports", 4, false],
      ["sector:real-estate", 2, false],
      ["sector:aquarium", 1, false],
      ["sector:education-training", 1, false],
      ["sector:healthcare", 1, false],
      ["score:crowdPleaser", 4, true],
      ["score:dealCloser", 4, false],
    ]);
    const crowd = chips.find((c) => c.id === "score:crowdPleaser")!;
    expect(crowd.label).toBe("Crowd pleaser 4+");
    expect(crowd.next).toEqual(filters());
  });

  it("keeps All active under a service line, region or audience, and clears them but the search", () => {
    const f = filters({ q: "arena", serviceLine: "ux-research", region: "uae", audience: "technical" });
    const all = browseChips(library(), "video", f)[0]!;
    expect(all).toEqual({ id: "all", label: "All", count: 4, active: true, next: filters({ q: "arena" }) });
  });
});

describe("facet options and values", () => {
  it("counts each facet in the view with its own choice lifted", () => {
    const state = library();
    const f = filters({ sector: "sports" });
    const options = (facet: "sectors" | "serviceLines") =>
      optionText(selectFacetOptions(state, facet, facetPanelRows(state, "all", f, facet)));
    // Sector: every sector of the view, whatever sector is chosen.
    expect(options("sectors")).toEqual([
      "sports=4",
      "real-estate=2",
      "aquarium=1",
      "education-training=1",
      "healthcare=1",
      "defence=0",
      "digital-transformation=0",
      "entertainment=0",
      "events-activations=0",
      "hospitality-tech=0 added",
      "marketing-ad-creative=0",
      "other=0",
      "tourism-hospitality=0",
      "web3=0",
    ]);
    // Service line: only within sports.
    expect(options("serviceLines")).toEqual([
      "motion-design=1",
      "data-dashboards=0",
      "exhibit-fitout=0",
      "loyalty-programs=0",
      "online-communities=0",
      "payments-integration=0",
      "photo-production=0",
      "ux-research=0",
      "website-builds=0",
    ]);
  });

  it("offers every shipped value at 0 in locale order for a facet nothing carries", () => {
    const state = library({}, [tagged("x", { title: "Bare" })]);
    expect(optionText(selectFacetOptions(state, "regions"))).toEqual([
      "apac=0",
      "europe=0",
      "gcc-other=0",
      "global=0",
      "saudi-arabia=0",
      "uae=0",
      "usa=0",
    ]);
  });

  it("lists the values to tag with: shipped, then added, then the rest in use in code-unit order", () => {
    expect(selectFacetValues(library(), "sectors", ["zz-draft-only", "aquarium", "Zeta"])).toEqual([
      ...BUILT_IN_FACETS.sectors,
      "hospitality-tech",
      "Zeta",
      "aquarium",
      "zz-draft-only",
    ]);
  });
});

describe("related items", () => {
  it("ranks by affinity, then title, then catalogue order, with no minimum", () => {
    // b shares a sector, the audience and the kind (5); d, e and f score 4 each and go by title.
    expect(ids(relatedItems(library(), "a"))).toEqual(["b", "e", "d", "f", "g", "c", "h"]);
    expect(ids(relatedItems(library(), "a", 3))).toEqual(["b", "e", "d"]);
  });

  it("answers the other item of two whatever its score, and nothing for a lone item", () => {
    const two = [tagged("p", { title: "P", kind: "deck" }), tagged("q", { title: "Q", status: "draft" })];
    expect(ids(relatedItems(library({}, two), "p"))).toEqual(["q"]);
    expect(relatedItems(library({}, two.slice(0, 1)), "p")).toEqual([]);
    expect(relatedItems(library(), "gone")).toEqual([]);
  });
});

describe("the screen's remembered queries", () => {
  it("answer the same lists after a progress event, and new ones after the library record changes", () => {
    const q = createLibraryQueries();
    const f = filters({ sector: "sports" });
    let state = library({
      downloads: { "b:b-v1": { key: "b:b-v1", itemId: "b", title: "B", phase: "downloading", bytesDone: 0, totalBytes: 10 } },
    });
    const rows = q.rows(state, "all", f);
    const chips = q.chips(state, "all", f);
    const sectors = q.facetOptions.sectors(state, "all", f);

    state = reducer(state, { type: "download-progress", key: "b:b-v1", phase: "downloading", bytesDone: 5, totalBytes: 10 });
    state = reducer(state, { type: "notice", notice: "hello" });
    expect(q.rows(state, "all", f)).toBe(rows);
    expect(q.chips(state, "all", f)).toBe(chips);
    expect(q.facetOptions.sectors(state, "all", f)).toBe(sectors);

    state = reducer(state, { type: "local", local: localWith({ b: { versionId: "b-v1" } }) });
    const after = q.rows(state, "all", f);
    expect(after).not.toBe(rows);
    expect(ids(after)).toEqual(["b", "e", "a", "d"]);
    expect(q.rows(state, "all", { ...f })).not.toBe(after);
  });
});
