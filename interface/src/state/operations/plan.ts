// The rep's own run of show: every change goes through `setPlan`, the one
// writer. Each operation reads the list from the synchronous copy of the
// state, so edits made in quick succession (an arrow key held down) build on
// each other; none of them fails towards its caller.
import { messageOf } from "../../lib/failure";
import type { Action, AppState } from "../appState";
import { moveTo, moveWithin } from "../reducer";

/** Shown when the run of show could not be written and the failure names nothing better. */
export const PLAN_NOT_SAVED = "Could not save your run of show on this laptop.";

export interface PlanOperationsDeps {
  /** The synchronous copy of the state, which every dispatch moves at once. */
  current(): AppState;
  dispatch(action: Action): void;
  /** Writes the state document with this run of show. */
  persist(patch: { planned: readonly string[] }): Promise<void>;
}

export interface PlanOperations {
  setPlan(itemIds: readonly string[]): void;
  togglePlanItem(itemId: string): void;
  removeFromPlan(itemId: string): void;
  addManyToPlan(itemIds: readonly string[]): void;
  /**
   * Moves an entry by `delta` places in the stored list. `from`, when given,
   * is the stored position the caller points at: a list taken over from a
   * suggestion may hold an id twice, and the row the rep moved is that one.
   */
  moveInPlan(itemId: string, delta: number, from?: number): void;
  /** Moves an entry to a stored position, clamped to the list; `from` as for `moveInPlan`. */
  moveInPlanTo(itemId: string, position: number, from?: number): void;
  clearPlan(): void;
  /** Opens an item in the library, or none. */
  selectItem(itemId: string | null): void;
}

const sameOrder = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((id, i) => id === b[i]);

/** The stored position of the entry meant: `from` when it holds the id, else the id's first place. */
function positionOf(list: readonly string[], itemId: string, from: number | undefined): number {
  if (from !== undefined && Number.isInteger(from) && list[from] === itemId) return from;
  return list.indexOf(itemId);
}

export function planOperations({ current, dispatch, persist }: PlanOperationsDeps): PlanOperations {
  const planned = () => current().planned;

  const setPlan = (itemIds: readonly string[]): void => {
    const list = itemIds.slice();
    dispatch({ type: "plan-set", itemIds: list });
    // Nobody waits for the write. A failed one is said in the error slot: the
    // list in memory stands, and the next write carries it whole.
    void persist({ planned: list }).catch((e: unknown) => {
      dispatch({ type: "error", error: messageOf(e, PLAN_NOT_SAVED) });
    });
  };

  const removeFromPlan = (itemId: string): void => setPlan(planned().filter((id) => id !== itemId));

  return {
    setPlan,
    removeFromPlan,
    togglePlanItem: (itemId) => {
      const list = planned();
      if (list.includes(itemId)) removeFromPlan(itemId);
      else setPlan([...list, itemId]);
    },
    addManyToPlan: (itemIds) => {
      const list = planned();
      const have = new Set(list);
      const added: string[] = [];
      for (const id of itemIds) {
        if (have.has(id)) continue;
        have.add(id);
        added.push(id);
      }
      if (added.length > 0) setPlan([...list, ...added]);
    },
    moveInPlan: (itemId, delta, from) => {
      const list = planned();
      const next = moveWithin(list, positionOf(list, itemId, from), delta);
      if (!sameOrder(list, next)) setPlan(next);
    },
    moveInPlanTo: (itemId, position, from) => {
      const list = planned();
      const next = moveTo(list, positionOf(list, itemId, from), position);
      if (!sameOrder(list, next)) setPlan(next);
    },
    clearPlan: () => {
      if (planned().length > 0) setPlan([]);
    },
    selectItem: (itemId) => dispatch({ type: "select-item", itemId }),
  };
}
