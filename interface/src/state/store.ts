// The store of the application state. The reducer runs at each dispatch, so
// `stateRef` (the synchronous copy that code reads after an await) moves with
// the dispatch itself: an asynchronous writer dispatches its change and the
// next reader already sees it, with no second way for the state to move.
import { initialState, type Action, type AppState } from "./appState";
import { reducer } from "./reducer";

export class StateStore {
  /** The synchronous copy of the state: always the store's current record. */
  readonly stateRef: { current: AppState } = { current: initialState() };
  private readonly listeners = new Set<() => void>();

  /**
   * @param accepts whether a dispatch may still change the state (a store
   *   whose owner has gone drops what it is sent)
   */
  constructor(private readonly accepts: () => boolean = () => true) {}

  getState = (): AppState => this.stateRef.current;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** The one way the state changes. */
  dispatch = (action: Action): void => {
    if (!this.accepts()) return;
    const before = this.stateRef.current;
    const next = reducer(before, action);
    if (next === before) return;
    this.stateRef.current = next;
    for (const listener of [...this.listeners]) listener();
  };
}
