// The browse grid, or the reason it is empty. No toolbar, count or sort
// control sits above it: the chip row is the grid's only control.
import { memo, useEffect, useRef, useState } from "react";
import { matchSentence } from "../../components/SearchStatus";
import type { LibraryRow } from "../../state/libraryQueries";
import { MediaCard } from "./MediaCard";

/**
 * Cards drawn at first, and added each time the end of the grid comes within
 * reach of the scroll: a catalogue of thousands draws a screenful at once and
 * the rest as the rep scrolls, so a keystroke never waits for all of them.
 */
export const GRID_CHUNK = 48;
/** How far below the visible part the next cards are drawn already. */
const AHEAD = "0px 0px 1600px 0px";

/**
 * Where the rep was in one grid: how many cards were drawn and how far the
 * column was scrolled. The shell keeps it while an item is open, so that
 * coming back draws as many cards again and scrolls back to them.
 */
export interface GridPlace {
  drawn: number;
  scrollTop: number;
}

/** How many of `total` rows to draw; all of them where the page cannot watch the scroll. */
function useDrawnCount(total: number, sentinel: React.RefObject<HTMLDivElement | null>, place?: GridPlace): number {
  const watchable = typeof IntersectionObserver !== "undefined";
  const [drawn, setDrawn] = useState(() => Math.max(GRID_CHUNK, place?.drawn ?? 0));
  useEffect(() => {
    if (place) place.drawn = drawn;
  }, [place, drawn]);
  const more = watchable && drawn < total;
  useEffect(() => {
    const target = sentinel.current;
    if (!more || !target) return undefined;
    // A fresh observer after each growth reports at once whether the end is still within reach.
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((e) => e.isIntersecting)) setDrawn((n) => n + GRID_CHUNK);
      },
      { root: target.closest(".main"), rootMargin: AHEAD },
    );
    observer.observe(target);
    return () => observer.disconnect();
  }, [more, drawn, sentinel]);
  return watchable ? Math.min(drawn, total) : total;
}

/** The drawn rows in groups of `GRID_CHUNK`, each group one component. */
function chunksOf(rows: readonly LibraryRow[], drawn: number): LibraryRow[][] {
  const out: LibraryRow[][] = [];
  for (let i = 0; i < drawn; i += GRID_CHUNK) out.push(rows.slice(i, Math.min(i + GRID_CHUNK, drawn)));
  return out;
}

/**
 * A group of cards with no element of its own (the grid lays the cards out).
 * Drawing one card again then visits its group's cards, not every card of
 * the grid.
 */
const CardChunk = memo(
  function CardChunk({ rows, onSelect }: { rows: readonly LibraryRow[]; onSelect(itemId: string): void }) {
    return rows.map((row) => <MediaCard key={row.item.itemId} row={row} onSelect={onSelect} />);
  },
  (a, b) => a.onSelect === b.onSelect && a.rows.length === b.rows.length && a.rows.every((r, i) => r === b.rows[i]),
);

export type EmptyReason = "catalogue-empty" | "view-empty" | "filtered-out";

const NO_MATCH = "Nothing matches these filters";

/** What a screen reader is told a search or a filter found: the same words as the screen. */
export function searchOutcome(count: number): string {
  return count === 0 ? NO_MATCH : matchSentence(count);
}

export interface HomeScreenProps {
  rows: readonly LibraryRow[];
  emptyReason: EmptyReason;
  /** The view in the rep's words ("Decks"); lower-cased here. */
  viewLabel: string;
  filterLabels: readonly string[];
  onClearSearch(): void;
  onSelect(itemId: string): void;
  /** The place to draw the grid back to, and to keep up to date. */
  place?: GridPlace;
}

export const HomeScreen = memo(function HomeScreen({
  rows,
  emptyReason,
  viewLabel,
  filterLabels,
  onClearSearch,
  onSelect,
  place,
}: HomeScreenProps) {
  const sentinel = useRef<HTMLDivElement>(null);
  const drawn = useDrawnCount(rows.length, sentinel, place);
  if (rows.length > 0) {
    return (
      <>
        <div className="mediagrid">
          {chunksOf(rows, drawn).map((chunk) => (
            <CardChunk key={chunk[0]!.item.itemId} rows={chunk} onSelect={onSelect} />
          ))}
        </div>
        {drawn < rows.length ? <div ref={sentinel} className="mediagrid__more" aria-hidden="true" /> : null}
      </>
    );
  }
  const view = viewLabel.toLowerCase();
  if (emptyReason === "catalogue-empty") {
    return (
      <div className="empty-state">
        <h2>Nothing published yet</h2>
        <p>The studio has not published anything into this catalogue. Once it does, it appears here on the next sync.</p>
      </div>
    );
  }
  if (emptyReason === "view-empty") {
    return (
      <div className="empty-state">
        <h2>Nothing in {view} yet</h2>
        <p>No {view} have been published. The rest of the library is untouched.</p>
      </div>
    );
  }
  return (
    <div className="empty-state">
      <h2>{NO_MATCH}</h2>
      <p>Still applied: {filterLabels.join(" · ")}. Nothing matches all of them at once.</p>
      <button type="button" className="btn secondary" onClick={onClearSearch}>
        Clear filters and search
      </button>
    </div>
  );
});
