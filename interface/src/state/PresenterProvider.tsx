// The interface's composition root: builds the platform adapter, the
// catalogue-server client, the telemetry queue and the download coordinator
// once, owns the state and performs every effect; screens reach it through
// `usePresenter`.
import { createContext, useContext, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import type { ApiClient, ChangePasswordRequest, ChangePasswordResult } from "../api";
import { defaultBaseUrl, facetApi } from "../api";
import type { SyncOptions } from "../lib/downloads";
import type { RepRating } from "../lib/telemetry";
import { createPlatform } from "../platform";
import type { Platform } from "../platform/types";
import type { AppState } from "./appState";
import { AppStoreContext, type AppStoreHandle } from "./appStore";
import { exposeForAutomation } from "./automation";
import { facetOperations, type FacetOperations } from "./operations/facets";
import { planOperations, type PlanOperations } from "./operations/plan";
import { PresentingController, presentingMembers, shortcutHandlers, type PresentingMembers } from "./operations/presenting";
import { suggestOperations, type SuggestOperations } from "./operations/suggest";
import { PresenterSession } from "./session";
import type { SignInRequest } from "./signIn";

/** Deck covers; the PDF engine's code loads with the first one or when the engine is started ahead, not with the page. */
const renderDeckCover = (url: string) => import("../lib/pdf").then((pdf) => pdf.renderDeckCover(url));
const startPdfEngine = () => import("../lib/pdf").then((pdf) => pdf.startPdfEngine());

/** The workspace's facet values (loading them stays inside the provider). */
export type FacetMembers = Pick<FacetOperations, "addFacetValue" | "removeFacetValue">;

/** The run of show and the item open in the library. */
export type PlanMembers = PlanOperations;

/** The guided suggestion for a described meeting. */
export type SuggestMembers = SuggestOperations;

/** What every screen receives from the provider root (and the feature groups it extends). */
export interface PresenterContextValue extends PresentingMembers, FacetMembers, PlanMembers, SuggestMembers {
  state: AppState;
  platform: Platform;
  /** The authenticated client. */
  api: ApiClient;
  /** The catalogue server's base address. */
  baseUrl: string;
  /** Never raises: the outcome is in the state. */
  signIn(req: SignInRequest): Promise<void>;
  /** Completes when signed out. */
  signOut(): Promise<void>;
  /** Answers how many other devices were signed out, or raises. */
  changePassword(req: ChangePasswordRequest): Promise<ChangePasswordResult>;
  /** One mirror pass, optionally fetching some items first; answers its failure's sentence or null. */
  syncNow(options?: SyncOptions): Promise<string | null>;
  /** Re-reads the catalogue; never raises. */
  refreshCatalogue(): Promise<void>;
  /** A thumbs up (1) or down (-1) on an item's newest showing. */
  rate(itemId: string, rating: RepRating): void;
  dismissNotice(): void;
  dismissError(): void;
}

/** Exported for screens rendered on their own (tests); the app reaches it through `usePresenter`. */
export const PresenterContext = createContext<PresenterContextValue | null>(null);

export function usePresenter(): PresenterContextValue {
  const value = useContext(PresenterContext);
  if (!value) throw new Error("usePresenter must be used inside PresenterProvider");
  return value;
}

export interface PresenterProviderProps {
  children?: ReactNode;
  /** The adapter to use; the page's own (`createPlatform`) when not given. */
  platform?: Platform;
}

export function PresenterProvider({ children, platform }: PresenterProviderProps) {
  const [session] = useState(
    () =>
      new PresenterSession({ platform: platform ?? createPlatform(), baseUrl: defaultBaseUrl(), renderDeckCover }),
  );
  const state = useSyncExternalStore(session.subscribe, session.getState);
  const [presenting] = useState(() => new PresentingController(session));
  const presentingView = useSyncExternalStore(presenting.subscribe, presenting.getView);
  // Replaced on every render, so a shortcut acts on the state the rep sees.
  presenting.handlers = shortcutHandlers(state, presenting);
  const [facets] = useState(() =>
    facetOperations({ facets: facetApi(session.api), dispatch: session.dispatch, current: session.getState }),
  );
  const [plan] = useState(() =>
    planOperations({ current: session.getState, dispatch: session.dispatch, persist: session.persist }),
  );
  const [suggestions] = useState(() =>
    suggestOperations({ suggestRunOfShow: (context) => session.api.suggestRunOfShow(context), dispatch: session.dispatch }),
  );

  useEffect(() => session.attach(), [session]);
  useEffect(() => session.watchCatalogue(), [session]);
  useEffect(() => session.keepDocumentOnClose(), [session]);
  useEffect(() => session.watchOtherTabs(), [session]);
  useEffect(() => presenting.attach(), [presenting]);
  useEffect(() => {
    if (!__KELVOR_AUTOMATION__) return undefined;
    return exposeForAutomation({
      state: () => session.stateRef.current,
      platform: session.platform,
      presenting,
    });
  }, [session, presenting]);
  const presentingActive = state.presenting.active;
  useEffect(() => (presentingActive ? presenting.runClock() : undefined), [presenting, presentingActive]);

  const ready = state.status === "ready";
  // Not for an account that must choose its password first: the server refuses it.
  const reporting = ready && state.user?.mustChangePassword !== true;
  useEffect(() => (reporting ? session.scheduleTelemetry() : undefined), [session, reporting]);
  // Signed in, the rep may present at any moment: the stage window is built ahead.
  useEffect(() => {
    if (reporting) void presenting.prepareStage();
  }, [presenting, reporting]);
  // The PDF engine starts ahead where a deck may soon show (the stage window,
  // and the main window once its catalogue holds decks), so the first deck
  // opened or presented does not wait for the engine to load.
  const holdsDecks = state.manifest?.items.some((item) => item.kind === "deck") ?? false;
  const pdfAhead = session.isStage || (reporting && holdsDecks);
  useEffect(() => {
    if (pdfAhead) void startPdfEngine();
  }, [pdfAhead]);
  // The workspace's facet values, read at each arrival at ready (main window only).
  useEffect(() => {
    if (reporting && !session.isStage) void facets.loadFacets();
  }, [session, facets, reporting]);

  const value = useMemo<PresenterContextValue>(
    () => ({
      state,
      platform: session.platform,
      api: session.api,
      baseUrl: session.baseUrl,
      signIn: session.signIn,
      signOut: session.signOut,
      changePassword: session.changePassword,
      syncNow: session.syncNow,
      refreshCatalogue: session.refreshCatalogue,
      rate: session.rate,
      dismissNotice: session.dismissNotice,
      dismissError: session.dismissError,
      ...presentingMembers(presenting, state, presentingView),
      addFacetValue: facets.addFacetValue,
      removeFacetValue: facets.removeFacetValue,
      ...plan,
      ...suggestions,
    }),
    [session, state, presenting, presentingView, facets, plan, suggestions],
  );
  const latest = useRef(value);
  latest.current = value;
  const [store] = useState<AppStoreHandle>(() => ({
    getState: session.getState,
    subscribe: session.subscribe,
    presenter: () => latest.current,
  }));

  return (
    <AppStoreContext.Provider value={store}>
      <PresenterContext.Provider value={value}>{children}</PresenterContext.Provider>
    </AppStoreContext.Provider>
  );
}
