// The library's read side: the rep's filters, the grid's rows and their
// order, facet counts and values, the browse chips, related items, the run of
// show against the catalogue, the item on stage and the time budget. The
// numbers a rep sees while planning and while presenting come from these same
// functions, so they always agree.
//
// Two orders of text: `byLocale` (what a rep reads) and plain code-unit order
// (ids and values in use). Every sort here is stable; ties are broken as the
// comments say.
import {
  facetOptions,
  facetVocabulary,
  humanize,
  resolvePlayability,
  type AudienceFit,
  type FacetKey,
  type FacetOption,
  type ItemKind,
  type ManifestItem,
  type Playability,
} from "@kelvor/shared";
import type { AppState } from "./appState";

/** What the rep has narrowed the library by. Held by the library screen, never persisted. */
export interface LibraryFilters {
  /** As typed; trimmed only when used. */
  q: string;
  /** Set only through the rail's view (`viewFilters`). */
  kind: ItemKind | null;
  sector: string | null;
  serviceLine: string | null;
  region: string | null;
  audience: AudienceFit | null;
  minCrowdPleaser: number | null;
  minDealCloser: number | null;
}

export interface LibraryRow {
  item: ManifestItem;
  playability: Playability;
}

export type FilterChipKey =
  | "q"
  | "sector"
  | "serviceLine"
  | "region"
  | "audience"
  | "minCrowdPleaser"
  | "minDealCloser";

/** One filter in force, as the empty state names it. */
export interface FilterChip {
  key: FilterChipKey;
  label: string;
}

export type LibraryView = "all" | "video" | "image" | "deck" | "plan";
export const LIBRARY_VIEWS: readonly LibraryView[] = ["all", "video", "image", "deck", "plan"];

/** One chip of the browse row, carrying the whole filter record its click applies. */
export interface BrowseChip {
  id: string;
  label: string;
  count: number;
  active: boolean;
  next: LibraryFilters;
}

/** The floor a score chip applies and counts against. */
export const SCORE_CHIP_FLOOR = 4;

/** The presenting time budget, in whole seconds. */
export interface BudgetStatus {
  plannedSeconds: number;
  elapsedSeconds: number;
  /** Negative when over. */
  remainingSeconds: number;
  overBudget: boolean;
}

/** The user's locale collation, shared by every sort a rep reads. */
const collator = new Intl.Collator();
export const byLocale = (a: string, b: string): number => collator.compare(a, b);

const byCodeUnits = (a: string, b: string): number => (a < b ? -1 : a > b ? 1 : 0);

export function emptyFilters(): LibraryFilters {
  return {
    q: "",
    kind: null,
    sector: null,
    serviceLine: null,
    region: null,
    audience: null,
    minCrowdPleaser: null,
    minDealCloser: null,
  };
}

/** The filters in force, in a fixed order, each with the words the empty state shows. */
export function activeFilterChips(filters: LibraryFilters): FilterChip[] {
  const chips: FilterChip[] = [];
  const q = filters.q.trim();
  if (q !== "") chips.push({ key: "q", label: `\u201c${q}\u201d` });
  if (filters.sector) chips.push({ key: "sector", label: humanize(filters.sector) });
  if (filters.serviceLine) chips.push({ key: "serviceLine", label: humanize(filters.serviceLine) });
  if (filters.region) chips.push({ key: "region", label: humanize(filters.region) });
  if (filters.audience) chips.push({ key: "audience", label: `${humanize(filters.audience)} in the room` });
  if (filters.minCrowdPleaser !== null) {
    chips.push({ key: "minCrowdPleaser", label: `Crowd pleaser ${filters.minCrowdPleaser}+` });
  }
  if (filters.minDealCloser !== null) {
    chips.push({ key: "minDealCloser", label: `Deal closer ${filters.minDealCloser}+` });
  }
  return chips;
}

const FACET_FIELD: Readonly<Record<FacetKey, "sectors" | "serviceLines" | "regions">> = {
  sectors: "sectors",
  serviceLines: "serviceLines",
  regions: "regions",
};

const scoreOf = (value: number | null | undefined): number => value ?? 0;

// What a search looks through, lower-cased once per item object: a keystroke
// over a large catalogue should not lower-case every title again.
const haystacks = new WeakMap<ManifestItem, string>();
function haystackOf(item: ManifestItem): string {
  let text = haystacks.get(item);
  if (text === undefined) {
    text = `${item.title} ${item.summary ?? ""}`.toLowerCase();
    haystacks.set(item, text);
  }
  return text;
}

/**
 * Each title's place in locale order, worked out once per catalogue, so a
 * sort of thousands of rows compares numbers instead of collating the same
 * titles again at every keystroke. Titles the collation finds equal share a
 * place.
 */
const titleOrders = new WeakMap<readonly ManifestItem[], Map<string, number>>();
function titleOrder(items: readonly ManifestItem[]): Map<string, number> {
  let order = titleOrders.get(items);
  // A list changed in place (never in the application) is ordered afresh.
  if (order && items.some((i) => !order!.has(i.title))) order = undefined;
  if (!order) {
    const titles = [...new Set(items.map((i) => i.title))].sort(byLocale);
    order = new Map();
    let place = 0;
    titles.forEach((title, i) => {
      if (i > 0 && byLocale(titles[i - 1]!, title) !== 0) place = i;
      order!.set(title, place);
    });
    titleOrders.set(items, order);
  }
  return order;
}

// One row object per item and playability, so a view that is handed the same
// row again can tell that nothing about it changed.
const rowObjects = new WeakMap<ManifestItem, LibraryRow>();
function rowOf(item: ManifestItem, playability: Playability): LibraryRow {
  const held = rowObjects.get(item);
  if (held && held.playability === playability) return held;
  const row = { item, playability };
  rowObjects.set(item, row);
  return row;
}

function readinessRank(p: Playability): number {
  return p === "ready" ? 0 : p === "stale" ? 1 : 2;
}

function passes(item: ManifestItem, filters: LibraryFilters, needle: string): boolean {
  if (filters.kind && item.kind !== filters.kind) return false;
  const { facets, signals } = item.tags;
  if (filters.sector && !facets.sectors.includes(filters.sector)) return false;
  if (filters.serviceLine && !facets.serviceLines.includes(filters.serviceLine)) return false;
  if (filters.region && !facets.regions.includes(filters.region)) return false;
  if (filters.audience && !signals.audienceFit.includes(filters.audience)) return false;
  if (filters.minCrowdPleaser !== null && scoreOf(signals.crowdPleaser) < filters.minCrowdPleaser) return false;
  if (filters.minDealCloser !== null && scoreOf(signals.dealCloser) < filters.minDealCloser) return false;
  // A plain substring test: the rep's text is never read as a pattern.
  if (needle !== "" && !haystackOf(item).includes(needle)) return false;
  return true;
}

/**
 * The grid's rows: every filter that is set must pass. Ready first, then
 * outdated, then the rest; then the two scores summed, higher first; then the
 * title in locale order; then the catalogue's own order.
 */
export function selectRows(state: AppState, filters: LibraryFilters): LibraryRow[] {
  const manifest = state.manifest;
  if (!manifest) return [];
  const needle = filters.q.trim().toLowerCase();
  const titles = titleOrder(manifest.items);
  const kept: Array<{ row: LibraryRow; rank: number; score: number; title: number; index: number }> = [];
  manifest.items.forEach((item, index) => {
    if (!passes(item, filters, needle)) return;
    const playability = resolvePlayability(item, state.local);
    const { crowdPleaser, dealCloser } = item.tags.signals;
    kept.push({
      row: rowOf(item, playability),
      rank: readinessRank(playability),
      score: scoreOf(crowdPleaser) + scoreOf(dealCloser),
      title: titles.get(item.title)!,
      index,
    });
  });
  kept.sort((a, b) => a.rank - b.rank || b.score - a.score || a.title - b.title || a.index - b.index);
  return kept.map((k) => k.row);
}

/** How many rows carry each value of a facet, in the order values are first met; a value twice in one item counts twice. */
export function facetCounts(rows: readonly LibraryRow[], facet: FacetKey): Map<string, number> {
  const counts = new Map<string, number>();
  const field = FACET_FIELD[facet];
  for (const row of rows) {
    for (const value of row.item.tags.facets[field]) counts.set(value, (counts.get(value) ?? 0) + 1);
  }
  return counts;
}

/** Facet counts over every catalogue item, whatever its playability. */
export function catalogueFacetCounts(state: AppState, facet: FacetKey): Map<string, number> {
  return facetCounts(selectRows(state, emptyFilters()), facet);
}

/**
 * A facet's options with counts over `rows` (every catalogue row when not
 * given): shipped, added and carried values, each once, by count (higher
 * first), equal counts by value in locale order.
 */
export function selectFacetOptions(state: AppState, facet: FacetKey, rows?: readonly LibraryRow[]): FacetOption[] {
  const counted = rows ?? selectRows(state, emptyFilters());
  const options = facetOptions({
    facet,
    added: state.addedFacets[facet],
    counts: facetCounts(counted, facet),
  });
  return options.sort((a, b) => b.count - a.count || byLocale(a.value, b.value));
}

/**
 * The values a facet can be tagged with or chosen from: shipped values in
 * vocabulary order, then the workspace's, then every other value in use
 * (including `alsoInUse`) in code-unit order.
 */
export function selectFacetValues(state: AppState, facet: FacetKey, alsoInUse: readonly string[] = []): string[] {
  const inUse = new Set<string>(catalogueFacetCounts(state, facet).keys());
  for (const value of alsoInUse) inUse.add(value);
  return facetVocabulary({
    facet,
    added: state.addedFacets[facet],
    used: [...inUse].sort(byCodeUnits),
  });
}

// Items by id, made once per catalogue: the item on stage is looked up at
// every dispatch, and a catalogue may hold thousands.
const indexes = new WeakMap<readonly ManifestItem[], Map<string, ManifestItem>>();
function itemsById(state: AppState): Map<string, ManifestItem> {
  const items = state.manifest?.items;
  if (!items) return new Map();
  let map = indexes.get(items);
  if (!map) {
    map = new Map();
    for (const item of items) if (!map.has(item.itemId)) map.set(item.itemId, item);
    indexes.set(items, map);
  }
  return map;
}

/** Whole seconds, halves upwards. */
const wholeSeconds = (ms: number): number => Math.round(ms / 1000);

/**
 * Whole seconds of the given items: each item's runtime rounded on its own,
 * then summed. An id without an item adds 0; an id given twice counts twice.
 */
export function secondsFor(state: AppState, itemIds: readonly string[]): number {
  const items = itemsById(state);
  return secondsOf(itemIds, (id) => items.get(id));
}

function secondsOf(itemIds: readonly string[], find: (itemId: string) => ManifestItem | null | undefined): number {
  let total = 0;
  for (const id of itemIds) {
    const item = find(id);
    if (item) total += wholeSeconds(item.runtimeMs);
  }
  return total;
}

/** The rep's run of show against the catalogue, in order; ids that left the catalogue are skipped (and stay planned). */
export function selectPlannedItems(state: AppState): ManifestItem[] {
  if (!state.manifest) return [];
  const items = itemsById(state);
  const out: ManifestItem[] = [];
  for (const id of state.planned) {
    const item = items.get(id);
    if (item) out.push(item);
  }
  return out;
}

/** One listed row of the run of show: the item and the stored position of the entry behind it. */
export interface PlannedRow {
  item: ManifestItem;
  /** Position in the stored list (`planned`), which the plan operations and presenting take. */
  stored: number;
}

/**
 * `selectPlannedItems` with each row's stored position: the rows the rep sees
 * and points at, and the positions to hand on. Each entry keeps its own
 * position, so an id stored twice gives two rows that move on their own.
 */
export function selectPlannedRows(state: AppState): PlannedRow[] {
  if (!state.manifest) return [];
  const items = itemsById(state);
  const out: PlannedRow[] = [];
  state.planned.forEach((id, stored) => {
    const item = items.get(id);
    if (item) out.push({ item, stored });
  });
  return out;
}

/**
 * An item of the presenting session: the catalogue's record, else, while the
 * session runs, the record it kept of an item the catalogue has since lost.
 */
export function selectSessionItem(state: AppState, itemId: string): ManifestItem | null {
  const listed = itemsById(state).get(itemId);
  if (listed) return listed;
  const { active, items } = state.presenting;
  return active && Object.hasOwn(items, itemId) ? items[itemId]! : null;
}

/** The item on stage while presenting, else the item open in the library. */
export function selectCurrentItem(state: AppState): ManifestItem | null {
  const { active, queue, index } = state.presenting;
  if (active && queue.length > 0 && index >= 0 && index < queue.length) {
    return selectSessionItem(state, queue[index]!);
  }
  if (!state.manifest || state.selectedItemId === null) return null;
  return itemsById(state).get(state.selectedItemId) ?? null;
}

/** The time budget of the queue on screen. Exactly on time is not over. */
export function selectBudget(state: AppState): BudgetStatus {
  const plannedSeconds = secondsOf(state.presenting.queue, (id) => selectSessionItem(state, id));
  const elapsedSeconds = wholeSeconds(state.presenting.elapsedMs);
  return {
    plannedSeconds,
    elapsedSeconds,
    remainingSeconds: plannedSeconds - elapsedSeconds,
    overBudget: elapsedSeconds > plannedSeconds,
  };
}

const VIEW_KIND: Readonly<Record<LibraryView, ItemKind | null>> = {
  all: null,
  video: "video",
  image: "image",
  deck: "deck",
  plan: null,
};

/** The filters with the view's kind laid underneath; nothing else changes, so a view switch keeps the rep's filters. */
export function viewFilters(view: LibraryView, filters: LibraryFilters): LibraryFilters {
  return { ...filters, kind: VIEW_KIND[view] };
}

type ScoreField = "crowdPleaser" | "dealCloser";
const SCORE_CHIPS: ReadonlyArray<{ field: ScoreField; filter: "minCrowdPleaser" | "minDealCloser"; name: string }> = [
  { field: "crowdPleaser", filter: "minCrowdPleaser", name: "Crowd pleaser" },
  { field: "dealCloser", filter: "minDealCloser", name: "Deal closer" },
];

/**
 * The browse row: "All", the sectors of the view by count, then the two score
 * chips. Counts are taken over the view's items alone, with no other filter
 * and no search, so a count says what the view holds.
 */
export function browseChips(state: AppState, view: LibraryView, filters: LibraryFilters): BrowseChip[] {
  const manifest = state.manifest;
  if (!manifest) return [];
  const kind = VIEW_KIND[view];
  const inView = kind === null ? manifest.items : manifest.items.filter((item) => item.kind === kind);
  const narrowed = filters.sector !== null || filters.minCrowdPleaser !== null || filters.minDealCloser !== null;

  const chips: BrowseChip[] = [
    {
      id: "all",
      label: "All",
      count: inView.length,
      active: !narrowed,
      next: { ...emptyFilters(), q: filters.q },
    },
  ];

  const sectorCounts = new Map<string, number>();
  for (const item of inView) {
    for (const slug of item.tags.facets.sectors) sectorCounts.set(slug, (sectorCounts.get(slug) ?? 0) + 1);
  }
  const sectors = [...sectorCounts].sort((a, b) => b[1] - a[1] || byLocale(a[0], b[0]));
  const sectorChip = (slug: string, count: number): BrowseChip => {
    const active = filters.sector === slug;
    return {
      id: `sector:${slug}`,
      label: humanize(slug),
      count,
      active,
      next: { ...filters, sector: active ? null : slug },
    };
  };
  for (const [slug, count] of sectors) chips.push(sectorChip(slug, count));
  // A sector chosen elsewhere that this view does not carry still gets its chip, to switch it off.
  if (filters.sector !== null && !sectorCounts.has(filters.sector)) chips.push(sectorChip(filters.sector, 0));

  for (const { field, filter, name } of SCORE_CHIPS) {
    const count = inView.filter((item) => scoreOf(item.tags.signals[field]) >= SCORE_CHIP_FLOOR).length;
    const active = filters[filter] !== null;
    if (count === 0 && !active) continue;
    chips.push({
      id: `score:${field}`,
      label: `${name} ${SCORE_CHIP_FLOOR}+`,
      count,
      active,
      next: { ...filters, [filter]: active ? null : SCORE_CHIP_FLOOR },
    });
  }
  return chips;
}

/** Entries of `target` that `candidate` also holds; a repeated entry in the target counts each time. */
function shared<T>(target: readonly T[], candidate: readonly T[]): number {
  let n = 0;
  for (const entry of target) if (candidate.includes(entry)) n += 1;
  return n;
}

/** How much the candidate resembles the target. */
export function affinity(target: ManifestItem, candidate: ManifestItem, candidateReady: boolean): number {
  const t = target.tags;
  const c = candidate.tags;
  return (
    3 * shared(t.facets.sectors, c.facets.sectors) +
    2 * shared(t.facets.serviceLines, c.facets.serviceLines) +
    shared(t.facets.regions, c.facets.regions) +
    shared(t.signals.audienceFit, c.signals.audienceFit) +
    shared(t.signals.answersObjection, c.signals.answersObjection) +
    (target.kind === candidate.kind ? 1 : 0) +
    (candidateReady ? 1 : 0)
  );
}

/**
 * What to look at next beside an opened item: every other item by affinity,
 * then title in locale order, then catalogue order. No minimum score.
 */
export function relatedItems(state: AppState, itemId: string, limit = 8): LibraryRow[] {
  const manifest = state.manifest;
  if (!manifest) return [];
  const target = manifest.items.find((item) => item.itemId === itemId);
  if (!target) return [];
  const titles = titleOrder(manifest.items);
  const scored: Array<{ row: LibraryRow; score: number; title: number; index: number }> = [];
  manifest.items.forEach((item, index) => {
    if (item === target) return;
    const playability = resolvePlayability(item, state.local);
    scored.push({
      row: rowOf(item, playability),
      score: affinity(target, item, playability === "ready"),
      title: titles.get(item.title)!,
      index,
    });
  });
  scored.sort((a, b) => b.score - a.score || a.title - b.title || a.index - b.index);
  return scored.slice(0, Math.max(0, limit)).map((s) => s.row);
}

/** Ids of the items whose copy here is of an older version, in code-unit order. */
export function selectStaleItemIds(state: AppState): string[] {
  if (!state.manifest) return [];
  return state.manifest.items
    .filter((item) => resolvePlayability(item, state.local) === "stale")
    .map((item) => item.itemId)
    .sort(byCodeUnits);
}

// ---- memoised for the screens ----

/** Remembers the last answer and recomputes only when one of the inputs it names is a different object. */
function lastAnswer<A extends unknown[], R>(inputs: (...args: A) => readonly unknown[], compute: (...args: A) => R) {
  let keys: readonly unknown[] | null = null;
  let answer: R;
  return (...args: A): R => {
    const next = inputs(...args);
    if (keys === null || next.length !== keys.length || next.some((k, i) => k !== keys![i])) {
      answer = compute(...args);
      keys = next;
    }
    return answer!;
  };
}

/** Rows of the filter panel for one facet: the view's rows with this facet's own choice lifted. */
export function facetPanelRows(state: AppState, view: LibraryView, filters: LibraryFilters, facet: FacetKey): LibraryRow[] {
  const lifted: LibraryFilters = { ...viewFilters(view, filters) };
  if (facet === "sectors") lifted.sector = null;
  else if (facet === "serviceLines") lifted.serviceLine = null;
  else lifted.region = null;
  return selectRows(state, lifted);
}

/**
 * The library screen's queries, each remembered on exactly the parts of the
 * state it reads together with the view and filters, so a change elsewhere
 * in the state (a download's progress, a notice) answers the very same
 * lists without computing them again. One set per mounted screen.
 */
export function createLibraryQueries() {
  const panel = (facet: FacetKey) =>
    lastAnswer(
      (s: AppState, view: LibraryView, filters: LibraryFilters) => [s.manifest, s.local, s.addedFacets, view, filters],
      (s: AppState, view: LibraryView, filters: LibraryFilters) =>
        selectFacetOptions(s, facet, facetPanelRows(s, view, filters, facet)),
    );
  return {
    rows: lastAnswer(
      (s: AppState, view: LibraryView, filters: LibraryFilters) => [s.manifest, s.local, view, filters],
      (s: AppState, view: LibraryView, filters: LibraryFilters) => selectRows(s, viewFilters(view, filters)),
    ),
    chips: lastAnswer(
      (s: AppState, view: LibraryView, filters: LibraryFilters) => [s.manifest, view, filters],
      browseChips,
    ),
    related: lastAnswer((s: AppState, itemId: string) => [s.manifest, s.local, itemId], (s: AppState, id: string) =>
      relatedItems(s, id),
    ),
    facetOptions: { sectors: panel("sectors"), serviceLines: panel("serviceLines"), regions: panel("regions") } as Record<
      FacetKey,
      (s: AppState, view: LibraryView, filters: LibraryFilters) => FacetOption[]
    >,
  };
}

export type LibraryQueries = ReturnType<typeof createLibraryQueries>;
