// A way for many small views (one per grid card) to follow their own slice
// of the state. The provider's context changes with every dispatch, which
// would draw every card again for one download's progress; a card that reads
// its slice here is drawn again only when that slice changes.
import { createContext, useCallback, useContext, useRef, useSyncExternalStore } from "react";
import type { AppState } from "./appState";
import type { PresenterContextValue } from "./PresenterProvider";

export interface AppStoreHandle {
  getState(): AppState;
  subscribe(listener: () => void): () => void;
  /** The provider's current value, for calling its operations from an event handler. */
  presenter(): PresenterContextValue;
}

export const AppStoreContext = createContext<AppStoreHandle | null>(null);

export function useAppStore(): AppStoreHandle {
  const store = useContext(AppStoreContext);
  if (!store) throw new Error("useAppStore must be used inside PresenterProvider");
  return store;
}

/**
 * The selected slice of the state. A selector answers a value the state
 * already holds (an entry, an address, a flag) or a primitive, so that the
 * same state gives the same answer and an unrelated change draws nothing.
 */
export function useAppSelector<T>(select: (state: AppState) => T): T {
  const store = useAppStore();
  const selectRef = useRef(select);
  selectRef.current = select;
  const getSnapshot = useCallback(() => selectRef.current(store.getState()), [store]);
  return useSyncExternalStore(store.subscribe, getSnapshot);
}
