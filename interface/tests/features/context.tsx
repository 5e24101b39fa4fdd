// A hand-made context for rendering one screen on its own, with the real
// reducer behind it so that dismissing and signing out change what shows.
import { useReducer, type ReactNode } from "react";
import { vi } from "vitest";
import type { SessionUser } from "@kelvor/shared";
import { ApiClient } from "../../src/api";
import type { Platform } from "../../src/platform/types";
import { initialState, type AppState } from "../../src/state/appState";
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
    present: vi.fn(async () => undefined),
    presentSelection: vi.fn(async () => undefined),
    goto: vi.fn(async () => undefined),
    next: vi.fn(async () => undefined),
    previous: vi.fn(async () => undefined),
    setBlank: vi.fn(async () => undefined),
    setDeckPage: vi.fn(async () => undefined),
    stopPresenting: vi.fn(async () => undefined),
    noteDeckPageCount: vi.fn(),
  };
}

export function WithContext({
  state,
  mocks,
  platform,
  children,
}: {
  state: AppState;
  mocks: ReturnType<typeof contextMocks>;
  /** The adapter the screen sees; an in-memory one when not given. */
  platform?: Platform;
  children: ReactNode;
}) {
  const [current, dispatch] = useReducer(reducer, state);
  const value: PresenterContextValue = {
    state: current,
    platform: platform ?? fakePlatform().platform,
    api: new ApiClient("http://console.test", memoryTokens().store),
    baseUrl: "http://console.test",
    ...mocks,
    stageState: selectStageState(current),
    stageOpenFailed: false,
    deckPageCount: null,
    signOut: async () => {
      await mocks.signOut();
      dispatch({ type: "signed-out" });
    },
    dismissNotice: () => dispatch({ type: "notice", notice: null }),
    dismissError: () => dispatch({ type: "error", error: null }),
  };
  return <PresenterContext.Provider value={value}>{children}</PresenterContext.Provider>;
}
