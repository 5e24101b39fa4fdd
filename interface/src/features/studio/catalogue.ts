// The studio catalogue's view rules: its five chips, which loaded rows a chip and the search
// show, which cover a card gets, and the count line under the heading.
import { thumbnailKeyFor } from "../../lib/covers";
import type { StudioItem } from "./api";

export type CatalogueFilter = "all" | "live" | "draft" | "nofile" | "removed";

export const FILTERS: readonly { id: CatalogueFilter; label: string }[] = [
  { id: "all", label: "Everything" },
  { id: "live", label: "Live for reps" },
  { id: "draft", label: "Drafts" },
  { id: "nofile", label: "No file yet" },
  { id: "removed", label: "Removed" },
];

/** The rows a chip and the search text show, in the server's order. */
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

/** "{total} items · showing {n}." with the view's sentence after it. */
export function countLine(total: number, loaded: number | null, shown: number, filter: CatalogueFilter): string {
  const count = total === 1 ? "1 item" : `${total} items`;
  const showing = loaded !== null && shown !== loaded ? ` · showing ${shown}` : "";
  const view =
    filter === "removed"
      ? " These are out of the catalogue, so reps no longer see them. Their files and their watch history are kept — open one to put it back."
      : " Tagging here is what makes the filters work for reps; judgement is what makes guided mode work.";
  return `${count}${showing}.${view}`;
}
