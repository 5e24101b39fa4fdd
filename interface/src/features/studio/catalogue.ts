// The studio catalogue's view rules: its five chips, what the server is asked for a chip and a
// search, which cover a card gets, the count line under the heading, and how the pages the
// server answers make up the list on screen.
import { thumbnailKeyFor } from "../../lib/covers";
import type { ItemsPage, ItemsQuery, StudioItem } from "./api";

export type CatalogueFilter = "all" | "live" | "draft" | "nofile" | "removed";

export const FILTERS: readonly { id: CatalogueFilter; label: string }[] = [
  { id: "all", label: "Everything" },
  { id: "live", label: "Live for reps" },
  { id: "draft", label: "Drafts" },
  { id: "nofile", label: "No file yet" },
  { id: "removed", label: "Removed" },
];

/** How many items one read asks for. */
export const CATALOGUE_PAGE = 100;
/** How often the list's first page is read again, so another administrator's new item shows. */
export const CATALOGUE_REREAD_MS = 10_000;

/** What the server is asked for under a chip and a search: the whole catalogue is narrowed there. */
export function listQuery(filter: CatalogueFilter, search: string): ItemsQuery {
  const q = search.trim();
  return {
    ...(filter === "removed" ? { status: "archived" as const } : {}),
    ...(filter === "live" ? { live: true } : {}),
    ...(filter === "draft" ? { status: "draft" as const } : {}),
    ...(filter === "nofile" ? { noFile: true } : {}),
    ...(q === "" ? {} : { search: q }),
  };
}

/** One name per query, so an answer is only ever laid on the list it was asked for. */
export const listKey = (filter: CatalogueFilter, search: string) => JSON.stringify([filter, search.trim()]);

/**
 * The rows a chip and the search text show among rows read for another query, in the server's
 * order: what is on screen while the answer for a new search is on its way.
 */
export function shownRows(rows: readonly StudioItem[], filter: CatalogueFilter, search: string): StudioItem[] {
  const needle = search.trim().toLowerCase();
  return rows.filter((row) => {
    if (filter === "draft" && row.status !== "draft") return false;
    // Live for reps as the manifest says (a published item nothing plays of is not).
    if (filter === "live" && !(row.live ?? row.status === "published")) return false;
    if (filter === "nofile" && row.hasMedia) return false;
    if (needle === "") return true;
    return `${row.title} ${row.summary ?? ""}`.toLowerCase().includes(needle);
  });
}

/**
 * A card's cover: one this application drew itself (decks have none on the server; the
 * application draws theirs from the first page), else the server's, else none.
 */
export function coverFor(row: StudioItem, thumbnails: Readonly<Record<string, string>>): string | null {
  if (row.versionId && row.presentationArtifactId) {
    const own = thumbnails[thumbnailKeyFor(row.id, row.versionId, row.presentationArtifactId)];
    if (own) return own;
  }
  return row.coverUrl ?? null;
}

/**
 * "{total} items · showing {n}." with the view's sentence after it: `total` is every item of
 * the list (the removed ones, or all the others), `matched` how many of them the chip and the
 * search leave, across every page; null while unknown.
 */
export function countLine(total: number, matched: number | null, filter: CatalogueFilter): string {
  const count = total === 1 ? "1 item" : `${total} items`;
  const showing = matched !== null && matched !== total ? ` · showing ${matched}` : "";
  const view =
    filter === "removed"
      ? " These are out of the catalogue, so reps no longer see them. Their files and their watch history are kept — open one to put it back."
      : " Tagging here is what makes the filters work for reps; judgement is what makes guided mode work.";
  return `${count}${showing}.${view}`;
}

/** The list on screen: the pages read so far for one query. */
export interface CatalogueList {
  /** The query the rows answer (`listKey`); null before the first answer. */
  key: string | null;
  /** Null while cleared for a new chip. */
  rows: StudioItem[] | null;
  total: number;
  matched: number;
  /** Where the next page starts; null once every match is on screen. */
  next: string | null;
  error: string | null;
}

export const EMPTY_LIST: CatalogueList = { key: null, rows: null, total: 0, matched: 0, next: null, error: null };

/**
 * `first` replaces the list; `more` appends the page after it; `reread` is the first page read
 * again: it takes the place of the rows it covers, so a new or changed item comes in at the top
 * and one that left the view goes, while the pages read after it stay.
 */
export type CatalogueEvent =
  | { type: "cleared" }
  | { type: "read"; how: "first" | "more" | "reread"; key: string; page: ItemsPage }
  | { type: "failed"; error: string };

/** The list's order: the newest change first, then by id. */
const before = (a: StudioItem, b: StudioItem) =>
  a.updatedAt > b.updatedAt || (a.updatedAt === b.updatedAt && a.id < b.id);

/**
 * The rows of a read, each keeping the cover address already on screen when it names the same
 * file: the address is signed afresh on every read, and a new one would fetch the same picture
 * again at every re-read.
 */
function keepCovers(fresh: readonly StudioItem[], shown: readonly StudioItem[] | null): StudioItem[] {
  if (!shown) return [...fresh];
  const file = (url: string) => url.split("?", 1)[0];
  const covers = new Map(shown.filter((r) => r.coverUrl).map((r) => [r.id, r.coverUrl!]));
  return fresh.map((row) => {
    const kept = covers.get(row.id);
    return kept && row.coverUrl && file(kept) === file(row.coverUrl) ? { ...row, coverUrl: kept } : row;
  });
}

export function catalogueList(list: CatalogueList, event: CatalogueEvent): CatalogueList {
  switch (event.type) {
    case "cleared":
      return { ...list, rows: null };
    case "failed":
      return { ...list, error: event.error };
    case "read": {
      const { key } = event;
      const page = { ...event.page, items: keepCovers(event.page.items, list.rows) };
      const counts = { total: page.total, matched: page.matched ?? page.total, error: null };
      if (event.how === "first" || list.rows === null) {
        return { key, rows: page.items, next: page.next ?? null, ...counts };
      }
      // A page for a query no longer on screen is dropped.
      if (key !== list.key) return list;
      if (event.how === "more") {
        const have = new Set(list.rows.map((r) => r.id));
        return { ...list, rows: [...list.rows, ...page.items.filter((r) => !have.has(r.id))], next: page.next ?? null, ...counts };
      }
      const last = page.items.at(-1);
      // The whole list fits the page, or the list on screen reached no further than it.
      const beyond = !page.next || !last ? [] : list.rows.filter((r) => before(last, r));
      if (beyond.length === 0) return { ...list, rows: page.items, next: page.next ?? null, ...counts };
      const fresh = new Set(page.items.map((r) => r.id));
      return { ...list, rows: [...page.items, ...beyond.filter((r) => !fresh.has(r.id))], ...counts };
    }
  }
}
