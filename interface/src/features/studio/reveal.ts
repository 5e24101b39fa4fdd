// How much of a long board list is on screen: ten rows, then five more per press, and a control
// that never promises more rows than remain.

export const INITIAL_ROWS = 10;
export const REVEAL_STEP = 5;

function hasRows(total: number): boolean {
  return Number.isFinite(total) && total > 0;
}

export function visibleRows(total: number, revealed: number): number {
  if (!hasRows(total)) return 0;
  const asked = Number.isFinite(revealed) ? Math.max(INITIAL_ROWS, revealed) : INITIAL_ROWS;
  return Math.min(total, asked);
}

/** Zero means there is no reveal control. */
export function hiddenRows(total: number, revealed: number): number {
  if (!hasRows(total)) return 0;
  return Math.max(0, total - visibleRows(total, revealed));
}

export function nextReveal(total: number, revealed: number): number {
  return Math.min(REVEAL_STEP, hiddenRows(total, revealed));
}
