// A hand-made context for rendering one screen on its own, with the real
// reducer behind it so that dismissing, signing out, opening an item and
// queueing change what shows.
import { useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { vi } from "vitest";
import type { SessionUser } from "@kelvor/shared";
import { ApiClient } from "../../src/api";
import type { Platform } from "../../src/platform/types";
import { initialState, type Action, type AppState } from "../../src/state/appState";
import { AppStoreContext, type AppStoreHandle } from "../../src/state/appStore";
import { planOperations } from "../../src/state/operations/plan";
import { selectStageState } from "../../src/state/operations/presenting";
import { PresenterContext, type PresenterContextValue } from "../../src/state/PresenterProvider";
import { reducer } from "../../src/state/reducer";
import { fakePlatform } from "../state/fakePlatform";
import { memoryTokens } from "../api/fakes";

export const ADA: SessionUser = {
  id: "u1",
  name: "Ada Lovelace",
  email: "ada@example.test",
  role: "rep",
  mustChangePassword: true,
};

export function readyState(patch: Partial<AppState> = {}): AppState {
  return { ...initialState(), status: "ready", user: ADA, ...patch };
}

export function contextMocks() {
  return {
    signIn: vi.fn(async () => undefined),
    signOut: vi.fn(async () => undefined),
    changePassword: vi.fn(async () => ({ otherDevicesSignedOut: 0 })),
    syncNow: vi.fn(async () => null),
    refreshCatalogue: vi.fn(async () => undefined),
    rate: vi.fn(),
    addFacetValue: vi.fn(async () => undefined),
    removeFacetValue: vi.fn(async () => undefined),
    present: vi.fn(async () => undefined),
    presentSelection: vi.fn(async () => undefined),
    goto: vi.fn(async () => undefined),
    next: vi.fn(async () => undefined),
    previous: vi.fn(async () => undefined),
    setBlank: vi.fn(async () => undefined),
    setDeckPage: vi.fn(async () => undefined),
    stopPresenting: vi.fn(async () => undefined),
    reopenStage: vi.fn(async () => undefined),
    noteDeckPageCount: vi.fn(),
    suggest: vi.fn(async () => undefined),
    clearSuggestion: vi.fn(),
  };
}

/** The reducer behind a test's context, reachable from outside for dispatching. */
export class TestStore {
  private state: AppState;
  private readonly listeners = new Set<() => void>();
  constructor(state: AppState) {
    this.state = state;
  }
  getState = (): AppState => this.state;
  subscribe = (listener: () => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };
  dispatch = (action: Action): void => {
    const next = reducer(this.state, action);
    if (next === this.state) return;
    this.state = next;
    for (const l of [...this.listeners]) l();
  };
}

export function WithContext({
  state,
  mocks,
  platform,
  store: given,
  children,
}: {
  state: AppState;
  mocks: ReturnType<typeof contextMocks>;
  /** The adapter the screen sees; an in-memory one when not given. */
  platform?: Platform;
  /** The store to use, when the test dispatches into it itself. */
  store?: TestStore;
  children: ReactNode;
}) {
  const [store] = useState(() => given ?? new TestStore(state));
  const current = useSyncExternalStore(store.subscribe, store.getState);
  const [fallbackPlatform] = useState(() => fakePlatform().platform);
  const [api] = useState(() => new ApiClient("http://console.test", memoryTokens().store));
  const [plan] = useState(() =>
    planOperations({ current: store.getState, dispatch: store.dispatch, persist: async () => undefined }),
  );
  const value: PresenterContextValue = {
    state: current,
    platform: platform ?? fallbackPlatform,
    api,
    baseUrl: "http://console.test",
    ...plan,
    ...mocks,
    stageState: selectStageState(current),
    stageOpenFailed: false,
    stageClosed: false,
    deckPageCount: null,
    signOut: async () => {
      await mocks.signOut();
      store.dispatch({ type: "signed-out" });
    },
    dismissNotice: () => store.dispatch({ type: "notice", notice: null }),
    dismissError: () => store.dispatch({ type: "error", error: null }),
  };
  const latest = useRef(value);
  latest.current = value;
  const [handle] = useState<AppStoreHandle>(() => ({
    getState: store.getState,
    subscribe: store.subscribe,
    presenter: () => latest.current,
  }));
  return (
    <AppStoreContext.Provider value={handle}>
      <PresenterContext.Provider value={value}>{children}</PresenterContext.Provider>
    </AppStoreContext.Provider>
  );
}
