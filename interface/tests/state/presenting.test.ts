import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ManifestItem, RunOfShowSuggestion } from "@kelvor/shared";
import type { ShowingRecord } from "../../src/lib/telemetry";
import type { Platform, StageCloseOutcome, StageState, WindowInfo } from "../../src/platform/types";
import { initialState, type Action, type AppState } from "../../src/state/appState";
import {
  NOTHING_SELECTED,
  NOT_ON_DEVICE,
  NO_STAGE_WINDOW,
  PresentingController,
  STAGE_OPEN_FAILED,
  describeWindow,
  shortcutHandlers,
} from "../../src/state/operations/presenting";
import { reducer } from "../../src/state/reducer";
import { blobOf, item, manifest } from "./catalogueFixtures";
import { fakePlatform } from "./fakePlatform";

function deckItem(itemId: string, pageCount: number): ManifestItem {
  const deck = item(itemId, { kind: "deck" });
  deck.artifacts[0]!.pageCount = pageCount;
  return deck;
}

const ITEMS = [item("v1"), item("i1", { kind: "image" }), deckItem("d1", 40), deckItem("d2", 20), item("absent")];
const BLOBS = Object.fromEntries(
  ["v1", "i1", "d1", "d2"].map((id) => [id, { ...blobOf(id), mime: id.startsWith("d") ? "application/pdf" : "video/mp4" }]),
);

const stageRow = (patch: Partial<WindowInfo> = {}): WindowInfo => ({
  label: "stage",
  url: "app://localhost/index.html",
  visible: true,
  title: "Kelvor Zuzozeviz 0.1.15 — Stage",
  mounted: true,
  ...patch,
});
const mainRow: WindowInfo = { label: "main", url: "app://localhost/index.html", visible: true, title: "Kelvor Zuzozeviz", mounted: false };

interface RigOptions {
  state?: Partial<AppState>;
  multiWindow?: boolean;
  overrides?: Partial<Platform>;
}

/** The controller over the real reducer, a fake platform and a recording telemetry queue. */
function rig(options: RigOptions = {}) {
  const stateRef = {
    current: { ...initialState(), status: "ready", manifest: manifest(ITEMS), blobs: BLOBS, ...options.state } as AppState,
  };
  const actions: Action[] = [];
  const dispatch = (action: Action) => {
    actions.push(action);
    stateRef.current = reducer(stateRef.current, action);
  };
  const broadcasts: StageState[] = [];
  const opened: number[] = [];
  const shell = {
    report: [mainRow, stageRow()] as WindowInfo[],
    close: { existed: true, labels: ["main", "stage"] } as StageCloseOutcome,
    open: async (): Promise<void> => undefined,
  };
  const fake = fakePlatform({
    overrides: {
      capabilities: { ...fakePlatform().platform.capabilities, multiWindow: options.multiWindow ?? true },
      resolveUrl: async (blob) => `http://127.0.0.1:4100/tok${blob.handle}`,
      broadcastStage: async (state) => {
        broadcasts.push(state);
      },
      openStageWindow: async () => {
        opened.push(Date.now());
        await shell.open();
      },
      closeStageWindow: async () => shell.close,
      windowReport: async () => shell.report,
      ...options.overrides,
    },
  });
  const recorded: ShowingRecord[] = [];
  const telemetry = { record: (showing: ShowingRecord) => recorded.push(showing), flush: vi.fn(async () => undefined) };
  const refreshCatalogue = vi.fn(async () => undefined);
  const controller = new PresentingController({
    platform: fake.platform,
    stateRef,
    dispatch,
    telemetry,
    refreshCatalogue,
  });
  return {
    controller,
    stateRef,
    dispatch,
    actions,
    broadcasts,
    opened,
    shell,
    recorded,
    telemetry,
    refreshCatalogue,
    get state() {
      return stateRef.current;
    },
    get slot() {
      return stateRef.current.presenting;
    },
  };
}

/** Lets every pending promise settle without moving the clock. */
const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers({ now: new Date("2025-05-01T10:00:00.000Z") });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("starting a session", () => {
  const suggestion = (ids: string[]): RunOfShowSuggestion => ({
    slots: ids.map((itemId) => ({ itemId, arc: "proof", reason: "fits" })),
    notes: [],
    totalSeconds: 0,
    targetSeconds: 0,
  });

  it.each([
    { held: ["i1", "d1", "v1"], queue: ["i1", "d1", "v1"], index: 1, case: "runs through a suggestion that lists the page's item, from it" },
    { held: ["i1", "v1"], queue: ["d1"], index: 0, case: "presents the page's item alone when the suggestion does not list it" },
    { held: [], queue: ["d1"], index: 0, case: "presents the item alone when the suggestion has no slots" },
  ])("presentSelection $case", async ({ held, queue, index }) => {
    const r = rig({ state: { selectedItemId: "d1", suggestion: suggestion(held) } });
    await r.controller.presentSelection();
    expect(r.slot).toMatchObject({ active: true, queue, index, deckPage: 1, blank: false });
    expect(r.broadcasts.at(-1)).toMatchObject({ itemId: "d1", kind: "deck", blank: false, deckPage: 1 });
    expect(r.opened).toHaveLength(1);
  });

  it("puts the item's full state on stage and opens the stage window after the broadcast, without waiting for it", async () => {
    let release!: () => void;
    const r = rig({ overrides: { broadcastStage: () => new Promise<void>((done) => (release = done)) } });
    await r.controller.present(["v1", "i1"], 0);
    // The broadcast never settled, and the window opened all the same.
    expect(r.opened).toHaveLength(1);
    expect(r.state.stageUrl).toBe(`http://127.0.0.1:4100/tok${BLOBS.v1!.handle}`);
    release();
  });

  it("raises the not-on-this-device notice for an item without local bytes and changes nothing", async () => {
    const r = rig();
    await r.controller.present(["v1", "absent", "i1"], 0);
    await vi.advanceTimersByTimeAsync(3000);
    const before = { presenting: r.state.presenting, stageUrl: r.state.stageUrl };
    const sent = r.broadcasts.length;
    await r.controller.next();
    expect(r.state.notice).toBe(NOT_ON_DEVICE);
    expect({ presenting: r.state.presenting, stageUrl: r.state.stageUrl }).toEqual(before);
    expect(r.broadcasts).toHaveLength(sent);
    expect(r.opened).toHaveLength(1);
    expect(r.recorded).toEqual([]); // the slot of v1 is still open
    // A row further on (goto) moves past it.
    await r.controller.goto(2);
    expect(r.slot.index).toBe(2);
    expect(r.recorded.map((s) => s.itemId)).toEqual(["v1"]);
  });

  it("starts nothing when the first item of a queue is not on the laptop", async () => {
    const r = rig();
    await r.controller.present(["absent", "v1"], 0);
    expect(r.state.notice).toBe(NOT_ON_DEVICE);
    expect(r.slot.active).toBe(false);
    expect(r.broadcasts).toEqual([]);
  });

  it.each([
    { queue: ["v1", "i1"], index: 2 },
    { queue: [], index: 0 },
    { queue: ["v1"], index: -1 },
  ])("presenting index $index of $queue raises “Nothing selected to present.”", async ({ queue, index }) => {
    const r = rig();
    await r.controller.present(queue, index);
    expect(r.state.notice).toBe(NOTHING_SELECTED);
    expect(r.actions.map((a) => a.type)).toEqual(["notice"]);
  });

  it("shows the rejection of an address as the notice, and presents nothing", async () => {
    const r = rig({
      overrides: { resolveUrl: async () => Promise.reject(new Error("No local copy of d1.pdf. Download it again.")) },
    });
    await r.controller.present(["d1"], 0);
    expect(r.state.notice).toBe("No local copy of d1.pdf. Download it again.");
    expect(r.slot.active).toBe(false);
  });
});

describe("moving through a session", () => {
  it("opens a second deck on page 1 after the first was read to page 14, in the state and on the stage", async () => {
    const r = rig();
    await r.controller.present(["d1", "d2"], 0);
    await r.controller.setDeckPage(14);
    expect(r.slot.deckPage).toBe(14);
    await r.controller.next();
    expect(r.slot).toMatchObject({ index: 1, deckPage: 1 });
    expect(r.broadcasts.at(-1)).toMatchObject({ itemId: "d2", deckPage: 1 });
  });

  it("restarts the item on stage when its own row is chosen: a new slot, page 1, the window shown again", async () => {
    const r = rig();
    await r.controller.present(["d1", "d2"], 0);
    await vi.advanceTimersByTimeAsync(2000);
    await r.controller.setDeckPage(6);
    await r.controller.goto(0);
    expect(r.slot).toMatchObject({ index: 0, deckPage: 1, active: true });
    expect(r.opened).toHaveLength(2);
    expect(r.broadcasts.at(-1)).toMatchObject({ itemId: "d1", deckPage: 1, blank: false });
    expect(r.recorded).toEqual([
      {
        itemId: "d1",
        versionId: "d1-v1",
        runOfShowId: null,
        startedAt: "2025-05-01T10:00:00.000Z",
        endedAt: "2025-05-01T10:00:02.000Z",
      },
    ]);
  });

  it("goes back to an item the studio destroyed mid-session, whose copy the session keeps", async () => {
    const r = rig();
    await r.controller.present(["d1", "v1"], 0);
    r.dispatch({ type: "manifest", manifest: manifest(ITEMS.filter((i) => i.itemId !== "d1")) });
    await r.controller.next();
    await r.controller.previous();
    expect(r.state.notice).toBeNull();
    expect(r.slot).toMatchObject({ index: 0, active: true });
    expect(r.broadcasts.at(-1)).toMatchObject({ itemId: "d1", kind: "deck", blank: false, url: expect.stringContaining("/d1-d1-v1-") });
    r.controller.closeSlot();
    expect(r.recorded.map((s) => [s.itemId, s.versionId])).toEqual([
      ["d1", "d1-v1"],
      ["v1", "v1-v1"],
      ["d1", "d1-v1"],
    ]);
  });

  it("does nothing before the first item or after the last", async () => {
    const r = rig();
    await r.controller.present(["v1", "i1"], 0);
    await r.controller.previous();
    expect(r.slot.index).toBe(0);
    await r.controller.next();
    await r.controller.next();
    expect(r.slot.index).toBe(1);
    expect(r.opened).toHaveLength(2);
  });

  it("holds a page beyond the deck's end to the count its viewer reported", async () => {
    const r = rig();
    await r.controller.present(["d1"], 0);
    const broadcastPages = () => r.broadcasts.map((s) => s.deckPage);
    // The catalogue says 40 pages; the viewer found 36.
    r.controller.noteDeckPageCount("d1", 36);
    await r.controller.setDeckPage(50);
    expect(r.slot.deckPage).toBe(36);
    expect(broadcastPages().at(-1)).toBe(36);
    // Another deck's count does not hold this one.
    r.controller.noteDeckPageCount("d2", 3);
    await r.controller.setDeckPage(38);
    expect(r.slot.deckPage).toBe(36);
    await r.controller.setDeckPage(0);
    expect(r.slot.deckPage).toBe(1);
    expect(broadcastPages().at(-1)).toBe(1);
  });

  it("holds a page to the catalogue's count until a viewer reports one", async () => {
    const r = rig();
    await r.controller.present(["d2"], 0);
    await r.controller.setDeckPage(25);
    expect(r.slot.deckPage).toBe(20);
  });

  it("ends a blank when another item goes on stage, so cockpit and stage agree", async () => {
    const r = rig();
    await r.controller.present(["v1", "i1"], 0);
    await r.controller.setBlank(true);
    expect(r.broadcasts.at(-1)).toMatchObject({ blank: true, itemId: null });
    await r.controller.next();
    expect(r.slot.blank).toBe(false);
    expect(r.broadcasts.at(-1)).toMatchObject({ blank: false, itemId: "i1" });
  });

  it("blanks with the blank state and restores the item with the session's page", async () => {
    const r = rig();
    await r.controller.present(["d1"], 0);
    await r.controller.setDeckPage(12);
    await r.controller.setBlank(true);
    expect(r.broadcasts.at(-1)).toEqual({ ...r.broadcasts.at(-1), blank: true, itemId: null, url: null, deckPage: 12 });
    await r.controller.setBlank(false);
    expect(r.broadcasts.at(-1)).toMatchObject({ blank: false, itemId: "d1", deckPage: 12 });
  });

  it("ticks the clock every second while a session runs", async () => {
    const r = rig();
    await r.controller.present(["v1"], 0);
    const stop = r.controller.runClock();
    await vi.advanceTimersByTimeAsync(3000);
    expect(r.slot.elapsedMs).toBe(3000);
    stop();
    await vi.advanceTimersByTimeAsync(3000);
    expect(r.slot.elapsedMs).toBe(3000);
  });
});

describe("the stage window's checks", () => {
  it("says the screen is black when the stage page has not mounted 5 s after opening, naming the row", async () => {
    const r = rig();
    r.shell.report = [mainRow, stageRow({ mounted: false, url: "unknown", visible: false })];
    await r.controller.present(["v1"], 0);
    await vi.advanceTimersByTimeAsync(4999);
    expect(r.state.error).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(r.state.error).toBe(
      "The Stage window opened but no page loaded in it, so the client's screen is black: stage — unknown, hidden. " +
        "Press Present again — the same window is reused and a second attempt usually loads it — and quit every other " +
        "copy of Kelvor Zuzozeviz, because a window left behind by an older install looks exactly like this one.",
    );
  });

  it.each([
    { case: "a build that cannot tell (mounted null)", report: [stageRow({ mounted: null })] },
    { case: "a mounted page", report: [mainRow, stageRow()] },
    { case: "no stage row", report: [mainRow] },
  ])("raises nothing for $case", async ({ report }) => {
    const r = rig();
    r.shell.report = report;
    await r.controller.present(["v1"], 0);
    await vi.advanceTimersByTimeAsync(6000);
    expect(r.state.error).toBeNull();
  });

  it("raises nothing from an earlier window's check after Stop and Present", async () => {
    const r = rig();
    await r.controller.present(["v1", "i1"], 0);
    await vi.advanceTimersByTimeAsync(1000);
    r.shell.report = [mainRow];
    const stopping = r.controller.stopPresenting();
    await vi.advanceTimersByTimeAsync(250);
    await stopping;
    expect(r.state.error).toBeNull();
    // The new window is still loading when the first window's check comes due.
    r.shell.report = [mainRow, stageRow({ mounted: false })];
    await r.controller.present(["v1", "i1"], 0);
    await vi.advanceTimersByTimeAsync(3800); // the first window's check is due now
    expect(r.state.error).toBeNull();
    // The new window's own check still judges it.
    await vi.advanceTimersByTimeAsync(1300);
    expect(r.state.error).toMatch(/^The Stage window opened but no page loaded in it/);
  });

  it("keeps presenting when the window cannot open, and says to use the inline layout until an open succeeds", async () => {
    const r = rig();
    r.shell.open = () => Promise.reject("could not open the stage window: no display");
    await r.controller.present(["v1", "i1"], 0);
    expect(r.state.notice).toBe(STAGE_OPEN_FAILED);
    expect(r.slot.active).toBe(true);
    expect(r.controller.getView().stageOpenFailed).toBe(true);
    await vi.advanceTimersByTimeAsync(6000);
    expect(r.state.error).toBeNull(); // no load check for a window that never opened

    r.shell.open = () => Promise.reject(new Error("The browser blocked the stage window. Allow pop-ups for this app, then press Present again."));
    await r.controller.next();
    expect(r.state.notice).toBe("The browser blocked the stage window. Allow pop-ups for this app, then press Present again.");

    r.shell.open = async () => undefined;
    await r.controller.previous();
    expect(r.controller.getView().stageOpenFailed).toBe(false);
  });

  describe("closed by hand", () => {
    /** A rig whose platform lets the test close the stage window as the rep would. */
    function withHandClose() {
      const closed: Array<() => void> = [];
      const r = rig({
        overrides: {
          onStageClosed: (handler) => {
            closed.push(handler);
            return () => closed.splice(closed.indexOf(handler), 1);
          },
        },
      });
      const detach = r.controller.attach();
      const closeByHand = () => {
        r.shell.report = [mainRow];
        r.shell.close = { existed: false, labels: ["main"] };
        for (const handler of [...closed]) handler();
      };
      return { r, detach, closeByHand, closed };
    }

    async function stop(r: ReturnType<typeof rig>) {
      const stopping = r.controller.stopPresenting();
      await vi.advanceTimersByTimeAsync(250);
      await stopping;
    }

    it("says the window is closed, raises nothing from its load check, and Stop ends quietly", async () => {
      const { r, closed, detach } = withHandClose();
      await r.controller.present(["v1", "i1"], 0);
      r.shell.report = [mainRow, stageRow({ mounted: false })];
      await vi.advanceTimersByTimeAsync(1000);
      closed.forEach((handler) => handler());
      r.shell.close = { existed: false, labels: ["main"] };
      expect(r.controller.getView().stageClosed).toBe(true);
      await vi.advanceTimersByTimeAsync(5000);
      expect(r.state.error).toBeNull();

      r.shell.report = [mainRow];
      await stop(r);
      expect({ error: r.state.error, notice: r.state.notice, active: r.slot.active }).toEqual({
        error: null,
        notice: null,
        active: false,
      });
      expect(r.controller.getView().stageClosed).toBe(false);
      // Only the session that lost its window is forgiven: a stop with no window ever opened still says so.
      detach();
      const inline = rig({ multiWindow: false });
      await inline.controller.present(["v1"], 0);
      inline.shell.close = { existed: false, labels: [] };
      inline.shell.report = [];
      await stop(inline);
      expect(inline.state.notice).toBe(NO_STAGE_WINDOW);
    });

    it.each([
      ["the preview card's control", (r: ReturnType<typeof rig>) => r.controller.reopenStage(), { index: 0, page: 3 }],
      ["the next item", (r: ReturnType<typeof rig>) => r.controller.next(), { index: 1, page: 1 }],
    ])("opens the window again from %s, on what the session shows", async (_, reopen, after) => {
      const { r, closeByHand } = withHandClose();
      await r.controller.present(["d1", "d2"], 0);
      await r.controller.setDeckPage(3);
      closeByHand();
      r.shell.report = [mainRow, stageRow()];
      await reopen(r);
      expect(r.opened).toHaveLength(2);
      expect(r.controller.getView().stageClosed).toBe(false);
      expect(r.slot).toMatchObject({ active: true, index: after.index, deckPage: after.page });
    });

    it("ignores a close outside a session, and opens nothing from the card then", async () => {
      const { r, closeByHand } = withHandClose();
      closeByHand();
      expect(r.controller.getView().stageClosed).toBe(false);
      await r.controller.reopenStage();
      expect(r.opened).toEqual([]);
    });
  });

  it("opens no window where the build has no separate one", async () => {
    const r = rig({ multiWindow: false });
    await r.controller.present(["v1"], 0);
    expect(r.opened).toEqual([]);
    expect(r.slot.active).toBe(true);
  });
});

describe("stopping", () => {
  const report = (...rows: WindowInfo[]) => rows;

  it.each([
    {
      case: "the stage window is gone",
      close: { existed: true, labels: ["main", "stage"] },
      rows: report(mainRow),
      error: null,
      notice: null,
    },
    {
      case: "the stage window is still there",
      close: { existed: true, labels: ["main", "stage"] },
      rows: report(mainRow, stageRow()),
      error: "The Stage window did not close: stage — app://localhost/index.html, visible",
      notice: null,
    },
    {
      case: "a stage window the close could not find",
      close: { existed: false, labels: ["main"] },
      rows: report(mainRow, stageRow({ url: "" })),
      error: "A window called stage is open that the close command could not find: stage — no address, visible",
      notice: null,
    },
    {
      case: "other windows are left",
      close: { existed: false, labels: ["main", "x", "y"] },
      rows: report(mainRow, { ...mainRow, label: "x", url: "" }, { ...mainRow, label: "y", visible: false }, { ...mainRow, label: "z" }),
      error:
        "The Stage window closed, and these windows did not: x — no address, visible; z — app://localhost/index.html, visible",
      notice: null,
    },
    {
      case: "there was no stage window at all (the inline layout)",
      close: { existed: false, labels: [] },
      rows: report(),
      error: null,
      notice: NO_STAGE_WINDOW,
    },
    {
      case: "a hidden stage row",
      close: { existed: true, labels: ["main", "stage"] },
      rows: report(mainRow, stageRow({ visible: false })),
      error: null,
      notice: null,
    },
  ])("judges the stop when $case", async ({ close, rows, error, notice }) => {
    const r = rig();
    await r.controller.present(["v1"], 0);
    r.shell.close = close;
    r.shell.report = rows;
    const stopping = r.controller.stopPresenting();
    await vi.advanceTimersByTimeAsync(250);
    await stopping;
    expect({ error: r.state.error, notice: r.state.notice }).toEqual({ error, notice });
  });

  it("says the window would not close when the close is refused", async () => {
    const r = rig({ overrides: { closeStageWindow: () => Promise.reject("could not close the stage window: gone") } });
    await r.controller.present(["v1"], 0);
    await r.controller.stopPresenting();
    expect(r.state.error).toBe("The Stage window would not close: could not close the stage window: gone");
    expect(r.slot.active).toBe(false);
  });

  it("says the window would not close when the report cannot be read", async () => {
    const r = rig({ overrides: { windowReport: () => Promise.reject(new Error("bridge gone")) } });
    await r.controller.present(["v1"], 0);
    const stopping = r.controller.stopPresenting();
    await vi.advanceTimersByTimeAsync(250);
    await stopping;
    expect(r.state.error).toBe("The Stage window would not close: bridge gone");
  });

  it("ends the session, records the showing, blanks the stage, closes the window unwaited-for, then flushes and re-reads", async () => {
    let release!: () => void;
    const r = rig();
    await r.controller.present(["v1", "i1", "d1"], 0);
    await vi.advanceTimersByTimeAsync(1800);
    const pending = new Promise<void>((done) => (release = done));
    const order: string[] = [];
    r.controller["platform"].broadcastStage = (state) => {
      order.push(`broadcast ${state.blank ? "blank" : state.itemId} ${state.deckPage}`);
      return pending;
    };
    r.controller["platform"].closeStageWindow = async () => {
      order.push("close");
      return { existed: true, labels: ["main"] };
    };
    r.shell.report = [mainRow];
    const stopping = r.controller.stopPresenting();
    await vi.advanceTimersByTimeAsync(250);
    await stopping;
    expect(order).toEqual(["broadcast blank 1", "close"]);
    expect(r.slot).toMatchObject({ active: false, blank: false, queue: ["v1", "i1", "d1"], index: 0 });
    expect(r.state.stageUrl).toBeNull();
    expect(r.recorded).toHaveLength(1);
    expect(r.recorded[0]).toMatchObject({ itemId: "v1", endedAt: "2025-05-01T10:00:01.800Z" });
    expect(r.telemetry.flush).toHaveBeenCalledTimes(1);
    expect(r.refreshCatalogue).toHaveBeenCalledTimes(1);
    release();
  });

  it("lets the next-item shortcut start a new session at the neighbour of the last queue, and the window open again", async () => {
    const r = rig();
    await r.controller.present(["v1", "i1", "d1"], 0);
    const stopping = r.controller.stopPresenting();
    await vi.advanceTimersByTimeAsync(250);
    await stopping;
    r.controller.handlers = shortcutHandlers(r.state, r.controller);
    r.controller.handlers.nextItem!();
    await settle();
    expect(r.slot).toMatchObject({ active: true, index: 1, queue: ["v1", "i1", "d1"], elapsedMs: 0 });
    expect(r.opened).toHaveLength(2);
  });

  it("leaves the next-item shortcut idle with an empty queue", async () => {
    const r = rig();
    r.controller.handlers = shortcutHandlers(r.state, r.controller);
    r.controller.handlers.nextItem!();
    await settle();
    expect(r.actions).toEqual([]);
  });
});

describe("the stage exchange", () => {
  function exchange(state?: Partial<AppState>) {
    const requests: Array<() => void> = [];
    const states: Array<(s: StageState) => void> = [];
    const r = rig({
      state,
      overrides: {
        onStageRequest: (handler) => {
          requests.push(handler);
          return () => requests.splice(requests.indexOf(handler), 1);
        },
        onStageState: (handler) => {
          states.push(handler);
          return () => states.splice(states.indexOf(handler), 1);
        },
      },
    });
    const detach = r.controller.attach();
    return { r, requests, states, detach };
  }

  it("answers a request with the session's item, blank flag and page", async () => {
    const { r, requests } = exchange();
    await r.controller.present(["d1"], 0);
    await r.controller.setDeckPage(7);
    requests[0]!();
    await settle();
    expect(r.broadcasts.at(-1)).toMatchObject({ itemId: "d1", deckPage: 7, blank: false });
    await r.controller.setBlank(true);
    requests[0]!();
    await settle();
    expect(r.broadcasts.at(-1)).toMatchObject({ itemId: null, blank: true, deckPage: 7 });
  });

  it("answers a request outside a session with a blank stage, never the item selected in the library", async () => {
    const { r, requests } = exchange({ selectedItemId: "v1" });
    requests[0]!();
    await settle();
    expect(r.broadcasts).toEqual([expect.objectContaining({ blank: true, itemId: null, url: null })]);
  });

  it("takes pages from the stage window and sends nothing back", async () => {
    const { r, states } = exchange();
    await r.controller.present(["d1"], 0);
    const sent = r.broadcasts.length;
    const stageState = { ...r.broadcasts.at(-1)!, deckPage: 5 };
    states[0]!(stageState);
    expect(r.slot.deckPage).toBe(5);
    states[0]!({ ...stageState, itemId: "d2", deckPage: 9 });
    states[0]!(stageState); // the same page again
    expect(r.actions.filter((a) => a.type === "present-deck-page")).toHaveLength(1);
    expect(r.broadcasts).toHaveLength(sent);
    // A viewer's own count arrives in the state's page count.
    states[0]!({ ...stageState, deckPage: 36, pageCount: 36 });
    expect(r.controller.getView().viewerPageCounts).toEqual({ d1: 36 });
    expect(r.slot.deckPage).toBe(36);
  });

  it("registers the three shortcuts once, for the provider's life, and removes them at the end", async () => {
    const registered: Array<{ bindings: unknown; handler: (a: "blankScreen" | "nextItem" | "previousItem") => void }> = [];
    const unregister = vi.fn(async () => undefined);
    const r = rig({
      overrides: {
        registerShortcuts: async (bindings, handler) => {
          registered.push({ bindings, handler });
        },
        unregisterShortcuts: unregister,
      },
    });
    const detach = r.controller.attach();
    expect(registered).toHaveLength(1);
    expect(registered[0]!.bindings).toEqual([
      { action: "blankScreen", accelerator: "CommandOrControl+B" },
      { action: "nextItem", accelerator: "CommandOrControl+Right" },
      { action: "previousItem", accelerator: "CommandOrControl+Left" },
    ]);
    // The handler runs whatever table the latest render left.
    const calls: string[] = [];
    r.controller.handlers = { nextItem: () => calls.push("first") };
    registered[0]!.handler("nextItem");
    r.controller.handlers = { nextItem: () => calls.push("second") };
    registered[0]!.handler("nextItem");
    registered[0]!.handler("blankScreen"); // no entry: nothing
    expect(calls).toEqual(["first", "second"]);
    expect(unregister).not.toHaveBeenCalled();
    detach();
    expect(unregister).toHaveBeenCalledTimes(1);
  });

  it("does nothing in the stage window", async () => {
    const r = rig({ overrides: { isStageWindow: () => true, onStageRequest: () => { throw new Error("subscribed"); } } });
    r.controller.attach();
    await r.controller.present(["v1"], 0);
    await r.controller.setBlank(true);
    await r.controller.stopPresenting();
    expect(r.actions).toEqual([]);
  });
});

it("describes a window in one line", () => {
  expect(describeWindow(stageRow())).toBe("stage — app://localhost/index.html, visible");
  expect(describeWindow(stageRow({ url: "", visible: false }))).toBe("stage — no address, hidden");
});
