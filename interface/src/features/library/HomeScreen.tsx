// The browse grid, or the reason it is empty. No toolbar, count or sort
// control sits above it: the chip row is the grid's only control.
import { memo } from "react";
import type { LibraryRow } from "../../state/libraryQueries";
import { MediaCard } from "./MediaCard";

export type EmptyReason = "catalogue-empty" | "view-empty" | "filtered-out";

export interface HomeScreenProps {
  rows: readonly LibraryRow[];
  emptyReason: EmptyReason;
  /** The view in the rep's words ("Decks"); lower-cased here. */
  viewLabel: string;
  filterLabels: readonly string[];
  onClearSearch(): void;
  onSelect(itemId: string): void;
}

export const HomeScreen = memo(function HomeScreen({
  rows,
  emptyReason,
  viewLabel,
  filterLabels,
  onClearSearch,
  onSelect,
}: HomeScreenProps) {
  if (rows.length > 0) {
    return (
      <div className="mediagrid">
        {rows.map((row) => (
          <MediaCard key={row.item.itemId} row={row} onSelect={onSelect} />
        ))}
      </div>
    );
  }
  const view = viewLabel.toLowerCase();
  if (emptyReason === "catalogue-empty") {
    return (
      <div className="empty-state">
        <h3>Nothing published yet</h3>
        <p>The studio has not published anything into this catalogue. Once it does, it appears here on the next sync.</p>
      </div>
    );
  }
  if (emptyReason === "view-empty") {
    return (
      <div className="empty-state">
        <h3>Nothing in {view} yet</h3>
        <p>No {view} have been published. The rest of the library is untouched.</p>
      </div>
    );
  }
  return (
    <div className="empty-state">
      <h3>Nothing matches these filters</h3>
      <p>Still applied: {filterLabels.join(" · ")}. Nothing matches all of them at once.</p>
      <button type="button" className="btn secondary" onClick={onClearSearch}>
        Clear filters and search
      </button>
    </div>
  );
});
