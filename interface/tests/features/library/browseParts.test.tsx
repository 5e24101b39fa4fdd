import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ManifestItem } from "@kelvor/shared";
import { FacetAdder } from "../../../src/features/library/FacetAdder";
import { FilterPanel } from "../../../src/features/library/FilterPanel";
import { MediaCard } from "../../../src/features/library/MediaCard";
import { thumbnailKey } from "../../../src/lib/covers";
import type { AppState, DownloadEntry } from "../../../src/state/appState";
import { emptyFilters, type LibraryFilters, type LibraryRow } from "../../../src/state/libraryQueries";
import { CATALOGUE, library, tagged } from "../../state/libraryFixture";
import { ADA, contextMocks, TestStore, WithContext } from "../context";

afterEach(() => {
  cleanup();
});

const REP = { ...ADA, mustChangePassword: false };
const ADMIN = { ...REP, role: "admin" as const };

function withStore(state: AppState, view: React.ReactElement) {
  const store = new TestStore(state);
  const mocks = contextMocks();
  render(
    <WithContext state={state} store={store} mocks={mocks}>
      {view}
    </WithContext>,
  );
  return { store, mocks };
}

function panel(patch: Partial<AppState>, filters: Partial<LibraryFilters> = {}, view: "all" | "deck" = "all") {
  const changes: Array<Partial<LibraryFilters>> = [];
  const current = { ...emptyFilters(), ...filters };
  const closed = vi.fn();
  const { mocks } = withStore(
    library(patch),
    <FilterPanel filters={current} view={view} onChange={(p) => changes.push(p)} onClose={closed} />,
  );
  return { changes, closed, mocks };
}

const section = (name: string) => screen.getByRole("region", { name });
const chipsOf = (name: string) =>
  [...section(name).querySelectorAll("button.chip")].map(
    (b) => `${b.textContent}${(b as HTMLButtonElement).disabled ? " disabled" : ""}${b.getAttribute("aria-pressed") === "true" ? " active" : ""}`,
  );

describe("the filter panel", () => {
  it("counts every sector of the view with a sector chosen, and the other facets inside it", () => {
    panel({ user: REP }, { sector: "healthcare" }, "deck");
    // In decks: healthcare (c) and real estate (f); the chosen sector stays pickable.
    expect(chipsOf("Sector").slice(0, 3)).toEqual(["Healthcare1 active", "Real Estate1", "Defence0 disabled"]);
    expect(chipsOf("Service line").slice(0, 2)).toEqual(["UX Research1", "Data Dashboards0 disabled"]);
    // Nothing in this view carries a region, though the catalogue does elsewhere.
    expect(within(section("Region")).getByText(/^Nothing in this view/).textContent).toBe(
      "Nothing in this view carries a region. Clear a filter to see the ones that do.",
    );
  });

  it("keeps an active chip whose count fell to 0 switchable, and titles the disabled and the added", () => {
    const { changes } = panel({ user: REP }, { region: "usa", kind: null, q: "clinic" }, "deck");
    const usa = within(section("Region")).getByRole("button", { name: /^USA/ });
    // The search leaves only the clinic deck, which carries no region.
    expect([usa.textContent, usa.hasAttribute("disabled"), usa.getAttribute("aria-pressed")]).toEqual(["USA0", false, "true"]);
    const added = within(section("Sector")).getByRole("button", { name: /^Hospitality Tech/ });
    expect([added.hasAttribute("disabled"), added.getAttribute("title")]).toEqual([
      true,
      "Nothing in the catalogue is tagged with this yet",
    ]);
    fireEvent.click(usa);
    expect(changes).toEqual([{ region: null }]);
  });

  it("offers the catalogue hint for a facet nothing carries, and sets floors and the audience", () => {
    const { changes, closed } = panel({ user: REP, manifest: library({}, [tagged("x", { title: "Bare" })]).manifest }, { q: "keep" });
    expect(within(section("Region")).getByText(/^Nothing in the catalogue/).textContent).toBe(
      "Nothing in the catalogue is tagged with a region yet. Add one here, then tag items with it in Studio · Catalogue.",
    );
    fireEvent.change(screen.getByRole("combobox", { name: "Who is in the room" }), { target: { value: "technical" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Crowd pleaser at least" }), { target: { value: "3" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Deal closer at least" }), { target: { value: "" } });
    expect([...screen.getByRole("combobox", { name: "Deal closer at least" }).querySelectorAll("option")].map((o) => o.textContent)).toEqual([
      "Any",
      "3 / 5",
      "4 / 5",
      "5 / 5",
    ]);
    fireEvent.click(screen.getByRole("button", { name: "Reset these" }));
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(changes).toEqual([
      { audience: "technical" },
      { minCrowdPleaser: 3 },
      { minDealCloser: null },
      { ...emptyFilters(), q: "keep" },
    ]);
    expect(closed).toHaveBeenCalledTimes(1);
  });

  it("shows a rep no adder and no remove buttons", () => {
    panel({ user: REP });
    expect(screen.queryByRole("button", { name: "＋ Add" })).toBeNull();
    expect(screen.queryByRole("button", { name: /^Remove / })).toBeNull();
  });

  it("gives an administrator an adder per facet and a remove button on the workspace's own values", () => {
    const { mocks } = panel({ user: ADMIN });
    expect(screen.getAllByRole("button", { name: "＋ Add" }).map((b) => b.getAttribute("title"))).toEqual([
      "Add a sector",
      "Add a service line",
      "Add a region",
    ]);
    const remove = screen.getByRole("button", { name: "Remove Hospitality Tech" });
    expect(remove.getAttribute("title")).toBe("Remove \u201cHospitality Tech\u201d from the filter values");
    remove.focus();
    const group = remove.parentElement!;
    fireEvent.click(remove);
    expect(mocks.removeFacetValue).toHaveBeenCalledWith("sectors", "hospitality-tech");
    // The value is on its way out: the focus has gone on past it.
    expect(group.contains(document.activeElement)).toBe(false);
    expect(document.activeElement).not.toBe(document.body);
  });
});

describe("the facet adder", () => {
  it("opens on a focused field, sends the trimmed text, shows its work, then closes", async () => {
    let finish!: () => void;
    const { mocks } = withStore(library({ user: ADMIN }), <FacetAdder facet="serviceLines" />);
    mocks.addFacetValue.mockImplementation(() => new Promise<undefined>((done) => (finish = () => done(undefined))));
    fireEvent.click(screen.getByRole("button", { name: "＋ Add" }));
    const field = screen.getByRole("textbox", { name: "New service line" });
    expect(document.activeElement).toBe(field);
    expect(field.getAttribute("placeholder")).toBe("Service line");
    expect(screen.getByRole("button", { name: "Add" }).getAttribute("aria-disabled")).toBe("true");

    fireEvent.change(field, { target: { value: "   " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(mocks.addFacetValue).not.toHaveBeenCalled();

    fireEvent.change(field, { target: { value: "  Drone Shows " } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(mocks.addFacetValue).toHaveBeenCalledWith("serviceLines", "Drone Shows");
    expect(screen.getByRole("button", { name: "…" }).getAttribute("aria-disabled")).toBe("true");
    // The field refuses typing but keeps the focus while the value is added.
    expect([(field as HTMLInputElement).readOnly, document.activeElement]).toEqual([true, field]);
    await act(async () => finish());
    expect(screen.queryByRole("textbox")).toBeNull();
    // Enter closed the adder: the focus is back on what opens it.
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "＋ Add" }));

    fireEvent.click(screen.getByRole("button", { name: "＋ Add" }));
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "x" } });
    fireEvent.keyDown(screen.getByRole("textbox"), { key: "Escape" });
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "＋ Add" }));
    fireEvent.click(screen.getByRole("button", { name: "＋ Add" }));
    expect((screen.getByRole("textbox") as HTMLInputElement).value).toBe("");
  });
});

const byId = (id: string) => CATALOGUE.find((i) => i.itemId === id)!;

function card(item: ManifestItem, patch: Partial<AppState> = {}, playability: LibraryRow["playability"] = "ready") {
  const selected: string[] = [];
  const state = library({ user: REP, ...patch });
  const { store } = withStore(state, <MediaCard row={{ item, playability }} onSelect={(id) => selected.push(id)} />);
  return { store, selected };
}

function entry(item: ManifestItem, patch: Partial<DownloadEntry>): Record<string, DownloadEntry> {
  const key = `${item.itemId}:${item.currentVersionId}`;
  return { [key]: { key, itemId: item.itemId, title: item.title, phase: "downloading", bytesDone: 0, totalBytes: 0, ...patch } };
}

const flag = () => document.querySelector(".mcard__flag")!.textContent;
const bar = () => document.querySelector<HTMLElement>(".progress.overlay-bottom > div")?.style.width ?? null;

describe("a grid card", () => {
  it.each([
    ["outdated wins over a failed download", "stale", { phase: "failed", error: "checksum mismatch" }, "Outdated", null],
    ["failed", "absent", { phase: "failed", error: "checksum mismatch" }, "Failed", null],
    ["downloading", "absent", { phase: "downloading", bytesDone: 333, totalBytes: 1000 }, "33%", "33%"],
    ["queued with no total yet", "absent", { phase: "queued" }, "0%", "0%"],
    ["verifying", "absent", { phase: "verifying", bytesDone: 1000, totalBytes: 1000 }, "", null],
    ["on the laptop", "ready", null, "", null],
  ] as const)("flags a card that is %s", (_what, playability, patch, text, width) => {
    const item = byId("b");
    card(item, { downloads: patch ? entry(item, patch as Partial<DownloadEntry>) : {} }, playability);
    expect(flag()).toBe(text);
    expect(bar()).toBe(width);
    if (text === "Failed") expect(screen.getByText("Failed").getAttribute("title")).toBe("checksum mismatch");
  });

  it("shows a cover or the labelled placeholder, the corner note, the facts and the notable scores", () => {
    const video = { ...byId("b"), runtimeMs: 95_000, summary: "Lights up the arena", payloadBytes: 3 * 1024 * 1024 };
    card(video, { thumbnails: { [thumbnailKey(video)]: "blob:cover-b" } });
    const button = screen.getByRole("button", { name: "Arena night reveal" });
    expect(button.getAttribute("title")).toBe("Lights up the arena");
    expect(button.querySelector("img")!.getAttribute("src")).toBe("blob:cover-b");
    expect(document.querySelector(".mcard__pill")!.textContent).toBe("1:35");
    expect(document.querySelector(".mcard__sub")!.textContent).toMatch(/^v1 · 3\.0 MB · \S+/);
    expect([...document.querySelectorAll(".mcard__score")].map((s) => [s.textContent, s.getAttribute("title")])).toEqual([
      ["★ Crowd pleaser 4", "How reliably this lands with any room"],
      ["★ Deal closer 4", "How often this moves a deal forward"],
    ]);
    cleanup();

    const deck = byId("c"); // no page count: no corner note
    card(deck);
    expect(document.querySelector(".thumbfallback")!.textContent).toBe("DECKNo cover yet");
    expect(document.querySelector(".mcard__pill")).toBeNull();
    expect([...document.querySelectorAll(".mcard__score")].map((s) => s.textContent)).toEqual(["★ Deal closer 5"]);
    cleanup();

    const paged = { ...deck, artifacts: deck.artifacts.map((a) => ({ ...a, pageCount: 12 })) };
    card(paged);
    expect(document.querySelector(".mcard__pill")!.textContent).toBe("12 pages");
    cleanup();

    card({ ...byId("d"), runtimeMs: 60_000 });
    expect(document.querySelector(".mcard__pill")).toBeNull();
    expect(document.querySelector(".mcard__score")).toBeNull();
  });

  it("toggles the item in the run of show and opens it", async () => {
    const { store, selected } = card(byId("a"), { planned: ["x"] });
    const add = screen.getByRole("button", { name: "Add Harbour lobby film to your run of show" });
    expect([add.getAttribute("aria-pressed"), add.getAttribute("title")]).toEqual(["false", "Add to your run of show"]);
    await act(async () => fireEvent.click(add));
    expect(store.getState().planned).toEqual(["x", "a"]);
    const queued = screen.getByRole("button", { name: "Remove Harbour lobby film from your run of show" });
    expect([queued.getAttribute("aria-pressed"), queued.className]).toEqual(["true", "mcard-add queued"]);
    await act(async () => fireEvent.click(queued));
    expect(store.getState().planned).toEqual(["x"]);
    fireEvent.click(screen.getByRole("button", { name: "Harbour lobby film" }));
    expect(selected).toEqual(["a"]);
  });
});
