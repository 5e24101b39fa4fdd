// The rep's own run of show: every change goes through `setPlan`, the one
// writer. Each operation reads the list from the synchronous copy of the
// state, so edits made in quick succession build on each other; none of them
// fails towards its caller.
import type { Action, AppState } from "../appState";
import { moveTo, moveWithin } from "../reducer";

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
  moveInPlan(itemId: string, delta: number): void;
  moveInPlanTo(itemId: string, position: number): void;
  clearPlan(): void;
  /** Opens an item in the library, or none. */
  selectItem(itemId: string | null): void;
}

const sameOrder = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((id, i) => id === b[i]);

export function planOperations({ current, dispatch, persist }: PlanOperationsDeps): PlanOperations {
  const planned = () => current().planned;

  const setPlan = (itemIds: readonly string[]): void => {
    const list = itemIds.slice();
    dispatch({ type: "plan-set", itemIds: list });
    // Nobody waits for the write; a failed one is carried by the next.
    void persist({ planned: list }).catch(() => undefined);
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
    moveInPlan: (itemId, delta) => {
      const list = planned();
      const next = moveWithin(list, list.indexOf(itemId), delta);
      if (!sameOrder(list, next)) setPlan(next);
    },
    moveInPlanTo: (itemId, position) => {
      const list = planned();
      const next = moveTo(list, list.indexOf(itemId), position);
      if (!sameOrder(list, next)) setPlan(next);
    },
    clearPlan: () => {
      if (planned().length > 0) setPlan([]);
    },
    selectItem: (itemId) => dispatch({ type: "select-item", itemId }),
  };
}
