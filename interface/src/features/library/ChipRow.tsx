// The browse row: one line of toggle chips that scrolls sideways, with the
// trailing controls outside the scrolling part.
import { memo, type ReactNode } from "react";
import type { BrowseChip } from "../../state/libraryQueries";

export interface ChipRowProps {
  chips: readonly BrowseChip[];
  onPick(chip: BrowseChip): void;
  trailing?: ReactNode;
}

export const ChipRow = memo(function ChipRow({ chips, onPick, trailing }: ChipRowProps) {
  return (
    <div className="chipbar">
      <div className="chipbar__row">
        <div className="chipbar__scroll" role="group" aria-label="Filter the portfolio">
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
