// The store of the application state. The reducer runs at each dispatch, so
// `stateRef` (the synchronous copy that code reads after an await) moves with
// the dispatch itself: an asynchronous writer dispatches its change and the
// next reader already sees it, with no second way for the state to move.
import { initialState, type Action, type AppState } from "./appState";
import { reducer } from "./reducer";

/**
 * The least time between two renders caused by background dispatches. A
 * mirror pass reports every download's phases and bytes, hundreds of times a
 * second over a large catalogue; rendering each would keep the page's one
 * thread busy and slow the pass itself.
 */
export const BACKGROUND_RENDER_MS = 100;

export class StateStore {
  /** The synchronous copy of the state: always the store's current record. */
  readonly stateRef: { current: AppState } = { current: initialState() };
  private readonly listeners = new Set<() => void>();
  private pending: ReturnType<typeof setTimeout> | null = null;
  private lastNotified = Number.NEGATIVE_INFINITY;

  /**
   * @param accepts whether a dispatch may still change the state (a store
   *   whose owner has gone drops what it is sent)
   */
  constructor(
    private readonly accepts: () => boolean = () => true,
    private readonly now: () => number = () => Date.now(),
  ) {}

  getState = (): AppState => this.stateRef.current;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** The one way the state changes; the screens hear of it at once. */
  dispatch = (action: Action): void => {
    if (this.apply(action)) this.notify();
  };

  /**
   * The same change, for the reports of work running in the background: the
   * state and `stateRef` move at once, the screens hear of it at most every
   * `BACKGROUND_RENDER_MS` (or with the next ordinary dispatch).
   */
  dispatchInBackground = (action: Action): void => {
    if (!this.apply(action) || this.pending !== null) return;
    const wait = Math.max(0, this.lastNotified + BACKGROUND_RENDER_MS - this.now());
    this.pending = setTimeout(() => this.notify(), wait);
  };

  private apply(action: Action): boolean {
    if (!this.accepts()) return false;
    const before = this.stateRef.current;
    const next = reducer(before, action);
    if (next === before) return false;
    this.stateRef.current = next;
    return true;
  }

  private notify(): void {
    if (this.pending !== null) {
      clearTimeout(this.pending);
      this.pending = null;
    }
    this.lastNotified = this.now();
    for (const listener of [...this.listeners]) if (this.listeners.has(listener)) listener();
  }
}
