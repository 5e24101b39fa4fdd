// The presenting controller: it runs a session on a queue of item ids, keeps
// the stage window in step with it, records how long each item was on screen,
// runs the clock and owns the three system-wide shortcuts. It lives in the
// main window's provider; in the stage window every operation does nothing.
//
// Operations are not awaited by their callers: what goes wrong becomes a
// notice or an error in the application's slots. Broadcasts are never waited
// for in front of opening or closing the stage window, because a message that
// never settles must not hold a meeting up.
import { isCopyOfHandedFile, type ManifestItem } from "@kelvor/shared";
import {
  answersStageRequest,
  blankStageState,
  clampDeckPage,
  itemStageState,
  mainTakesPage,
  presentationMime,
  presentationPageCount,
  reportedPageCount,
} from "../../features/present/stageProtocol";
import { messageOf } from "../../lib/failure";
import type { ShowingRecord } from "../../lib/telemetry";
import type {
  Platform,
  ShortcutAction,
  ShortcutBinding,
  StageCloseOutcome,
  StageState,
  WindowInfo,
} from "../../platform/types";
import type { Action, AppState } from "../appState";
import { selectCurrentItem, selectSessionItem } from "../libraryQueries";

export const NOTHING_SELECTED = "Nothing selected to present.";
export const NOT_ON_DEVICE =
  "That item is not on this device yet. Download it first, or pick something already synced.";
export const STAGE_OPEN_FAILED = "Could not open the stage window. Presenting in this window instead.";
export const NO_STAGE_WINDOW =
  "There was no Stage window in this copy of the app to close. If one is still on screen, it belongs to another copy: quit every Kelvor Zuzozeviz process and start again.";

/** How long a cold web view may take to mount the stage page before the check looks. */
export const STAGE_LOAD_CHECK_MS = 5000;
/** Destroying a window is a message to the shell's event loop: the report is read this much later. */
export const STAGE_CLOSE_SETTLE_MS = 250;
export const CLOCK_STEP_MS = 1000;

export interface ShortcutRow extends ShortcutBinding {
  description: string;
}

/** The one table of shortcuts: registered with the platform and listed in the cockpit's legend. */
export const SHORTCUTS: readonly ShortcutRow[] = Object.freeze([
  { action: "blankScreen", accelerator: "CommandOrControl+B", description: "Blank the shared screen instantly" },
  { action: "nextItem", accelerator: "CommandOrControl+Right", description: "Next item in the run of show" },
  { action: "previousItem", accelerator: "CommandOrControl+Left", description: "Previous item in the run of show" },
]);

export type ShortcutHandlers = Partial<Record<ShortcutAction, () => void>>;

/**
 * The shortcut table for one render. Built from the rendered state, so that a
 * press that reaches both the system-wide key and the page's own key handling
 * computes the same new blank flag twice and toggles it once.
 */
export function shortcutHandlers(
  state: AppState,
  ops: Pick<PresentingOperations, "setBlank" | "next" | "previous">,
): ShortcutHandlers {
  const blank = state.presenting.blank;
  return {
    blankScreen: () => void ops.setBlank(!blank),
    nextItem: () => void ops.next(),
    previousItem: () => void ops.previous(),
  };
}

/** A window in one line, for the messages about the stage window. */
export function describeWindow(row: WindowInfo): string {
  return `${row.label} — ${row.url === "" ? "no address" : row.url}, ${row.visible ? "visible" : "hidden"}`;
}

export function stageNotLoadedError(row: WindowInfo): string {
  return (
    `The Stage window opened but no page loaded in it, so the client's screen is black: ${describeWindow(row)}. ` +
    "Press Present again — the same window is reused and a second attempt usually loads it — and quit every " +
    "other copy of Kelvor Zuzozeviz, because a window left behind by an older install looks exactly like this one."
  );
}

export type StopVerdict = { kind: "error" | "notice"; text: string } | null;

/**
 * What a stop's close outcome and the window report read after it say, as at
 * most one message. `closedByHand`: the stage window this session opened was
 * closed by the rep already, so finding none to close is what was expected.
 */
export function judgeStop(
  outcome: StageCloseOutcome,
  report: readonly WindowInfo[],
  closedByHand = false,
): StopVerdict {
  const stage = report.find((row) => row.label === "stage" && row.visible);
  if (stage) {
    return {
      kind: "error",
      text: outcome.existed
        ? `The Stage window did not close: ${describeWindow(stage)}`
        : `A window called stage is open that the close command could not find: ${describeWindow(stage)}`,
    };
  }
  if (!outcome.existed) {
    const others = report.filter((row) => row.visible && row.label !== "main");
    if (others.length > 0) {
      return {
        kind: "error",
        text: `The Stage window closed, and these windows did not: ${others.map(describeWindow).join("; ")}`,
      };
    }
    return closedByHand ? null : { kind: "notice", text: NO_STAGE_WINDOW };
  }
  return null;
}

export function stopFailedError(e: unknown): string {
  return `The Stage window would not close: ${messageOf(e, String(e))}`;
}

/**
 * The stage state derived from the application state, for the inline stage:
 * it follows the rendered session, with the address resolved when the item
 * went on stage.
 */
export function selectStageState(state: AppState): StageState {
  const item = selectCurrentItem(state);
  const { blank, deckPage } = state.presenting;
  const blob = item ? state.blobs[item.itemId] : undefined;
  return {
    blank: blank || item === null,
    kind: item?.kind ?? null,
    itemId: item?.itemId ?? null,
    title: item?.title ?? null,
    url: state.stageUrl,
    mime: item ? presentationMime(item) : null,
    pageCount: item ? presentationPageCount(item) : null,
    deckPage,
    cueInMs: null,
    cueOutMs: null,
    stale: item === null ? false : !blob || !isCopyOfHandedFile(blob, item),
  };
}

/** The operations that the context hands to the screens. */
export interface PresentingOperations {
  present(itemIds: readonly string[], startIndex: number): Promise<void>;
  presentSelection(): Promise<void>;
  goto(index: number): Promise<void>;
  next(): Promise<void>;
  previous(): Promise<void>;
  setBlank(blank: boolean): Promise<void>;
  setDeckPage(page: number): Promise<void>;
  stopPresenting(): Promise<void>;
  /** Opens the stage window again on what the session shows (after the rep closed it). */
  reopenStage(): Promise<void>;
  /** A page count that the inline stage's viewer found for an item. */
  noteDeckPageCount(itemId: string, count: number): void;
}

/** What the controller knows beyond the application state, for the presenting screen. */
export interface PresentingView {
  /**
   * The last attempt to open the stage window failed, so nothing is shown in
   * a separate window: the presenting screen draws the stage inline.
   */
  stageOpenFailed: boolean;
  /** The rep closed the stage window by hand during the session; nothing is shared until it opens again. */
  stageClosed: boolean;
  /** Page counts that a deck viewer reported, by item id. */
  viewerPageCounts: Readonly<Record<string, number>>;
}

/** The presenting members of the provider's context. */
export interface PresentingMembers extends PresentingOperations {
  /** The stage state for the inline layout. */
  stageState: StageState;
  /** The last stage-window open failed: present inline. */
  stageOpenFailed: boolean;
  /** The rep closed the stage window by hand. */
  stageClosed: boolean;
  /** The current deck's page count as its viewer reported it, or null. */
  deckPageCount: number | null;
}

/** The context's presenting members for one render. */
export function presentingMembers(
  controller: PresentingController,
  state: AppState,
  view: PresentingView,
): PresentingMembers {
  const item = selectCurrentItem(state);
  return {
    present: controller.present,
    presentSelection: controller.presentSelection,
    goto: controller.goto,
    next: controller.next,
    previous: controller.previous,
    setBlank: controller.setBlank,
    setDeckPage: controller.setDeckPage,
    stopPresenting: controller.stopPresenting,
    reopenStage: controller.reopenStage,
    noteDeckPageCount: controller.noteDeckPageCount,
    stageState: selectStageState(state),
    stageOpenFailed: view.stageOpenFailed,
    stageClosed: view.stageClosed,
    deckPageCount: item ? (view.viewerPageCounts[item.itemId] ?? null) : null,
  };
}

export interface PresentingDeps {
  platform: Platform;
  /** The synchronous copy of the state: what every step after an await reads. */
  stateRef: { readonly current: AppState };
  dispatch(action: Action): void;
  telemetry: {
    record(showing: ShowingRecord): unknown;
    flush(): Promise<void>;
  };
  refreshCatalogue(): Promise<void>;
  /** Wall-clock milliseconds. */
  now?: () => number;
}

interface OpenSlot {
  itemId: string;
  versionId: string | null;
  startedAt: number;
}

const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

export class PresentingController implements PresentingOperations {
  /** Replaced by the provider on every render; the registered shortcut handler runs its entries. */
  handlers: ShortcutHandlers = {};

  private readonly platform: Platform;
  private readonly stateRef: { readonly current: AppState };
  private readonly dispatch: (action: Action) => void;
  private readonly telemetry: PresentingDeps["telemetry"];
  private readonly refreshCatalogue: () => Promise<void>;
  private readonly now: () => number;
  private slot: OpenSlot | null = null;
  /**
   * Moves on at every opening of the stage window and at every stop. A load
   * check acts only when no later open or stop happened after it was
   * scheduled: a check from an earlier window must not judge a window that a
   * later Present built.
   */
  private generation = 0;
  private view: PresentingView = { stageOpenFailed: false, stageClosed: false, viewerPageCounts: {} };
  private readonly listeners = new Set<() => void>();

  constructor(deps: PresentingDeps) {
    this.platform = deps.platform;
    this.stateRef = deps.stateRef;
    this.dispatch = deps.dispatch;
    this.telemetry = deps.telemetry;
    this.refreshCatalogue = deps.refreshCatalogue;
    this.now = deps.now ?? Date.now;
  }

  private get isStage(): boolean {
    return this.platform.isStageWindow();
  }

  // ---- the controller's own view state

  getView = (): PresentingView => this.view;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  private setView(patch: Partial<PresentingView>): void {
    const next = { ...this.view, ...patch };
    if ((Object.keys(patch) as Array<keyof PresentingView>).every((k) => next[k] === this.view[k])) return;
    this.view = next;
    for (const listener of [...this.listeners]) listener();
  }

  noteDeckPageCount = (itemId: string, count: number): void => {
    if (!Number.isInteger(count) || count < 1) return;
    if (this.view.viewerPageCounts[itemId] === count) return;
    this.setView({ viewerPageCounts: { ...this.view.viewerPageCounts, [itemId]: count } });
  };

  /** The page count to hold the current deck to: its viewer's, else the catalogue's, else none. */
  private pageCountOf(item: ManifestItem | null): number | null {
    if (!item) return null;
    return this.view.viewerPageCounts[item.itemId] ?? presentationPageCount(item);
  }

  // ---- messages

  private notice(text: string): void {
    this.dispatch({ type: "notice", notice: text });
  }

  private error(text: string): void {
    this.dispatch({ type: "error", error: text });
  }

  /** Sends one state to every window; a failure is not reported. */
  private broadcast(state: StageState): Promise<void> {
    try {
      return this.platform.broadcastStage(state).catch(() => undefined);
    } catch {
      return Promise.resolve();
    }
  }

  // ---- building a state

  /**
   * The stage state of an item: the blank state without an item or when
   * blanked; the item without an address when it has no local bytes (or the
   * catalogue lacks it); otherwise its full state with the stored bytes'
   * address. Rejects when the platform cannot give that address.
   */
  buildStageState = async (
    itemId: string | null,
    options: { blank?: boolean; deckPage?: number } = {},
  ): Promise<StageState> => {
    const state = this.stateRef.current;
    const deckPage = options.deckPage ?? state.presenting.deckPage;
    if (itemId === null || options.blank) return blankStageState(deckPage);
    const item = selectSessionItem(state, itemId);
    const blob = state.blobs[itemId];
    if (!item || !blob) return blankStageState(deckPage, { itemId, title: item?.title ?? null });
    const url = await this.platform.resolveUrl(blob);
    return itemStageState(item, blob, url, deckPage);
  };

  /**
   * The state of what the session shows, for a blank switched off, a page
   * turn and a request from the stage. Outside a session nothing is on stage:
   * the item selected in the library must not appear on a screen a client
   * sees because a stage window happened to ask.
   */
  private async sessionStageState(options: { blank: boolean; deckPage: number }): Promise<StageState> {
    const state = this.stateRef.current;
    if (!state.presenting.active) return blankStageState(options.deckPage);
    const item = selectCurrentItem(state);
    try {
      return await this.buildStageState(item?.itemId ?? null, options);
    } catch {
      // No address for the bytes: the stage says it is waiting for the item.
      return blankStageState(options.deckPage, item ? { itemId: item.itemId, title: item.title } : undefined);
    }
  }

  // ---- putting an item on stage

  /** The common body of every way an item goes on stage. */
  presentAt = async (queue: readonly string[], index: number): Promise<void> => {
    if (this.isStage) return;
    const itemId = Number.isInteger(index) && index >= 0 && index < queue.length ? queue[index]! : null;
    if (itemId === null) {
      this.notice(NOTHING_SELECTED);
      return;
    }
    let built: StageState;
    try {
      // A new item opens on page 1: the session's page still belongs to the item being left.
      built = await this.buildStageState(itemId, { deckPage: 1 });
    } catch (e) {
      this.notice(messageOf(e, NOT_ON_DEVICE));
      return;
    }
    const url = built.url;
    if (url === null) {
      this.notice(NOT_ON_DEVICE);
      return;
    }

    const now = this.now();
    this.closeSlot(now);
    const current = this.stateRef.current;
    const item = selectSessionItem(current, itemId);
    this.slot = { itemId, versionId: item?.currentVersionId ?? null, startedAt: now };

    this.dispatch({ type: "stage-url", stageUrl: url });
    if (!current.presenting.active) {
      this.dispatch({ type: "present-start", queue: queue.slice(), index, stageUrl: url, nowMs: now });
    } else {
      this.dispatch({ type: "present-goto", index, stageUrl: url, nowMs: now });
      // The stage now shows the item, so the session is no longer blank either.
      if (current.presenting.blank) this.dispatch({ type: "present-blank", blank: false });
    }
    // Not awaited: the stage page asks for the state when it mounts, so it
    // arrives by one route or the other.
    void this.broadcast(built);
    await this.openStage();
  };

  /**
   * Shows the stage window, building it when there is none, where the build
   * has one; a failure says so and the session goes on inline.
   */
  private async openStage(): Promise<void> {
    if (!this.platform.capabilities.multiWindow) return;
    const generation = ++this.generation;
    try {
      await this.platform.openStageWindow();
    } catch (e) {
      this.setView({ stageOpenFailed: true });
      this.notice(e instanceof Error ? messageOf(e, STAGE_OPEN_FAILED) : STAGE_OPEN_FAILED);
      return;
    }
    this.setView({ stageOpenFailed: false, stageClosed: false });
    void this.confirmStageLoaded(generation);
  }

  /**
   * Has the stage window built ahead where the build can (hidden until
   * Present shows it), so that Present need not wait for a new window and
   * its page. A failure costs nothing: Present builds the window then.
   */
  prepareStage = async (): Promise<void> => {
    if (this.isStage || !this.platform.capabilities.multiWindow || !this.platform.prepareStageWindow) return;
    try {
      await this.platform.prepareStageWindow();
    } catch {
      // Present builds it then.
    }
  };

  /** The new window's page asks for the state when it mounts, and gets the session's item and page. */
  reopenStage = async (): Promise<void> => {
    if (this.isStage || !this.stateRef.current.presenting.active) return;
    await this.openStage();
  };

  /**
   * The rep closed the stage window by hand during a session: the cockpit
   * must not go on saying it shares it, and a load check still waiting
   * would judge a window that is gone.
   */
  private stageClosedByHand = (): void => {
    if (!this.stateRef.current.presenting.active) return;
    this.generation += 1;
    this.setView({ stageClosed: true });
  };

  present = (itemIds: readonly string[], startIndex: number): Promise<void> => this.presentAt(itemIds, startIndex);

  presentSelection = async (): Promise<void> => {
    const state = this.stateRef.current;
    const item = selectCurrentItem(state);
    if (!item) return;
    const slots = state.suggestion?.slots ?? [];
    const queue = slots.map((slot) => slot.itemId);
    const at = queue.indexOf(item.itemId);
    if (slots.length > 0 && at >= 0) return this.presentAt(queue, at);
    return this.presentAt([item.itemId], 0);
  };

  goto = (index: number): Promise<void> => this.presentAt(this.stateRef.current.presenting.queue, index);

  /** Queue and index outlive a stop, so after one this starts a new session on the neighbour. */
  next = async (): Promise<void> => {
    const { queue, index } = this.stateRef.current.presenting;
    if (index + 1 < queue.length) await this.presentAt(queue, index + 1);
  };

  previous = async (): Promise<void> => {
    const { queue, index } = this.stateRef.current.presenting;
    if (index > 0) await this.presentAt(queue, index - 1);
  };

  setBlank = async (blank: boolean): Promise<void> => {
    if (this.isStage) return;
    this.dispatch({ type: "present-blank", blank });
    const built = await this.sessionStageState({ blank, deckPage: this.stateRef.current.presenting.deckPage });
    await this.broadcast(built);
  };

  /**
   * Turns the deck on stage. The stage hears first: the page goes out before
   * the session's page changes, so the render that change causes does not
   * stand between the rep's key and the client's screen. A page beyond the
   * deck's known end is held to its last page.
   */
  setDeckPage = async (page: number): Promise<void> => {
    if (this.isStage) return;
    const state = this.stateRef.current;
    const target = clampDeckPage(page, this.pageCountOf(selectCurrentItem(state)));
    const built = await this.sessionStageState({ blank: state.presenting.blank, deckPage: target });
    const sent = this.broadcast({ ...built, deckPage: target });
    this.dispatch({ type: "present-deck-page", page: target });
    await sent;
  };

  // ---- the stage window

  /** Five seconds after an opening, says so when the stage window shows no page. */
  confirmStageLoaded = async (generation = this.generation): Promise<void> => {
    await sleep(STAGE_LOAD_CHECK_MS);
    if (generation !== this.generation) return;
    let report: WindowInfo[];
    try {
      report = await this.platform.windowReport();
    } catch {
      return;
    }
    if (generation !== this.generation) return;
    const row = report.find((r) => r.label === "stage");
    // Null is a build that cannot tell: only a plain false is a page that never mounted.
    if (!row || row.mounted !== false) return;
    this.error(stageNotLoadedError(row));
  };

  /** Records the showing that ends now, if one is open. */
  closeSlot = (now = this.now()): void => {
    const slot = this.slot;
    if (!slot) return;
    this.slot = null;
    this.telemetry.record({
      itemId: slot.itemId,
      versionId: slot.versionId,
      runOfShowId: null,
      startedAt: new Date(slot.startedAt).toISOString(),
      endedAt: new Date(now).toISOString(),
    });
  };

  stopPresenting = async (): Promise<void> => {
    if (this.isStage) return;
    this.closeSlot();
    this.generation += 1;
    const closedByHand = this.view.stageClosed;
    this.setView({ stageClosed: false });
    this.dispatch({ type: "present-stop" });
    // Not awaited: closing is what the rep asked for.
    void this.broadcast(blankStageState(1));
    try {
      const outcome = await this.platform.closeStageWindow();
      await sleep(STAGE_CLOSE_SETTLE_MS);
      const report = await this.platform.windowReport();
      const verdict = judgeStop(outcome, report, closedByHand);
      if (verdict?.kind === "error") this.error(verdict.text);
      else if (verdict?.kind === "notice") this.notice(verdict.text);
    } catch (e) {
      this.error(stopFailedError(e));
    }
    // The re-read starts what waited while the session ran (mirror pass, removals).
    void this.telemetry.flush();
    void this.refreshCatalogue();
  };

  // ---- life in the main window

  /** Answers a stage request with what the session shows. */
  private answerRequest = (): void => {
    if (!answersStageRequest(this.isStage)) return;
    const { blank, deckPage } = this.stateRef.current.presenting;
    void this.sessionStageState({ blank, deckPage }).then((state) => this.broadcast(state));
  };

  /** Takes the page (and a viewer's page count) from a state the stage window sent. */
  private takeStageState = (incoming: StageState): void => {
    const state = this.stateRef.current;
    const item = selectCurrentItem(state);
    const session = { itemId: item?.itemId ?? null, deckPage: state.presenting.deckPage };
    const count = item ? reportedPageCount(session, presentationPageCount(item), incoming) : null;
    if (item && count !== null) this.noteDeckPageCount(item.itemId, count);
    const page = mainTakesPage(session, incoming);
    if (page !== null) this.dispatch({ type: "present-deck-page", page });
  };

  /**
   * The main window's side for the provider's life: the stage exchange and the
   * shortcuts, held whether or not a session runs. Answers the undoing.
   */
  attach(): () => void {
    if (this.isStage) return () => undefined;
    const offRequest = this.platform.onStageRequest(this.answerRequest);
    const offState = this.platform.onStageState(this.takeStageState);
    const offClosed = this.platform.onStageClosed(this.stageClosedByHand);
    const bindings = SHORTCUTS.map(({ action, accelerator }) => ({ action, accelerator }));
    // A refused registration is not reported: the cockpit's own keys still work.
    void this.platform
      .registerShortcuts(bindings, (action) => this.handlers[action]?.())
      .catch(() => undefined);
    return () => {
      offRequest();
      offState();
      offClosed();
      void this.platform.unregisterShortcuts().catch(() => undefined);
    };
  }

  /** The presenting clock while a session is active; answers its stop. */
  runClock(): () => void {
    if (this.isStage) return () => undefined;
    const timer = setInterval(() => this.dispatch({ type: "tick", nowMs: this.now() }), CLOCK_STEP_MS);
    return () => clearInterval(timer);
  }
}
