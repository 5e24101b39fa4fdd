// The presenting screen and its cockpit over the real reducer: the session
// operations change the state as the controller's would, so held keys, page
// rows and layouts are seen as the rep sees them.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useReducer, useRef, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { APP_VERSION, type ManifestItem } from "@kelvor/shared";
import { ApiClient } from "../../../src/api";
// Loaded ahead, so the stage's lazy deck viewer arrives within the fake timers' turns.
import "../../../src/features/present/DeckViewer";
import { PresenterScreen } from "../../../src/features/present/PresenterScreen";
import { TimeBar } from "../../../src/features/present/TimeBar";
import type { Platform } from "../../../src/platform/types";
import { initialPresenting, type Action, type AppState } from "../../../src/state/appState";
import { planOperations } from "../../../src/state/operations/plan";
import { selectStageState } from "../../../src/state/operations/presenting";
import { PresenterContext, type PresenterContextValue } from "../../../src/state/PresenterProvider";
import { reducer } from "../../../src/state/reducer";
import { memoryTokens } from "../../api/fakes";
import { blobOf, item, localWith, manifest } from "../../state/catalogueFixtures";
import { fakePlatform } from "../../state/fakePlatform";
import { contextMocks, readyState } from "../context";
import { installLayout, layout, library } from "./fakePdf";

vi.mock("../../../src/lib/pdf", async () => ({ openDeck: (await import("./fakePdf")).getDocument }));

/** What the session operations were asked, in order. */
let asked: string[] = [];

function deckItem(itemId: string, pageCount: number | null, facts: Partial<ManifestItem> = {}): ManifestItem {
  const base = item(itemId, { kind: "deck", title: `Deck ${itemId}` });
  return {
    ...base,
    artifacts: base.artifacts.map((a) => ({ ...a, pageCount })),
    ...facts,
  };
}

const VIDEO = item("vid", { title: "Harbour crossing" });
const IMAGE = item("img", { kind: "image", title: "Quay at dusk" });
const DECK = deckItem("dk", 36);

function sessionState(
  items: ManifestItem[],
  queue: string[],
  presenting: Partial<AppState["presenting"]> = {},
  patch: Partial<AppState> = {},
): AppState {
  const blobs = Object.fromEntries(items.map((i) => [i.itemId, blobOf(i.itemId)]));
  const local = localWith(Object.fromEntries(items.map((i) => [i.itemId, { versionId: i.currentVersionId }])));
  return readyState({
    manifest: manifest(items),
    local,
    blobs,
    stageUrl: "deck.pdf",
    presenting: {
      active: true,
      queue,
      index: 0,
      blank: false,
      startedAtMs: 0,
      elapsedMs: 0,
      deckPage: 1,
      items: {},
      ...presenting,
    },
    ...patch,
  });
}

interface HarnessProps {
  initial: AppState;
  platform?: Platform;
  stageOpenFailed?: boolean;
  stageClosed?: boolean;
  deckPageCount?: number | null;
  /** Given the harness's dispatch, for a change from outside the screen (a sync). */
  dispatchRef?: { current: ((action: Action) => void) | null };
}

function Harness({
  initial,
  platform,
  stageOpenFailed = false,
  stageClosed = false,
  deckPageCount = null,
  dispatchRef,
}: HarnessProps) {
  const [state, dispatch] = useReducer(reducer, initial);
  if (dispatchRef) dispatchRef.current = dispatch;
  const latest = useRef(state);
  latest.current = state;
  const [plan] = useState(() =>
    planOperations({ current: () => latest.current, dispatch, persist: async () => undefined }),
  );
  const move = (index: number) => {
    const { queue } = latest.current.presenting;
    if (index < 0 || index >= queue.length) return;
    dispatch({ type: "present-goto", index, stageUrl: "deck.pdf", nowMs: 0 });
  };
  const value: PresenterContextValue = {
    ...plan,
    ...contextMocks(),
    state,
    platform: platform ?? fakePlatform().platform,
    api: new ApiClient("http://console.test", memoryTokens().store),
    baseUrl: "http://console.test",
    dismissNotice: () => undefined,
    dismissError: () => undefined,
    stageState: selectStageState(state),
    stageOpenFailed,
    stageClosed,
    deckPageCount,
    setDeckPage: async (page) => {
      asked.push(`page ${page}`);
      dispatch({ type: "present-deck-page", page });
    },
    next: async () => {
      asked.push("next");
      move(latest.current.presenting.index + 1);
    },
    previous: async () => {
      asked.push("previous");
      move(latest.current.presenting.index - 1);
    },
    goto: async (index) => {
      asked.push(`goto ${index}`);
      move(index);
    },
    setBlank: async (blank) => {
      asked.push(`blank ${blank}`);
      dispatch({ type: "present-blank", blank });
    },
    stopPresenting: async () => {
      asked.push("stop");
    },
    reopenStage: async () => {
      asked.push("reopen");
    },
  };
  return (
    <PresenterContext.Provider value={value}>
      <PresenterScreen />
      <output data-testid="session">{`${state.presenting.index}:${state.presenting.deckPage}:${state.presenting.blank}`}</output>
    </PresenterContext.Provider>
  );
}

const session = () => screen.getByTestId("session").textContent;
const key = (k: string, init: KeyboardEventInit = {}) =>
  act(() => {
    fireEvent.keyDown(window, { key: k, ...init });
  });

beforeEach(() => {
  asked = [];
});

afterEach(() => {
  cleanup();
});

describe("the main window's keys while presenting", () => {
  it("reads a deck to its end with the arrows and moves on only with a fresh press", async () => {
    render(<Harness initial={sessionState([DECK, VIDEO], ["dk", "vid"], { deckPage: 30 })} />);
    await key("ArrowRight");
    for (let i = 0; i < 10; i += 1) await key("ArrowRight", { repeat: true });
    expect(session()).toBe("0:36:false");
    expect(asked.filter((a) => a === "next")).toEqual([]);

    await key("ArrowRight");
    expect(session()).toBe("1:1:false");
  });

  it("skips the item with Shift, and steps back from page 1 with ArrowLeft but not with PageUp", async () => {
    render(<Harness initial={sessionState([VIDEO, DECK, IMAGE], ["vid", "dk", "img"], { index: 1, deckPage: 3 })} />);
    await key("ArrowRight", { shiftKey: true });
    expect(session()).toBe("2:1:false");

    await key("ArrowLeft");
    expect(session()).toBe("1:1:false");
    await key("PageUp");
    expect(session()).toBe("1:1:false");
    await key("ArrowLeft");
    expect(session()).toBe("0:1:false");
    expect(asked).toEqual(["next", "previous", "previous"]);
  });

  it("moves on from a video with ArrowRight, and PageDown there turns nothing", async () => {
    render(<Harness initial={sessionState([VIDEO, IMAGE], ["vid", "img"])} />);
    const pageDown = new KeyboardEvent("keydown", { key: "PageDown", cancelable: true });
    act(() => {
      window.dispatchEvent(pageDown);
    });
    expect(pageDown.defaultPrevented).toBe(true);
    expect(asked).toEqual([]);
    await key("ArrowRight");
    expect(session()).toBe("1:1:false");
  });

  it("leaves keys typed into a text field alone", async () => {
    render(
      <>
        <input aria-label="note" />
        <Harness initial={sessionState([DECK, VIDEO], ["dk", "vid"], { deckPage: 2 })} />
      </>,
    );
    const field = screen.getByLabelText("note");
    act(() => {
      fireEvent.keyDown(field, { key: "ArrowRight" });
      fireEvent.keyDown(field, { key: "Escape" });
    });
    expect(asked).toEqual([]);
  });

  it("keeps the stage blank on Escape, and Ctrl+B then restores it", async () => {
    render(<Harness initial={sessionState([VIDEO, IMAGE], ["vid", "img"], { blank: true })} />);
    await key("Escape");
    expect(session()).toBe("0:1:true");
    await key("b", { ctrlKey: true });
    expect(session()).toBe("0:1:false");
    expect(asked).toEqual(["blank true", "blank false"]);
  });
});

describe("the cockpit", () => {
  it("shows a page row that reaches the viewer's count, refused at both ends, and none for one page", async () => {
    const { unmount } = render(
      <Harness initial={sessionState([deckItem("dk", 36), VIDEO], ["dk", "vid"], { deckPage: 39 })} deckPageCount={40} />,
    );
    expect(screen.getByText("39 / 40")).toBeTruthy();
    fireEvent.click(screen.getByText("Page ›"));
    expect(screen.getByText("40 / 40")).toBeTruthy();
    expect(screen.getByText("Page ›").getAttribute("aria-disabled")).toBe("true");
    await key("ArrowRight", { repeat: true });
    expect(session()).toBe("0:40:false");
    unmount();

    render(<Harness initial={sessionState([deckItem("one", 1)], ["one"])} />);
    expect(screen.queryByText("Page ›")).toBeNull();
    expect(screen.queryByText("‹ Page")).toBeNull();
  });

  it.each([
    ["Page ›", 39, 40],
    ["‹ Page", 2, 1],
  ])("keeps the focus on %s when it reaches the deck's end, refusing the next press", async (name, from, to) => {
    render(<Harness initial={sessionState([deckItem("dk", 36), VIDEO], ["dk", "vid"], { deckPage: from })} deckPageCount={40} />);
    const page = screen.getByRole("button", { name });
    page.focus();
    fireEvent.click(page);
    await act(async () => undefined);
    expect([screen.getByText(`${to} / 40`), document.activeElement, page.getAttribute("aria-disabled")]).toEqual([
      expect.anything(),
      page,
      "true",
    ]);
    fireEvent.click(page);
    expect(session()).toBe(`0:${to}:false`);
  });

  it.each([
    ["Next →", 0, "1:1:false"],
    ["← Prev", 1, "0:1:false"],
  ])("keeps the focus on %s when it reaches the run of show's end, refusing the next press", async (name, from, to) => {
    render(<Harness initial={sessionState([VIDEO, IMAGE], ["vid", "img"], { index: from })} />);
    const step = screen.getByRole("button", { name });
    step.focus();
    fireEvent.click(step);
    await act(async () => undefined);
    expect([session(), document.activeElement, step.getAttribute("aria-disabled")]).toEqual([to, step, "true"]);
    fireEvent.click(step);
    expect(session()).toBe(to);
  });

  it("lists the run of show with arcs, reasons, outdated bytes and ids of items that left the catalogue", () => {
    const stale = { ...IMAGE, currentVersionId: "img-v2" };
    const state = sessionState([VIDEO, stale], ["vid", "gone", "img"], {}, {
      suggestion: {
        slots: [{ itemId: "vid", arc: "hook", reason: "Opens on the crossing." }],
        notes: [],
        totalSeconds: 0,
        targetSeconds: 0,
      },
    });
    state.blobs.img = blobOf("img", "img-v1");
    state.local = localWith({ vid: { versionId: "vid-v1" }, img: { versionId: "img-v1" } });
    render(<Harness initial={state} />);
    const rows = screen.getAllByRole("button").filter((b) => b.classList.contains("slot"));
    expect(rows.map((r) => r.textContent)).toEqual([
      "01hookHarbour crossing1:00Opens on the crossing.",
      "02gone0:00",
      "03Quay at dusk1:00Outdated bytes — sync before showing this.",
    ]);
    expect(rows[0]!.classList.contains("current")).toBe(true);
    // The next entry left the catalogue: nothing to announce.
    expect(screen.queryByText(/^Up next/)).toBeNull();
    fireEvent.click(rows[1]!);
    expect(asked).toEqual(["goto 1"]);
    expect(screen.getByText("Up next: Quay at dusk")).toBeTruthy();
  });

  it("keeps naming and timing an item the studio destroyed mid-session, and Prev reaches it after Next", async () => {
    const idle = sessionState([VIDEO, IMAGE], ["vid", "img"], initialPresenting());
    const initial = reducer(idle, { type: "present-start", queue: ["vid", "img"], index: 0, stageUrl: "vid.mp4", nowMs: 0 });
    const dispatchRef: HarnessProps["dispatchRef"] = { current: null };
    const { container } = render(<Harness initial={initial} dispatchRef={dispatchRef} />);
    // The rep's sync brings the catalogue without the item on stage.
    act(() => dispatchRef.current!({ type: "manifest", manifest: manifest([IMAGE]) }));

    const rows = () => screen.getAllByRole("button").filter((b) => b.classList.contains("slot")).map((r) => r.textContent);
    expect(container.querySelector(".cockpit__title")?.textContent).toBe("Harbour crossing");
    expect(screen.queryByText("Nothing on stage.")).toBeNull();
    expect(container.querySelector(".present-preview__title")?.textContent).toBe("Harbour crossing");
    expect(rows()).toEqual(["01Harbour crossing1:00", "02Quay at dusk1:00"]);
    expect(screen.getByText("0:00 / 2:00")).toBeTruthy();
    expect(screen.getByText("2:00 left")).toBeTruthy();

    await key("ArrowRight");
    fireEvent.click(screen.getByRole("button", { name: "← Prev" }));
    expect(session()).toBe("0:1:false");
    expect(container.querySelector(".cockpit__title")?.textContent).toBe("Harbour crossing");
  });

  it("names the stage window's own title in the desktop build and the pop-up in the browser build", () => {
    const state = sessionState([VIDEO], ["vid"]);
    const { unmount } = render(<Harness initial={state} platform={fakePlatform({ kind: "native" }).platform} />);
    expect(screen.getByText(/^Share the window/).textContent).toBe(
      `Share the window titled “Kelvor Zuzozeviz ${APP_VERSION} — Stage” — not this one. ` +
        "That window contains only the asset, so nothing on this cockpit is ever seen by the client.",
    );
    expect(screen.getByText("video · 60s")).toBeTruthy();
    unmount();
    render(<Harness initial={state} platform={fakePlatform({ kind: "web" }).platform} />);
    expect(screen.getByText(/^Share the/).textContent).toMatch(/^Share the separate Stage pop-up window — not this one\. /);
  });

  it("says so when the stage window was closed by hand, blank or not, and opens it again from the card", () => {
    for (const blank of [false, true]) {
      asked = [];
      const { container, unmount, rerender } = render(
        <Harness initial={sessionState([IMAGE, VIDEO], ["img", "vid"], { blank })} stageClosed />,
      );
      const card = container.querySelector(".present-preview__card")!;
      expect(card.textContent).not.toContain("Sharing in a separate Stage window");
      expect(card.textContent).toContain("The Stage window is closed");
      expect(card.textContent).toContain("Quay at dusk");
      const reopen = screen.getByText("Open the Stage window");
      reopen.focus();
      fireEvent.click(reopen);
      expect(asked).toEqual(["reopen"]);
      // The window open again, the card and its button are gone: the focus is on the screen's heading.
      rerender(<Harness initial={sessionState([IMAGE, VIDEO], ["img", "vid"], { blank })} stageClosed={false} />);
      expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1, name: "Presenting" }));
      unmount();
    }
  });

  it("draws the stage inline when the stage window would not open, though the build has two windows", () => {
    const state = sessionState([IMAGE, VIDEO], ["img", "vid"]);
    const { container, unmount } = render(<Harness initial={state} />);
    expect(container.querySelector("[data-layout]")!.getAttribute("data-layout")).toBe("two-window");
    expect(container.querySelector("img")).toBeNull();
    unmount();

    const inline = render(<Harness initial={state} stageOpenFailed />);
    expect(inline.container.querySelector("[data-layout]")!.getAttribute("data-layout")).toBe("inline");
    expect(screen.getByText("browser mode · the cockpit is on the same screen and will be shared with the client")).toBeTruthy();
    const picture = inline.container.querySelector("img.stage__asset")!;
    fireEvent.click(picture);
    expect(picture.classList.contains("zoomed")).toBe(true);
    expect(screen.getByText("zoomed")).toBeTruthy();
    // Zoom belongs to the item: the next one starts unzoomed.
    act(() => {
      fireEvent.keyDown(window, { key: "ArrowRight" });
    });
    expect(screen.queryByText("zoomed")).toBeNull();
  });

  it("offers Fetch missing only while the download ledger holds something", () => {
    const state = sessionState([VIDEO], ["vid"]);
    const { unmount } = render(<Harness initial={state} />);
    expect(screen.queryByText("Fetch missing")).toBeNull();
    unmount();
    state.downloads = {
      img: { itemId: "img", versionId: "img-v1", title: "Quay", phase: "failed", bytesDone: 0, totalBytes: 10, error: "x" },
    } as unknown as AppState["downloads"];
    render(<Harness initial={state} />);
    expect(screen.getByText("Fetch missing").getAttribute("title")).toBe("Try again for anything that failed or has not arrived");
  });
});

describe("the inline stage with a linked player open", () => {
  let undoLayout: () => void;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    library.reset();
    undoLayout = installLayout();
    layout.width = 1000;
    layout.height = 562;
  });
  afterEach(() => {
    undoLayout();
    vi.useRealTimers();
  });

  it("leaves the arrows, the page keys and Escape to the player, and pages again once it closes", async () => {
    library.decks.set("deck.pdf", {
      pages: 4,
      annotations: { 1: [{ subtype: "Link", url: "https://example.test/clip.mp4", rect: [0, 0, 300, 300] }] },
    });
    const state = sessionState([deckItem("dk", 4), VIDEO], ["dk", "vid"]);
    render(<Harness initial={state} stageOpenFailed />);
    for (let i = 0; i < 6; i += 1) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(20);
      });
    }
    fireEvent.click(screen.getByLabelText("Open example.test link"));
    expect(document.querySelector(".stage-player")).toBeTruthy();

    await key("ArrowRight");
    await key("PageDown");
    expect(asked).toEqual([]);
    await key("Escape");
    expect(document.querySelector(".stage-player")).toBeNull();
    expect(session()).toBe("0:1:false");

    await key("ArrowRight");
    expect(asked).toEqual(["page 2"]);
  });
});

describe("the inline stage with a deck that will not open", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    library.reset();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each([
    ["no page count in the catalogue", null],
    ["a page count in the catalogue", 36],
  ])("counts it as one page with %s, so ArrowRight moves to the next item", async (_, catalogued) => {
    library.failures.set("deck.pdf", new Error("Invalid PDF structure."));
    render(<Harness initial={sessionState([deckItem("dk", catalogued), VIDEO], ["dk", "vid"])} stageOpenFailed />);
    for (let i = 0; i < 6; i += 1) {
      await act(async () => {
        await vi.advanceTimersByTimeAsync(20);
      });
    }
    expect(screen.getByText("This deck could not be opened.")).toBeTruthy();
    await key("ArrowRight");
    expect(asked).toEqual(["next"]);
    expect(session()).toBe("1:1:false");
  });
});

describe("the time bar", () => {
  it.each([
    [1, 10, 90, null],
    [2, 60, 90, "0:30 left"],
    [2, 90, 90, "0:00 left"],
    [3, 91, 90, "+0:01 over"],
    [2, 5, 0, "+0:05 over"],
  ])("for a queue of %s at %ss of %ss shows %s", (queueLength, elapsed, planned, chip) => {
    const { container } = render(<TimeBar queueLength={queueLength} elapsedSeconds={elapsed} plannedSeconds={planned} />);
    if (chip === null) {
      expect(container.innerHTML).toBe("");
      return;
    }
    expect(screen.getByText(chip)).toBeTruthy();
    const bar = container.querySelector(".timebar")!;
    expect(bar.classList.contains("over")).toBe(chip.endsWith("over"));
    expect(screen.getByText(`${Math.floor(elapsed / 60)}:${String(elapsed % 60).padStart(2, "0")} / ${Math.floor(planned / 60)}:${String(planned % 60).padStart(2, "0")}`)).toBeTruthy();
  });
});
