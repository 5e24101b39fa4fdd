import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DeckViewer } from "../../../src/features/present/DeckViewer";
import { getDocument, installLayout, layout, library } from "./fakePdf";

vi.mock("../../../src/lib/pdf", async () => ({ openDeck: (await import("./fakePdf")).getDocument }));

let undoLayout: () => void;

beforeEach(() => {
  vi.useFakeTimers({
    toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"],
  });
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

/** Lets the library answer, the scroll events fire and their animation frames run. */
async function settle() {
  // Separate turns: React commits what a turn set in motion when its act ends.
  for (let i = 0; i < 6; i += 1) {
    await act(async () => {
      await vi.advanceTimersByTimeAsync(20);
    });
  }
}

const column = () => screen.getByLabelText("Deck pages");

/** The rep turns the wheel: the column scrolls, and the browser fires its event. */
async function wheelTo(scrollTop: number) {
  column().scrollTop = scrollTop;
  await settle();
}

const slotTop = (page: number) => 14 + (page - 1) * (layout.width * layout.ratio + 14);

function resize(width: number, height: number) {
  layout.width = width;
  layout.height = height;
  // jsdom has no ResizeObserver; the viewer then listens to the window.
  fireEvent(window, new Event("resize"));
}

function drawnPages(): number[] {
  return [...new Set(library.opened.at(-1)!.renders.map((r) => r.page))].sort((a, b) => a - b);
}

describe("the deck viewer", () => {
  it("opens the deck, tells its page count and parks on the asked page; 0 and 99 of 36 show 1 and 36", async () => {
    library.decks.set("deck.pdf", { pages: 36 });
    const onLoaded = vi.fn();
    const onPageChange = vi.fn();
    const { rerender } = render(<DeckViewer url="deck.pdf" page={0} onLoaded={onLoaded} onPageChange={onPageChange} />);
    expect(screen.getByText("Loading deck…")).toBeTruthy();
    await settle();
    expect(onLoaded).toHaveBeenCalledExactlyOnceWith(36);
    expect(onPageChange.mock.calls).toEqual([[1]]);
    expect(column().scrollTop).toBe(slotTop(1));

    rerender(<DeckViewer url="deck.pdf" page={99} onLoaded={onLoaded} onPageChange={onPageChange} />);
    await settle();
    expect(onPageChange.mock.calls.at(-1)).toEqual([36]);
    expect(column().scrollTop).toBe(slotTop(36));
    expect(screen.getByLabelText("Next page").getAttribute("aria-disabled")).toBe("true");
    expect(screen.getByLabelText("Previous page").getAttribute("aria-disabled")).toBe("false");
    expect(onLoaded).toHaveBeenCalledTimes(1);
  });

  it("draws the page in view before the pages near it", async () => {
    library.decks.set("deck.pdf", { pages: 10 });
    library.holdDrawings = true;
    render(<DeckViewer url="deck.pdf" page={1} />);
    await settle();
    // Page 1 fills the view; pages 2 and 3 lie within the margin below it.
    expect(drawnPages()).toEqual([1]);
    await act(async () => library.releaseDrawings());
    await settle();
    expect(drawnPages()).toEqual([1, 2, 3]);
  });

  it("draws the current page alone first when the view also shows part of the next, then the rest of the view", async () => {
    // Page 1 fills most of the view and page 2 shows below it.
    layout.height = 900;
    library.decks.set("deck.pdf", { pages: 10 });
    library.holdDrawings = true;
    render(<DeckViewer url="deck.pdf" page={1} />);
    await settle();
    expect(drawnPages()).toEqual([1]);
    // Page 1 done; the next drawings are held still.
    await act(async () => library.heldDrawings.splice(0).forEach((done) => done()));
    await settle();
    expect(drawnPages()).toEqual([1, 2]);
    await act(async () => library.releaseDrawings());
    await settle();
    // Then the pages within the margin below.
    expect(drawnPages()).toEqual([1, 2, 3, 4]);
  });

  it("opens the deck once, as the library's deck opening does, and reads pages far down as they come near", async () => {
    library.decks.set("deck.pdf", { pages: 300 });
    render(<DeckViewer url="deck.pdf" page={1} />);
    await settle();
    expect(library.asked).toEqual(["deck.pdf"]);
    // Pages far down are still read when the rep gets there.
    await wheelTo(slotTop(250));
    expect(drawnPages()).toContain(250);
  });

  it("tells the owner the clamped page again when it asks for one past the end while that page is shown", async () => {
    library.decks.set("deck.pdf", { pages: 36 });
    const onPageChange = vi.fn();
    const { rerender } = render(<DeckViewer url="deck.pdf" page={36} onPageChange={onPageChange} />);
    await settle();
    expect(onPageChange.mock.calls).toEqual([[36]]);
    // The owner's counter would otherwise read 40 of 36.
    rerender(<DeckViewer url="deck.pdf" page={40} onPageChange={onPageChange} />);
    await settle();
    expect(onPageChange.mock.calls).toEqual([[36], [36]]);
    rerender(<DeckViewer url="deck.pdf" page={36} onPageChange={onPageChange} />);
    await settle();
    expect(onPageChange.mock.calls).toEqual([[36], [36]]);
  });

  it("draws nothing and parks nowhere in a box 0 px wide; the first real measurement draws the visible pages and parks", async () => {
    library.decks.set("deck.pdf", { pages: 12 });
    layout.width = 0;
    layout.height = 0;
    const onPageChange = vi.fn();
    render(<DeckViewer url="deck.pdf" page={3} onPageChange={onPageChange} />);
    await settle();
    expect(library.opened[0]!.renders).toEqual([]);
    expect(onPageChange).not.toHaveBeenCalled();

    resize(1000, 562);
    await settle();
    expect(onPageChange.mock.calls).toEqual([[3]]);
    expect(column().scrollTop).toBe(slotTop(3));
    // Page 3 at the top of a 562 px view, 900 px either side: pages 1 to 5.
    expect(drawnPages()).toEqual([1, 2, 3, 4, 5]);
    expect(library.opened[0]!.renders.every((r) => Math.abs(r.width - 1000) < 1e-6)).toBe(true);
  });

  it("moves exactly one page per press of › in a tall window and tells the owner that page once", async () => {
    library.decks.set("deck.pdf", { pages: 36 });
    layout.width = 1000;
    layout.height = 1200; // pages are 562 px: shorter than half the view
    const onPageChange = vi.fn();
    let page = 1;
    const owner = () => (
      <DeckViewer
        url="deck.pdf"
        page={page}
        onPageChange={(p) => {
          onPageChange(p);
          page = p;
        }}
      />
    );
    const { rerender } = render(owner());
    await settle();
    rerender(owner());
    expect(onPageChange.mock.calls).toEqual([[1]]);

    fireEvent.click(screen.getByLabelText("Next page"));
    rerender(owner());
    await settle();
    expect(onPageChange.mock.calls).toEqual([[1], [2]]);
    expect(column().scrollTop).toBe(slotTop(2));

    // Two quick presses turn two pages, counted from the viewer's own page.
    fireEvent.click(screen.getByLabelText("Next page"));
    fireEvent.click(screen.getByLabelText("Next page"));
    rerender(owner());
    await settle();
    expect(onPageChange.mock.calls).toEqual([[1], [2], [3], [4]]);

    // The rep's own wheel turn is reported: the page under the middle of the view.
    await wheelTo(slotTop(10));
    const middle = slotTop(10) + 600;
    const expected = Math.floor((middle - 14) / (562.5 + 14)) + 1;
    expect(onPageChange.mock.calls.at(-1)).toEqual([expected]);
  });

  it("sets no parking flag when parking on the page the column already shows, so the next wheel turn is reported", async () => {
    library.decks.set("deck.pdf", { pages: 8 });
    layout.height = 1200; // pages are 562 px: the middle of the view is on the page after the top one
    const onPageChange = vi.fn();
    const { rerender } = render(<DeckViewer url="deck.pdf" page={1} onPageChange={onPageChange} />);
    await settle();
    await wheelTo(slotTop(3));
    expect(onPageChange.mock.calls).toEqual([[1], [4]]);
    // The owner asks for page 3, whose top is already at the top of the view: nothing scrolls.
    rerender(<DeckViewer url="deck.pdf" page={3} onPageChange={onPageChange} />);
    await settle();
    expect(onPageChange.mock.calls).toEqual([[1], [4], [3]]);
    expect(column().scrollTop).toBe(slotTop(3));
    await wheelTo(slotTop(5));
    expect(onPageChange.mock.calls).toEqual([[1], [4], [3], [6]]);
  });

  it("draws only near the view, redraws only on a change of width, and gives far pages' bitmaps back", async () => {
    library.decks.set("deck.pdf", { pages: 60 });
    render(<DeckViewer url="deck.pdf" page={1} />);
    await settle();
    const doc = library.opened[0]!;
    expect(drawnPages()).toEqual([1, 2, 3]);

    resize(1000, 700);
    await settle();
    expect(doc.renders.filter((r) => r.page === 1)).toHaveLength(1);

    resize(800, 700);
    await settle();
    expect(doc.renders.filter((r) => r.page === 1).map((r) => Math.round(r.width))).toEqual([1000, 800]);

    for (let top = 0; top <= slotTop(60); top += 300) await wheelTo(top);
    const canvases = [...document.querySelectorAll<HTMLCanvasElement>(".deck-page canvas")];
    const live = canvases.filter((c) => c.width > 0);
    // Bounded by the view and its margins, not by the 60 pages seen.
    expect(live.length).toBeLessThanOrEqual(10);
    expect(live.length).toBeGreaterThan(0);
    expect(canvases[0]!.width).toBe(0);
    expect(doc.cleanups).toContain(1);
    expect(new Set(doc.renders.map((r) => r.page)).size).toBe(60);
  });

  it.each([
    ["a landscape page in a portrait deck", { width: 612, height: 792 }, { width: 792, height: 612 }],
    ["a portrait page after a landscape first page", { width: 960, height: 540 }, { width: 540, height: 960 }],
  ])("draws %s in its own shape, at the deck's width", async (_, first, odd) => {
    library.decks.set("mixed.pdf", { pages: 4, size: first, sizes: { 2: odd } });
    layout.height = 3000; // tall enough that pages 1 to 4 are drawn at once
    render(<DeckViewer url="mixed.pdf" page={1} />);
    await settle();
    const slot = (page: number) => document.querySelector<HTMLElement>(`[data-page='${page}']`)!;
    const shape = (page: number) => {
      const canvas = slot(page).querySelector("canvas")!;
      return { slot: slot(page).style.aspectRatio, bitmap: Math.round((canvas.width / canvas.height) * 100) / 100 };
    };
    const ratio = (size: { width: number; height: number }) => Math.round((size.width / size.height) * 100) / 100;
    expect([1, 2, 3].map(shape)).toEqual([
      { slot: `${first.width} / ${first.height}`, bitmap: ratio(first) },
      { slot: `${odd.width} / ${odd.height}`, bitmap: ratio(odd) },
      { slot: `${first.width} / ${first.height}`, bitmap: ratio(first) },
    ]);
    expect(library.opened[0]!.renders.every((r) => Math.abs(r.width - layout.width) < 1e-6)).toBe(true);
  });

  it("holds the page in view when a page above it turns out shorter once read", async () => {
    // Portrait pages 1294 px high at this width; page 3 is landscape, 773 px.
    library.decks.set("mixed.pdf", { pages: 6, size: { width: 612, height: 792 }, sizes: { 3: { width: 792, height: 612 } } });
    const onPageChange = vi.fn();
    render(<DeckViewer url="mixed.pdf" page={4} onPageChange={onPageChange} />);
    await settle();
    const page4 = document.querySelector<HTMLElement>("[data-page='4']")!;
    expect(document.querySelector<HTMLElement>("[data-page='3']")!.style.aspectRatio).toBe("792 / 612");
    expect(page4.offsetTop).toBeCloseTo(14 + 2 * (1294.1 + 14) + 772.7 + 14, 0);
    expect(column().scrollTop).toBe(page4.offsetTop);
    // The viewer's own scroll is no page change.
    expect(onPageChange.mock.calls).toEqual([[4]]);
    await wheelTo(page4.offsetTop + 1294);
    expect(onPageChange.mock.calls.at(-1)).toEqual([5]);
  });

  it("puts each link over its artwork and calls back with its address when clicked", async () => {
    library.decks.set("deck.pdf", {
      pages: 3,
      annotations: {
        2: [
          { subtype: "Link", url: "https://vimeo.com/76979871", unsafeUrl: "https://vimeo.com/76979871", rect: [600, 296, 900, 340] },
          { subtype: "Link", unsafeUrl: "javascript:alert(1)", rect: [0, 0, 100, 100] },
        ],
      },
    });
    const onLink = vi.fn();
    render(<DeckViewer url="deck.pdf" page={1} onLink={onLink} />);
    await settle();
    const button = screen.getByLabelText("Open Vimeo link");
    expect(button.getAttribute("title")).toBe("Vimeo");
    expect(button.closest("[data-page]")!.getAttribute("data-page")).toBe("2");
    expect(button.style.left).toBe("62.5%");
    expect(screen.queryAllByRole("button", { name: /^Open / })).toHaveLength(1);
    expect(document.body.textContent).not.toContain("vimeo.com");
    fireEvent.click(button);
    expect(onLink).toHaveBeenCalledExactlyOnceWith("https://vimeo.com/76979871");
  });

  it("shows no page buttons for a one-page deck", async () => {
    library.decks.set("one.pdf", { pages: 1 });
    render(<DeckViewer url="one.pdf" page={1} />);
    await settle();
    expect(document.querySelector("[data-page='1']")).toBeTruthy();
    expect(screen.queryByLabelText("Next page")).toBeNull();
    expect(screen.queryByLabelText("Previous page")).toBeNull();
  });

  it("says what went wrong when a deck cannot be opened", async () => {
    library.failures.set("broken.pdf", new Error("Invalid PDF structure."));
    render(<DeckViewer url="broken.pdf" page={1} />);
    await settle();
    expect(screen.getByText("This deck could not be opened.")).toBeTruthy();
    expect(screen.getByText("Invalid PDF structure.")).toBeTruthy();
    expect(screen.queryByLabelText("Deck pages")).toBeNull();
  });

  it("closes a deck when its address changes, and one replaced while still opening when it arrives", async () => {
    library.decks.set("a.pdf", { pages: 4 });
    library.decks.set("b.pdf", { pages: 2 });
    library.decks.set("c.pdf", { pages: 5 });
    library.held.set("b.pdf", () => undefined);
    const onLoaded = vi.fn();
    const { rerender } = render(<DeckViewer url="a.pdf" page={3} onLoaded={onLoaded} />);
    await settle();
    rerender(<DeckViewer url="b.pdf" page={3} onLoaded={onLoaded} />);
    await settle();
    expect(library.opened[0]!.destroyed).toBe(true);
    rerender(<DeckViewer url="c.pdf" page={3} onLoaded={onLoaded} />);
    await settle();
    library.held.get("b.pdf")!();
    await settle();
    expect(onLoaded.mock.calls).toEqual([[4], [5]]);
    expect(document.querySelectorAll("[data-page]")).toHaveLength(5);
  });
});
