// The attention board's building blocks: a number with its note, and a list of things to do
// that shows ten rows and reveals the rest five at a time.
import { useState, type RefObject } from "react";
import { INITIAL_ROWS, hiddenRows, nextReveal, visibleRows } from "./reveal";

export function Stat({ label, value, note, warn }: { label: string; value: number; note: string; warn?: boolean }) {
  return (
    <div className="card tight stat">
      <div className="stat__label">{label}</div>
      <div className={warn && value > 0 ? "stat__value warn" : "stat__value"}>{value}</div>
      <div className="stat__note">{note}</div>
    </div>
  );
}

export interface ListRow {
  /** What the row's action receives; null for a row that leads nowhere. */
  key: string | null;
  label: string;
  meta: string;
}

export interface ListCardProps {
  title: string;
  hint: string;
  /** Shown when there are no rows. */
  empty: string;
  rows: readonly ListRow[];
  onOpen?: (key: string) => void;
  actionLabel?: string;
  /** Makes the heading a place the focus can be handed to. */
  headingRef?: RefObject<HTMLHeadingElement | null>;
}

export function ListCard({ title, hint, empty, rows, onOpen, actionLabel, headingRef }: ListCardProps) {
  const [revealed, setRevealed] = useState(INITIAL_ROWS);
  const total = rows.length;
  const shown = rows.slice(0, visibleRows(total, revealed));
  const hidden = hiddenRows(total, revealed);
  const more = nextReveal(total, revealed);

  return (
    <section className="card listcard" aria-label={title}>
      <div className="row">
        <h2 ref={headingRef} tabIndex={headingRef ? -1 : undefined}>
          {title}
        </h2>
        {total > 0 ? <span className="badge warn">{total}</span> : null}
      </div>
      <p className="hint">{hint}</p>
      {total === 0 ? (
        <p className="empty">{empty}</p>
      ) : (
        <ul className="listrows">
          {shown.map((row, i) => {
            const key = row.key;
            const open = onOpen && key !== null ? () => onOpen(key) : null;
            return (
              <li
                key={`${key ?? "row"}-${i}`}
                className={open ? "listrow listrow--open" : "listrow"}
                onClick={open ?? undefined}
              >
                <div className="listrow__text">
                  {open ? (
                    <button
                      type="button"
                      className="listrow__label"
                      // The row's own click runs the action; the label must not run it twice.
                      onClick={(e) => {
                        e.stopPropagation();
                        open();
                      }}
                    >
                      {row.label}
                    </button>
                  ) : (
                    <span className="listrow__label">{row.label}</span>
                  )}
                  <span className="listrow__meta faint">{row.meta}</span>
                </div>
                {open && actionLabel ? <span className="badge accent">{actionLabel}</span> : null}
              </li>
            );
          })}
        </ul>
      )}
      {hidden > 0 ? (
        <div className="row listcard__more">
          <button type="button" className="secondary tiny" onClick={() => setRevealed(revealed + more)}>
            See {more} more
          </button>
          <span className="hint">{hidden} still hidden</span>
        </div>
      ) : null}
    </section>
  );
}
