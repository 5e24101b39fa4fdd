// The stage window's page over a platform that records what it is asked and
// lets the test deliver states, with the deck viewer on the stand-in PDF
// library: the mount sequence, the paging keys with their limits, the
// viewer's count reaching the main window, Escape and F11.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
// Loaded ahead, so the stage's lazy deck viewer arrives within the fake timers' turns.
import "../../../src/features/present/DeckViewer";
import { StageWindow } from "../../../src/features/present/StageWindow";
import { emptyStageState } from "../../../src/platform/stage-state";
import type { StageState } from "../../../src/platform/types";
import { fakePlatform } from "../../state/fakePlatform";
import { WithContext, contextMocks, readyState } from "../context";
import { installLayout, layout, library } from "./fakePdf";

vi.mock("../../../src/lib/pdf", async () => ({ openDeck: (await import("./fakePdf")).getDocument }));

let undoLayout: () => void;
let calls: string[];
let sent: StageState[];
let deliver: (state: StageState) => void;

function mountStage({ shownByPresent = false } = {}) {
  calls = [];
  sent = [];
  const { platform } = fakePlatform({
    stage: true,
    overrides: {
      stageShownByPresent: () => shownByPresent,
      onStageState: (handler) => {
        calls.push("subscribe");
        deliver = (state) => act(() => handler(state));
        return () => calls.push("unsubscribe");
      },
      requestStageState: async () => {
        calls.push("request");
      },
      stageMounted: async () => {
        calls.push("mounted");
      },
      setStageFullscreen: async (on) => {
        calls.push(`fullscreen ${on}`);
      },
      broadcastStage: async (state) => {
        sent.push(state);
      },
    },
  });
  return render(
    <WithContext state={readyState()} mocks={contextMocks()} platform={platform}>
      <StageWindow />
    </WithContext>,
  );
}

function deckState(patch: Partial<StageState> = {}): StageState {
  return {
    ...emptyStageState(),
    blank: false,
    kind: "deck",
    itemId: "dk",
    title: "Quarterly deck",
    url: "deck.pdf",
    mime: "application/pdf",
    pageCount: 36,
    deckPage: 1,
    ...patch,
  };
}

async function settle() {
  for (let i = 0; i < 6; i += 1) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(20);
    });
  }
}

/** A key pressed in the window; answers whether its default action was prevented. */
function press(key: string, init: KeyboardEventInit = {}): boolean {
  const event = new KeyboardEvent("keydown", { key, cancelable: true, ...init });
  act(() => {
    window.dispatchEvent(event);
  });
  return event.defaultPrevented;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
  library.reset();
  undoLayout = installLayout();
  layout.width = 1000;
  layout.height = 562;
});

afterEach(() => {
  cleanup();
  undoLayout();
  vi.useRealTimers();
});

describe("the stage window page", () => {
  it("subscribes before asking, says it mounted, asks for full screen and keeps the context menu shut", () => {
    const { unmount } = mountStage();
    expect(calls).toEqual(["subscribe", "request", "mounted", "fullscreen true"]);
    const menu = new MouseEvent("contextmenu", { cancelable: true, bubbles: true });
    document.body.dispatchEvent(menu);
    expect(menu.defaultPrevented).toBe(true);
    expect(screen.getByText("Nothing on the Stage yet.")).toBeTruthy();

    unmount();
    expect(calls.at(-1)).toBe("unsubscribe");
    const after = new MouseEvent("contextmenu", { cancelable: true, bubbles: true });
    document.body.dispatchEvent(after);
    expect(after.defaultPrevented).toBe(false);
  });

  it("pages a held deck to its last page and no further, with no item keys and no modifiers", async () => {
    library.decks.set("deck.pdf", { pages: 36 });
    mountStage();
    // A new item always opens on page 1; the page follows for the item held.
    deliver(deckState());
    deliver(deckState({ deckPage: 30 }));
    await settle();
    expect(sent).toEqual([]);

    for (let i = 0; i < 10; i += 1) press("ArrowRight", { repeat: i > 0 });
    await settle();
    expect(sent.map((s) => s.deckPage)).toEqual([31, 32, 33, 34, 35, 36]);
    expect(sent.every((s) => s.itemId === "dk" && s.pageCount === 36)).toBe(true);

    // On the last page the key keeps its own meaning.
    expect(press("PageDown")).toBe(false);
    expect(press("ArrowLeft", { shiftKey: true })).toBe(false);
    expect(press("ArrowLeft", { ctrlKey: true })).toBe(false);
    expect(sent).toHaveLength(6);
    expect(press("PageUp")).toBe(true);
    expect(sent.at(-1)!.deckPage).toBe(35);
  });

  it("takes the viewer's page count over the catalogue's and tells the main window", async () => {
    // Stale bytes: the file holds 40 pages where the current version has 36.
    library.decks.set("deck.pdf", { pages: 40 });
    mountStage();
    deliver(deckState());
    deliver(deckState({ deckPage: 36 }));
    await settle();
    expect(sent).toEqual([expect.objectContaining({ itemId: "dk", deckPage: 36, pageCount: 40 })]);

    for (let i = 0; i < 6; i += 1) press("PageDown");
    await settle();
    expect(sent.map((s) => [s.deckPage, s.pageCount])).toEqual([
      [36, 40],
      [37, 40],
      [38, 40],
      [39, 40],
      [40, 40],
    ]);
  });

  it("tells the main window that a deck that will not open has one page, and pages it nowhere", async () => {
    library.failures.set("broken.pdf", new Error("Invalid PDF structure."));
    mountStage();
    deliver(deckState({ url: "broken.pdf", pageCount: null }));
    await settle();
    expect(screen.getByText("This deck could not be opened.")).toBeTruthy();
    expect(sent).toEqual([expect.objectContaining({ itemId: "dk", deckPage: 1, pageCount: 1 })]);
    expect(press("ArrowRight")).toBe(false);
    expect(sent).toHaveLength(1);
  });

  it("takes a page for the deck it holds and opens another deck on page 1", async () => {
    library.decks.set("deck.pdf", { pages: 36 });
    library.decks.set("other.pdf", { pages: 12 });
    mountStage();
    deliver(deckState());
    await settle();
    deliver(deckState({ deckPage: 9 }));
    await settle();
    expect(document.querySelector("[data-page='9']")).toBeTruthy();
    press("ArrowRight");
    expect(sent.at(-1)!.deckPage).toBe(10);

    deliver(deckState({ itemId: "dk2", url: "other.pdf", pageCount: 12, deckPage: 9 }));
    await settle();
    press("ArrowRight");
    expect(sent.at(-1)).toMatchObject({ itemId: "dk2", deckPage: 2 });
  });

  it("leaves Escape and the arrows to a linked player, and then leaves full screen on Escape", async () => {
    library.decks.set("deck.pdf", {
      pages: 3,
      annotations: { 1: [{ subtype: "Link", url: "https://example.test/clip.mp4", rect: [0, 0, 300, 300] }] },
    });
    mountStage();
    deliver(deckState({ pageCount: 3 }));
    await settle();
    fireEvent.click(screen.getByLabelText("Open example.test link"));
    expect(document.querySelector(".stage-player")).toBeTruthy();

    press("ArrowRight");
    press("PageDown");
    expect(sent).toEqual([]);
    press("Escape");
    expect(document.querySelector(".stage-player")).toBeNull();
    expect(calls.filter((c) => c.startsWith("fullscreen"))).toEqual(["fullscreen true"]);

    press("Escape");
    expect(calls.filter((c) => c.startsWith("fullscreen"))).toEqual(["fullscreen true", "fullscreen false"]);
    // The item stays on stage.
    expect(document.querySelector(".deck-scroll")).toBeTruthy();
  });

  it("flips full screen on F11 from its own flag, which the main window's re-fullscreening does not touch", () => {
    mountStage();
    press("Escape");
    // The main window now puts the window back into full screen (every item change);
    // the page is not told, so the next F11 asks for what the window already has.
    expect(press("F11")).toBe(true);
    expect(press("F11")).toBe(true);
    expect(calls.filter((c) => c.startsWith("fullscreen"))).toEqual([
      "fullscreen true",
      "fullscreen false",
      "fullscreen true",
      "fullscreen false",
    ]);
  });

  it("draws no word in a window Present opened until its first state, and explains from the first paint in one nobody presented", () => {
    const nothingYet = "Nothing on the Stage yet.Press Present in the main window. This is the window to share.";
    const image = { ...deckState(), kind: "image" as const, url: "http://127.0.0.1:9/t/p.png", title: "Quay at dusk" };

    const presented = mountStage({ shownByPresent: true });
    expect(presented.container.textContent).toBe("");
    expect(document.querySelector("[data-explanation]")).toBeNull();
    expect(document.querySelector("[data-stage='blank']")).not.toBeNull();
    deliver(image);
    expect(document.querySelector("[data-explanation]")).toBeNull();
    expect(document.querySelector("img")).not.toBeNull();
    cleanup();

    // Present opened it, but the first state says nothing is on stage (the page
    // was reloaded after the session ended): the words come with that state.
    const reloaded = mountStage({ shownByPresent: true });
    expect(reloaded.container.textContent).toBe("");
    deliver(emptyStageState());
    expect(reloaded.container.textContent).toBe(nothingYet);
    cleanup();

    const byHand = mountStage();
    expect(byHand.container.textContent).toBe(nothingYet);
    deliver(image);
    expect(document.querySelector("[data-explanation]")).toBeNull();
  });

  it("explains an item without a file, and a file that will not read, instead of black", async () => {
    mountStage();
    deliver(deckState({ blank: true, url: null, kind: null, title: "Quarterly deck" }));
    expect(screen.getByText("Waiting for Quarterly deck…")).toBeTruthy();

    deliver({ ...deckState(), kind: "image", url: "http://127.0.0.1:9/t/p.png", title: "Quay at dusk" });
    expect(document.querySelector("[data-explanation]")).toBeNull();
    fireEvent.error(document.querySelector("img")!);
    expect(screen.getByText("Quay at dusk did not load.")).toBeTruthy();

    // A new address is a new chance.
    deliver({ ...deckState(), kind: "image", url: "http://127.0.0.1:9/t/q.png", title: "Quay at dusk" });
    expect(document.querySelector("[data-explanation]")).toBeNull();

    // Once an item was shown, the rep's blank is plain black: no words on the client's screen.
    deliver(emptyStageState());
    expect(document.querySelector("[data-explanation]")).toBeNull();
    expect(document.querySelector("img")).toBeNull();
    expect(document.body.textContent).toBe("");
    // An item without a file still says what it waits for.
    deliver(deckState({ blank: true, url: null, kind: null, title: "Quarterly deck" }));
    expect(screen.getByText("Waiting for Quarterly deck…")).toBeTruthy();
  });
});
