import { describe, expect, it } from "vitest";
import {
  AUDIENCE_FITS,
  BUDGET_BANDS,
  BUILT_IN_FACETS,
  CLIENT_TYPES,
  DELIVERY_TYPES,
  FACET_LABELS,
  OBJECTIONS,
  PROJECT_SCALES,
  PROJECT_STAGES,
  REGIONS,
  SECTORS,
  SERVICE_LINES,
  SIGNAL_FIELDS,
  emptyAddedFacets,
  facetOptions,
  facetVocabulary,
  humanize,
  isFacetOptionPickable,
  isFacetValue,
} from "../src/vocabularies";

describe("vocabularies", () => {
  it("hold their values in the fixed order, each a facet-value slug", () => {
    const lists = {
      SECTORS, SERVICE_LINES, REGIONS, DELIVERY_TYPES, PROJECT_SCALES,
      CLIENT_TYPES, AUDIENCE_FITS, BUDGET_BANDS, OBJECTIONS, PROJECT_STAGES,
    };
    expect(Object.fromEntries(Object.entries(lists).map(([k, v]) => [k, v.length]))).toEqual({
      SECTORS: 12, SERVICE_LINES: 9, REGIONS: 7, DELIVERY_TYPES: 9, PROJECT_SCALES: 6,
      CLIENT_TYPES: 8, AUDIENCE_FITS: 5, BUDGET_BANDS: 5, OBJECTIONS: 8, PROJECT_STAGES: 5,
    });
    for (const list of Object.values(lists)) {
      for (const value of list) expect(isFacetValue(value), value).toBe(true);
      expect(new Set(list).size).toBe(list.length);
    }
    expect([SECTORS[0], SECTORS[7], SECTORS[11]]).toEqual(["real-estate", "web3", "other"]);
    expect(REGIONS).toEqual(["saudi-arabia", "uae", "gcc-other", "usa", "europe", "apac", "global"]);
    expect(BUDGET_BANDS).toEqual(["under-50k", "50k-150k", "150k-500k", "500k-1m", "1m-plus"]);
    expect(PROJECT_STAGES).toEqual(["pre-launch", "construction", "pre-sales", "post-handover", "operating"]);
  });

  it("describe the signal fields in order, with their vocabularies", () => {
    expect(SIGNAL_FIELDS.map((f) => [f.key, f.kind, f.usedInMatching])).toEqual([
      ["crowdPleaser", "score", true],
      ["dealCloser", "score", true],
      ["wowFactor", "score", true],
      ["technicalDepth", "score", true],
      ["audienceFit", "multi", true],
      ["answersObjection", "multi", true],
      ["budgetBand", "multi", true],
      ["showWhen", "text", false],
      ["avoidWhen", "text", false],
    ]);
    const byKey = Object.fromEntries(SIGNAL_FIELDS.map((f) => [f.key, f]));
    expect(byKey.crowdPleaser).toMatchObject({
      label: "Crowd pleaser",
      scale: 5,
      help: "How reliably this lands with a general room. 5 = never fails.",
    });
    expect(byKey.answersObjection.options).toBe(OBJECTIONS);
    expect(byKey.avoidWhen).toMatchObject({ label: "Avoid when", help: "One line, shown in the cockpit. When this backfires." });
    expect(SIGNAL_FIELDS.filter((f) => f.kind !== "score").every((f) => f.scale === undefined)).toBe(true);
  });

  it("name the extendable facets", () => {
    expect(FACET_LABELS).toEqual({ sectors: "Sector", serviceLines: "Service line", regions: "Region" });
    expect(BUILT_IN_FACETS.serviceLines).toBe(SERVICE_LINES);
    expect(emptyAddedFacets()).toEqual({ sectors: [], serviceLines: [], regions: [] });
    // Each call gives fresh lists, so one workspace's additions never leak into another's.
    const a = emptyAddedFacets();
    a.sectors.push("x");
    expect(emptyAddedFacets().sectors).toEqual([]);
  });
});

describe("humanize", () => {
  it.each([
    ["uae", "UAE"],
    ["gcc-other", "GCC Other"],
    ["apac", "Apac"],
    ["web3", "Web3"],
    ["c-suite", "C Suite"],
    ["end-user", "END User"],
    ["pre-launch", "PRE Launch"],
    ["in-house-capability", "IN House Capability"],
    ["marketing-ad-creative", "Marketing AD Creative"],
    ["50k-150k", "50K 150k"],
    ["500k-1m", "500k 1M"],
    ["1m-plus", "1M Plus"],
    ["ux-research", "UX Research"],
    ["video", "Video"],
    ["", ""],
    ["a--b", "A  B"],
    ["hospitality-techNology", "Hospitality TechNology"],
  ])("%j gives %j", (slug, words) => {
    expect(humanize(slug)).toBe(words);
  });
});

describe("facet values on offer", () => {
  it("list built-in, then added, then carried values, each once, without empty strings", () => {
    const values = facetVocabulary({
      facet: "regions",
      added: ["uae", "", "levant"],
      used: ["levant", "north-africa"],
    });
    expect(values).toEqual([...REGIONS, "levant", "north-africa"]);
  });

  it("keep a carried value that is in neither list, so it can still be seen and removed", () => {
    expect(facetVocabulary({ facet: "sectors", used: new Set(["retired-sector"]) }).at(-1)).toBe("retired-sector");
    expect(facetVocabulary({ facet: "serviceLines" })).toEqual([...SERVICE_LINES]);
  });

  it("count each value and flag the workspace's own, a built-in one it also added included", () => {
    const options = facetOptions({
      facet: "regions",
      added: ["uae", "levant"],
      counts: new Map([["north-africa", 2], ["uae", 5]]),
    });
    expect(options.find((o) => o.value === "uae")).toEqual({ value: "uae", count: 5, added: true });
    expect(options.find((o) => o.value === "usa")).toEqual({ value: "usa", count: 0, added: false });
    expect(options.slice(-2)).toEqual([
      { value: "levant", count: 0, added: true },
      { value: "north-africa", count: 2, added: false },
    ]);
    // A plain record of counts reads the same as a map.
    expect(facetOptions({ facet: "regions", counts: { "north-africa": 2 } }).at(-1)).toEqual({
      value: "north-africa",
      count: 2,
      added: false,
    });
  });

  it("let a value with nothing behind it be picked only while it is the filter in force", () => {
    const empty = { value: "levant", count: 0, added: true };
    const carried = { value: "uae", count: 3, added: false };
    expect([
      isFacetOptionPickable(empty, false),
      isFacetOptionPickable(empty, true),
      isFacetOptionPickable(carried, false),
      isFacetOptionPickable(carried, true),
    ]).toEqual([false, true, true, true]);
  });
});
