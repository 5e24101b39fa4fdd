// The browse row: one line of toggle chips that scrolls sideways, with the
// trailing controls outside the scrolling part.
import { memo, type FocusEvent, type ReactNode } from "react";
import type { BrowseChip } from "../../state/libraryQueries";

export interface ChipRowProps {
  chips: readonly BrowseChip[];
  onPick(chip: BrowseChip): void;
  trailing?: ReactNode;
}

/**
 * Shows a focused chip whole, its ring included, by scrolling the row
 * sideways: the browser scrolls to a chip that Tab finds out of sight, but
 * not to one it finds half out. The margin is the scroller's inline scroll
 * padding.
 */
export function revealFocusedChip(e: FocusEvent<HTMLElement>): void {
  const scroller = e.currentTarget;
  if (e.target === scroller) return;
  const margin = parseFloat(getComputedStyle(scroller).scrollPaddingInlineStart) || 0;
  const chip = e.target.getBoundingClientRect();
  const view = scroller.getBoundingClientRect();
  if (chip.left - margin < view.left) scroller.scrollLeft -= view.left - (chip.left - margin);
  else if (chip.right + margin > view.right) scroller.scrollLeft += chip.right + margin - view.right;
}

export const ChipRow = memo(function ChipRow({ chips, onPick, trailing }: ChipRowProps) {
  return (
    <div className="chipbar">
      <div className="chipbar__row">
        <div className="chipbar__scroll" role="group" aria-label="Filter the portfolio" onFocus={revealFocusedChip}>
          {chips.map((chip) => (
            <button
              key={chip.id}
              type="button"
              className={chip.active ? "chip active" : "chip"}
              aria-pressed={chip.active}
              onClick={() => onPick(chip)}
            >
              {chip.label}
              {chip.count > 0 || chip.active ? <span className="count">{chip.count}</span> : null}
            </button>
          ))}
        </div>
        {trailing ? <div className="chipbar__trailing">{trailing}</div> : null}
      </div>
    </div>
  );
});
