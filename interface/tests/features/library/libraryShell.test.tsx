import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SEARCH_SETTLE_MS } from "../../../src/components/SearchStatus";
import { LibraryShell } from "../../../src/features/library/LibraryShell";
import type { AppState } from "../../../src/state/appState";
import { CATALOGUE, library, tagged } from "../../state/libraryFixture";
import { manifest } from "../../state/catalogueFixtures";
import { ADA, contextMocks, TestStore, WithContext } from "../context";

afterEach(() => {
  cleanup();
});

const REP = { ...ADA, mustChangePassword: false };
const ADMIN = { ...REP, role: "admin" as const, name: "Grace Admin", email: "grace@example.test" };

function showShell(patch: Partial<AppState> = {}) {
  const store = new TestStore(library({ user: REP, ...patch }));
  const mocks = contextMocks();
  const view = render(
    <WithContext state={store.getState()} store={store} mocks={mocks}>
      <LibraryShell />
    </WithContext>,
  );
  return { store, mocks, view };
}

const rail = (label: string) => within(screen.getByRole("navigation", { name: "Sections" })).getByRole("button", { name: new RegExp(`^${label}`) });
const cardTitles = () => [...document.querySelectorAll(".mcard__title")].map((e) => e.textContent);
const railText = () =>
  [...document.querySelectorAll(".rail__group")].map((g) =>
    [...g.querySelectorAll(".rail__title, .rail__item")].map((e) => e.textContent).join("|"),
  );
const search = () => screen.getByRole("searchbox", { name: "Search the portfolio" }) as HTMLInputElement;
const emptyState = () => document.querySelector(".empty-state")?.textContent ?? null;

describe("the library shell", () => {
  it("gives a rep two rail groups with counts, and an administrator the studio without counts", () => {
    showShell({ planned: ["a", "b"] });
    expect(railText()).toEqual(["Browse|All work8|Video4|Images2|Decks2", "Plan|Run of show2"]);
    cleanup();
    showShell({ user: ADMIN, planned: [] });
    expect(railText()).toEqual([
      "Browse|All work8|Video4|Images2|Decks2",
      "Plan|Run of show",
      "Studio|Needs attention|Catalogue|Team",
    ]);
    fireEvent.click(rail("Team"));
    expect(screen.getByText("Loading the team…")).toBeTruthy();
    expect(rail("Team").getAttribute("aria-current")).toBe("page");
  });

  it("puts the focus on the view's heading on opening, on an item's title when it opens, and back on its card", () => {
    showShell();
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1, name: "All work" }));
    fireEvent.click(rail("Decks"));
    const card = () => screen.getByRole("button", { name: "Retail pitch deck" });
    card().focus();
    fireEvent.click(card());
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1, name: "Retail pitch deck" }));
    fireEvent.click(screen.getByRole("button", { name: "Back to the library" }));
    expect(document.activeElement).toBe(card());
  });

  it("shows the grid in row order, and returns from an opened item to the grid chosen in the rail", () => {
    showShell();
    expect(cardTitles()).toEqual([
      "Harbour lobby film",
      "Campus tour stills",
      "Retail pitch deck",
      "Clinic wayfinding deck",
      "Zoo signage",
      "Draft concept",
      "Arena night reveal",
      "Arena night reveal",
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Retail pitch deck" }));
    expect(document.querySelector("[data-item]")?.getAttribute("data-item")).toBe("f");
    expect(document.querySelector(".chipbar")).toBeNull();
    fireEvent.click(rail("Images"));
    expect(document.querySelector("[data-item]")).toBeNull();
    expect(cardTitles()).toEqual(["Campus tour stills", "Zoo signage"]);
  });

  it("keeps a sector chosen in Video in Decks, where it names it among the filters still applied", () => {
    showShell();
    fireEvent.click(rail("Video"));
    fireEvent.click(screen.getByRole("button", { name: /^Sports/ }));
    expect(cardTitles()).toEqual(["Harbour lobby film", "Arena night reveal", "Arena night reveal"]);
    fireEvent.change(search(), { target: { value: "zzz" } });
    fireEvent.click(rail("Decks"));
    expect(emptyState()).toBe(
      "Nothing matches these filtersStill applied: \u201czzz\u201d · Sports. Nothing matches all of them at once.Clear filters and search",
    );
    // The deck view still offers the sector's chip, at 0, to switch it off.
    const sports = screen.getByRole("button", { name: /^Sports/ });
    expect([sports.getAttribute("aria-pressed"), sports.textContent]).toEqual(["true", "Sports0"]);
    fireEvent.click(screen.getByRole("button", { name: "Clear filters and search" }));
    expect(search().value).toBe("");
    expect(cardTitles()).toEqual(["Retail pitch deck", "Clinic wayfinding deck"]);
  });

  it("says a view has nothing yet, and says so for an empty catalogue", () => {
    showShell({ manifest: manifest(CATALOGUE.filter((i) => i.kind !== "deck")) });
    fireEvent.click(rail("Decks"));
    expect(emptyState()).toBe("Nothing in decks yetNo decks have been published. The rest of the library is untouched.");
    cleanup();
    showShell({ manifest: manifest([]) });
    expect(emptyState()).toBe(
      "Nothing published yetThe studio has not published anything into this catalogue. Once it does, it appears here on the next sync.",
    );
    expect(screen.queryByRole("button", { name: /^＋ Add/ })).toBeNull();
  });

  it("adds every row shown to the run of show, in grid order, keeping queued ones in place", () => {
    const { store } = showShell({ planned: ["h", "zz"] });
    fireEvent.click(rail("Images"));
    const add = screen.getByRole("button", { name: "＋ Add 2" });
    expect(add.getAttribute("title")).toBe("Add everything shown to your run of show");
    fireEvent.click(add);
    expect(store.getState().planned).toEqual(["h", "zz", "d"]);
    expect(rail("Run of show").textContent).toBe("Run of show2");
  });

  it.each([
    ["one entry whose item left the catalogue", ["a", "gone"], "Run of show1", 1],
    ["only entries whose items left", ["gone", "left"], "Run of show", 0],
  ])("counts in the rail exactly the rows the run of show lists: %s", (_, planned, railed, rows) => {
    showShell({ planned });
    expect(rail("Run of show").textContent).toBe(railed);
    fireEvent.click(rail("Run of show"));
    expect(document.querySelectorAll(".runrow")).toHaveLength(rows);
    if (rows === 0) expect(screen.getByText(/^Nothing queued yet\./)).toBeTruthy();
  });

  it("narrows on every keystroke with a plain substring, and clears the search from its button", () => {
    showShell();
    fireEvent.change(search(), { target: { value: "harbour" } });
    expect(cardTitles()).toEqual(["Harbour lobby film", "Zoo signage"]);
    fireEvent.change(search(), { target: { value: "(" } });
    expect(emptyState()).toContain("Still applied: \u201c(\u201d.");
    fireEvent.click(screen.getByRole("button", { name: "Clear search" }));
    expect(search().value).toBe("");
    expect(document.activeElement).toBe(search());
    expect(cardTitles()).toHaveLength(8);
  });

  describe("its search status", () => {
    beforeEach(() => {
      vi.useFakeTimers();
    });
    afterEach(() => {
      vi.useRealTimers();
    });
    // What the status region says, drawn marks aside, and how often its text changed: a live
    // region speaks on each change.
    const region = () => screen.getAllByRole("status").find((r) => r.closest(".appbar") === null)!;
    const said = () => region().textContent!.trim();
    const wait = (ms: number) => act(() => void vi.advanceTimersByTime(ms));
    function listen() {
      let last = region().textContent;
      let changes = 0;
      return {
        check() {
          if (region().textContent !== last) changes += 1;
          last = region().textContent;
          return changes;
        },
      };
    }
    const type = (text: string, typed = "") => {
      for (const key of text) {
        typed += key;
        fireEvent.change(search(), { target: { value: typed } });
        wait(150);
      }
    };

    it.each([
      ["harbour", "2 items match."],
      ["campus", "1 item matches."],
      ["zzz", "Nothing matches these filters"],
    ])("says what typing %j found once the typing settles, at most twice, and says it when cleared", (q, found) => {
      showShell();
      const heard = listen();
      expect(said()).toBe("");
      let changes = 0;
      for (const key of q) {
        fireEvent.change(search(), { target: { value: search().value + key } });
        wait(150);
        changes = heard.check();
      }
      wait(SEARCH_SETTLE_MS);
      changes = heard.check();
      expect(said()).toBe(found);
      expect(changes).toBeGreaterThan(0);
      expect(changes).toBeLessThanOrEqual(2);

      // Select all and Backspace: the whole catalogue again, said.
      fireEvent.change(search(), { target: { value: "" } });
      wait(SEARCH_SETTLE_MS);
      expect(said()).toBe("All 8 items shown.");
      expect(heard.check()).toBe(changes + 1);
    });

    it("says a chip turned on and off", () => {
      showShell();
      fireEvent.click(rail("Video"));
      const heard = listen();
      fireEvent.click(screen.getByRole("button", { name: /^Sports/ }));
      wait(SEARCH_SETTLE_MS);
      expect([said(), heard.check()]).toEqual(["3 items match.", 1]);
      fireEvent.click(screen.getByRole("button", { name: /^Sports/ }));
      wait(SEARCH_SETTLE_MS);
      expect([said(), heard.check()]).toEqual(["All 4 items shown.", 2]);
    });

    it("says a new search that finds as many as the last, and not the same search twice", () => {
      showShell();
      const heard = listen();
      type("harbour");
      wait(SEARCH_SETTLE_MS);
      expect([said(), heard.check()]).toEqual(["2 items match.", 1]);
      // Replaced in one step (select all, then paste).
      fireEvent.change(search(), { target: { value: "arena" } });
      wait(SEARCH_SETTLE_MS);
      expect([said(), heard.check()]).toEqual(["2 items match.", 2]);
      // The same search again, after a keystroke taken back, is not said twice.
      fireEvent.change(search(), { target: { value: "arena " } });
      fireEvent.change(search(), { target: { value: "arena" } });
      wait(SEARCH_SETTLE_MS);
      expect(heard.check()).toBe(2);
    });
  });

  it("hands the focus to the view's heading when clearing takes away the button pressed", () => {
    showShell();
    fireEvent.change(search(), { target: { value: "zzz" } });
    const clear = screen.getByRole("button", { name: "Clear filters and search" });
    clear.focus();
    fireEvent.click(clear);
    expect(cardTitles()).toHaveLength(8);
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1, name: "All work" }));
  });

  it("keeps the focus in the search on Enter", () => {
    showShell();
    search().focus();
    fireEvent.change(search(), { target: { value: "arena" } });
    fireEvent.submit(search().form!);
    expect(document.activeElement).toBe(search());
    expect(search().value).toBe("arena");
  });

  it("puts the focus in the search on Ctrl+K or Cmd+K, also from a select in the filter panel", () => {
    showShell();
    fireEvent.click(screen.getByRole("button", { name: "More" }));
    const select = screen.getByRole("combobox", { name: "Who is in the room" });
    select.focus();
    const event = new KeyboardEvent("keydown", { key: "K", ctrlKey: true, bubbles: true, cancelable: true });
    act(() => void select.dispatchEvent(event));
    expect(document.activeElement).toBe(search());
    expect(event.defaultPrevented).toBe(true);
    search().blur();
    fireEvent.keyDown(document.body, { key: "k", metaKey: true });
    expect(document.activeElement).toBe(search());
  });

  it("starts afresh when shown again, keeping what lives in the state", () => {
    const first = showShell({ planned: ["a"] });
    fireEvent.click(rail("Video"));
    fireEvent.change(search(), { target: { value: "arena" } });
    fireEvent.click(screen.getByRole("button", { name: "More" }));
    fireEvent.click(screen.getByRole("button", { name: "Hide the menu" }));
    first.view.unmount();

    render(
      <WithContext state={first.store.getState()} store={first.store} mocks={contextMocks()}>
        <LibraryShell />
      </WithContext>,
    );
    expect(rail("All work").getAttribute("aria-current")).toBe("page");
    expect(search().value).toBe("");
    expect(document.querySelector(".filterpanel")).toBeNull();
    expect(document.querySelector(".rail.collapsed")).toBeNull();
    expect(first.store.getState().planned).toEqual(["a"]);
  });

  it("collapses the rail to icons with tooltips, and names the account", () => {
    showShell({ user: null, planned: [] });
    const account = screen.getByRole("button", { name: "unknown" });
    expect(account.getAttribute("title")).toBe(" — your account");
    fireEvent.click(screen.getByRole("button", { name: "Hide the menu" }));
    expect(document.querySelector(".rail.collapsed")).not.toBeNull();
    expect(rail("Images").getAttribute("title")).toBe("Images");
    expect(screen.getByRole("button", { name: "Show the menu" }).getAttribute("aria-expanded")).toBe("false");
    // A count of 0 shows no number.
    expect(rail("Run of show").querySelector(".count")).toBeNull();
  });
});

describe("a large grid", () => {
  it("draws a first screenful and more as the end of the grid comes within reach", () => {
    const watched: Array<{ fire(): void; target: Element | null; live: boolean }> = [];
    class FakeObserver {
      entry: { fire(): void; target: Element | null; live: boolean } = { fire: () => undefined, target: null, live: true };
      constructor(callback: (entries: Array<{ isIntersecting: boolean }>) => void) {
        this.entry.fire = () => {
          act(() => callback([{ isIntersecting: true }]));
        };
        watched.push(this.entry);
      }
      observe(target: Element) {
        this.entry.target = target;
      }
      disconnect() {
        this.entry.live = false;
      }
    }
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    try {
      const many = Array.from({ length: 100 }, (_, n) => tagged(`i${String(n).padStart(3, "0")}`, { title: `Item ${n}` }));
      showShell({ manifest: manifest(many) });
      const cards = () => document.querySelectorAll(".mcard").length;
      expect(cards()).toBe(48);
      const live = () => watched.filter((w) => w.live);
      expect(live()).toHaveLength(1);
      expect(live()[0]!.target?.className).toBe("mediagrid__more");
      live()[0]!.fire();
      expect(cards()).toBe(96);
      live()[0]!.fire();
      expect(cards()).toBe(100);
      expect(document.querySelector(".mediagrid__more")).toBeNull();
      expect(live()).toHaveLength(0);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
