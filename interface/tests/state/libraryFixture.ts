// A small catalogue for the library's tests: eight items whose order, scores,
// facets and copies on the laptop exercise every tie-break of the grid.
import type { ManifestItem } from "@kelvor/shared";
import { initialState, type AppState } from "../../src/state/appState";
import { item, localWith, manifest } from "./catalogueFixtures";

export interface Tags {
  title: string;
  kind?: ManifestItem["kind"];
  status?: ManifestItem["status"];
  summary?: string;
  sectors?: string[];
  serviceLines?: string[];
  regions?: string[];
  audience?: ManifestItem["tags"]["signals"]["audienceFit"];
  cp?: number | null;
  dc?: number | null;
  runtimeMs?: number;
}

export function tagged(id: string, t: Tags): ManifestItem {
  const base = item(id, { title: t.title, kind: t.kind, status: t.status });
  return {
    ...base,
    summary: t.summary ?? null,
    runtimeMs: t.runtimeMs ?? 0,
    tags: {
      facets: {
        ...base.tags.facets,
        sectors: t.sectors ?? [],
        serviceLines: t.serviceLines ?? [],
        regions: t.regions ?? [],
      },
      signals: {
        ...base.tags.signals,
        crowdPleaser: t.cp ?? null,
        dealCloser: t.dc ?? null,
        audienceFit: t.audience ?? [],
      },
    },
  };
}

// Eight items in catalogue order. Here at their current version: a, d, f;
// here at an older one: c, h; not here: b, e; a draft: g.
export const CATALOGUE = [
  tagged("a", {
    title: "Harbour lobby film",
    sectors: ["real-estate", "sports"],
    serviceLines: ["motion-design"],
    regions: ["uae"],
    audience: ["c-suite"],
    cp: 5,
    dc: 3,
    runtimeMs: 1400,
  }),
  tagged("b", { title: "Arena night reveal", sectors: ["sports"], audience: ["c-suite"], cp: 4, dc: 4, runtimeMs: 1400 }),
  tagged("c", {
    title: "Clinic wayfinding deck",
    kind: "deck",
    sectors: ["healthcare"],
    serviceLines: ["ux-research"],
    dc: 5,
    runtimeMs: 500,
  }),
  tagged("d", {
    title: "Campus tour stills",
    kind: "image",
    sectors: ["education-training", "sports"],
    cp: 2,
    dc: 1,
    runtimeMs: 499,
  }),
  tagged("e", { title: "Arena night reveal", sectors: ["sports"], cp: 4, dc: 4 }),
  tagged("f", {
    title: "Retail pitch deck",
    kind: "deck",
    sectors: ["real-estate"],
    serviceLines: ["website-builds"],
    regions: ["usa"],
    cp: 3,
  }),
  tagged("g", { title: "Draft concept", status: "draft", cp: 5, dc: 5 }),
  tagged("h", { title: "Zoo signage", kind: "image", summary: "Harbour night lights", sectors: ["aquarium"] }),
];

export function library(patch: Partial<AppState> = {}, items: ManifestItem[] = CATALOGUE): AppState {
  return {
    ...initialState(),
    status: "ready",
    manifest: manifest(items),
    local: localWith({
      a: { versionId: "a-v1" },
      d: { versionId: "d-v1" },
      f: { versionId: "f-v1" },
      c: { versionId: "c-v0" },
      h: { versionId: "h-v0" },
    }),
    addedFacets: { sectors: ["hospitality-tech"], serviceLines: [], regions: [] },
    ...patch,
  };
}

