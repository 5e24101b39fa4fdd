import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import type { ManifestItem } from "@kelvor/shared";
import { RunOfShowPanel } from "../../../src/features/library/RunOfShowPanel";
import type { AppState } from "../../../src/state/appState";
import { item, localWith, manifest } from "../../state/catalogueFixtures";
import { contextMocks, readyState, TestStore, WithContext } from "../context";

afterEach(() => {
  cleanup();
});

const A = item("A", { title: "Alpha film" });
const B = item("B", { title: "Bravo stills", kind: "image" });
const C = item("C", { title: "Charlie reel" });

/** Stored [A, X, B, C] with X gone from the catalogue: listed A, B, C. */
function showPanel(patch: Partial<AppState> = {}, items: ManifestItem[] = [A, B, C]) {
  const store = new TestStore(
    readyState({
      manifest: manifest(items),
      local: localWith({ A: { versionId: "A-v1" }, B: { versionId: "B-v1" }, C: { versionId: "C-v1" } }),
      planned: ["A", "X", "B", "C"],
      ...patch,
    }),
  );
  const mocks = contextMocks();
  render(
    <WithContext state={store.getState()} store={store} mocks={mocks}>
      <RunOfShowPanel />
    </WithContext>,
  );
  return { store, mocks, planned: () => store.getState().planned };
}

const rows = () => [...document.querySelectorAll<HTMLElement>(".runrow")];
const titles = () => [...document.querySelectorAll(".runrow__title")].map((e) => e.textContent);
const grip = (title: string) => screen.getByRole("button", { name: new RegExp(`^Reorder ${title}, position`) });
const dialog = () => screen.queryByRole("dialog");

/** Lays the rows out 40 px apart from the top, as a browser would. */
function layOut() {
  rows().forEach((row, i) => {
    row.getBoundingClientRect = () => ({ top: i * 40, height: 40, bottom: i * 40 + 40, left: 0, right: 400, width: 400, x: 0, y: i * 40, toJSON: () => ({}) }) as DOMRect;
  });
}

function press(target: HTMLElement, y: number) {
  fireEvent.pointerDown(target, { button: 0, pointerId: 1, clientX: 20, clientY: y });
}
const move = (y: number, x = 20) => fireEvent.pointerMove(window, { pointerId: 1, clientX: x, clientY: y });
const release = (y: number) => fireEvent.pointerUp(window, { pointerId: 1, clientX: 20, clientY: y });
const nextFrame = () => act(() => new Promise<void>((done) => requestAnimationFrame(() => done())));

describe("the run-of-show editor", () => {
  it("lists what is still in the catalogue and hands on stored positions", () => {
    const { mocks } = showPanel();
    expect(titles()).toEqual(["Alpha film", "Bravo stills", "Charlie reel"]);
    expect(grip("Bravo stills").getAttribute("aria-label")).toBe(
      "Reorder Bravo stills, position 2 of 3. Drag it, or press the up and down arrow keys.",
    );
    fireEvent.click(screen.getByRole("button", { name: "Present from Bravo stills" }));
    expect(mocks.present).toHaveBeenLastCalledWith(["A", "X", "B", "C"], 2);
  });

  it("presents the whole list from the first listed row, past a first entry that has left", () => {
    const { mocks } = showPanel({ planned: ["X", "B", "C"] });
    fireEvent.click(screen.getByRole("button", { name: /Present this run of show/ }));
    expect(mocks.present).toHaveBeenLastCalledWith(["X", "B", "C"], 1);
  });

  it.each([
    { case: "Home on C", title: "Charlie reel", key: "Home", after: ["C", "A", "X", "B"] },
    { case: "End on A", title: "Alpha film", key: "End", after: ["X", "B", "C", "A"] },
    { case: "arrow up on the first row", title: "Alpha film", key: "ArrowUp", after: ["A", "X", "B", "C"] },
    { case: "arrow down on the last row", title: "Charlie reel", key: "ArrowDown", after: ["A", "X", "B", "C"] },
  ])("moves by key: $case", async ({ title, key, after }) => {
    const { planned } = showPanel();
    const g = grip(title);
    g.focus();
    fireEvent.keyDown(g, { key });
    expect(planned()).toEqual(after);
    await nextFrame();
    expect(document.activeElement?.getAttribute("aria-label")).toMatch(new RegExp(`^Reorder ${title}`));
  });

  it("leaves the focus where it went before the moved row was drawn again", async () => {
    const { planned } = showPanel();
    const g = grip("Charlie reel");
    g.focus();
    fireEvent.keyDown(g, { key: "Home" });
    expect(planned()).toEqual(["C", "A", "X", "B"]);
    grip("Alpha film").focus();
    await nextFrame();
    expect(document.activeElement?.getAttribute("aria-label")).toMatch(/^Reorder Alpha film/);
  });

  it("moves a row three places for three arrow presses before a render, keeping the focus on it", async () => {
    const { planned } = showPanel({ planned: ["A", "B", "C", "X"] });
    const g = grip("Alpha film");
    g.focus();
    act(() => {
      for (let i = 0; i < 3; i += 1) g.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown", bubbles: true }));
    });
    expect(planned()).toEqual(["B", "C", "X", "A"]);
    await nextFrame();
    expect(document.activeElement?.getAttribute("aria-label")).toBe(
      "Reorder Alpha film, position 3 of 3. Drag it, or press the up and down arrow keys.",
    );
  });

  it("drags A below C, marking the carried row and the gap, and opens nothing", () => {
    const { planned } = showPanel();
    layOut();
    press(screen.getByTitle("Look at Alpha film").querySelector(".runrow__title") as HTMLElement, 20);
    move(70);
    expect(rows()[0]!.className).toContain("runrow--dragging");
    expect(rows()[2]!.className).toContain("runrow--drop-before");
    move(130);
    expect(rows()[2]!.className).toContain("runrow--drop-after");
    expect(document.querySelector(".runlist")!.className).toContain("runlist--dragging");
    release(130);
    fireEvent.click(screen.getByTitle("Look at Alpha film"));
    expect(planned()).toEqual(["X", "B", "C", "A"]);
    expect(dialog()).toBeNull();
    expect(document.querySelector(".runrow--dragging, .runrow--drop-before, .runrow--drop-after")).toBeNull();
  });

  it("drags upwards from the grip: C to the top lands before A", () => {
    const { planned } = showPanel();
    layOut();
    press(grip("Charlie reel"), 100);
    expect(document.activeElement).toBe(grip("Charlie reel"));
    move(5);
    release(5);
    expect(planned()).toEqual(["C", "A", "X", "B"]);
  });

  it("a 5 px press that drops on its own gap moves nothing and opens nothing; one that does not travel opens the preview", () => {
    const { planned } = showPanel();
    layOut();
    const opener = screen.getByTitle("Look at Alpha film");
    press(opener, 10);
    move(10, 25);
    release(10);
    fireEvent.click(opener);
    expect(planned()).toEqual(["A", "X", "B", "C"]);
    expect(dialog()).toBeNull();

    press(opener, 10);
    move(12, 23);
    release(12);
    fireEvent.click(opener);
    expect(planned()).toEqual(["A", "X", "B", "C"]);
    expect(screen.getByRole("dialog", { name: "Alpha film" }).textContent).toContain("On this laptop, ready to present.");
  });

  it("cancels a drag with Escape: nothing moves and the click after it opens nothing", () => {
    const { planned } = showPanel();
    layOut();
    const opener = screen.getByTitle("Look at Alpha film");
    press(opener, 10);
    move(130);
    fireEvent.keyDown(window, { key: "Escape" });
    release(130);
    fireEvent.click(opener);
    expect(planned()).toEqual(["A", "X", "B", "C"]);
    expect(dialog()).toBeNull();
  });

  it("leaves a press on remove to its own button", () => {
    const { planned } = showPanel();
    layOut();
    const remove = screen.getByRole("button", { name: "Remove Bravo stills" });
    press(remove, 50);
    move(130);
    release(130);
    fireEvent.click(remove);
    expect(planned()).toEqual(["A", "X", "C"]);
    expect(dialog()).toBeNull();
  });

  it("hands the focus on from a removed row to the next row's Remove, the last's after the last, and to the heading after Clear", () => {
    showPanel();
    const pressRemove = (title: string) => {
      const remove = screen.getByRole("button", { name: `Remove ${title}` });
      remove.focus();
      fireEvent.click(remove);
    };
    pressRemove("Alpha film");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Remove Bravo stills" }));
    pressRemove("Charlie reel");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Remove Bravo stills" }));
    const clear = screen.getByRole("button", { name: "Clear" });
    clear.focus();
    fireEvent.click(clear);
    expect(rows()).toHaveLength(0);
    expect(document.activeElement).toBe(screen.getByRole("heading", { name: "Your run of show" }));
  });

  it("estimates a 12-page deck alone at six minutes", () => {
    const deck = { ...item("D", { title: "Pitch deck", kind: "deck" }), runtimeMs: 360_000 };
    showPanel({ planned: ["D"], local: localWith({}) }, [deck]);
    const estimate = screen.getByTitle(/^Roughly how long this runs/);
    expect(estimate.textContent).toBe("≈ 6:00 · 1 item");
    // Nothing here is on the laptop: no way to present, and the hint says why.
    expect((screen.getByRole("button", { name: /Present this run of show/ }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Nothing in this queue is on this laptop yet.")).toBeTruthy();
    expect(document.querySelector(".runrow__meta")?.textContent).toBe("Deck · 6:00 · still arriving on this laptop");
  });

  it("counts an outdated copy as not ready, and clears at once", () => {
    const { planned } = showPanel({
      planned: ["A"],
      local: localWith({ A: { versionId: "A-v0", state: "stale" } }),
    });
    expect((screen.getByRole("button", { name: "Present from Alpha film" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Clear" }));
    expect(planned()).toEqual([]);
    expect(document.querySelector(".empty")?.textContent).toMatch(/^Nothing queued yet\. Add things as you browse — the ＋ on any card/);
  });

  it("moves each of an id's two entries on its own", async () => {
    const { planned, mocks } = showPanel({ planned: ["A", "B", "A"] });
    expect(titles()).toEqual(["Alpha film", "Bravo stills", "Alpha film"]);
    const second = screen.getByRole("button", { name: /^Reorder Alpha film, position 3 of 3/ });
    second.focus();
    fireEvent.keyDown(second, { key: "Home" });
    expect(planned()).toEqual(["A", "A", "B"]);
    fireEvent.click(screen.getAllByRole("button", { name: "Present from Alpha film" })[1]!);
    expect(mocks.present).toHaveBeenLastCalledWith(["A", "A", "B"], 1);
  });
});
