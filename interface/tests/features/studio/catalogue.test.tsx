import { StrictMode } from "react";
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { SEARCH_SETTLE_MS } from "../../../src/components/SearchStatus";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { ItemsPage, StudioItem } from "../../../src/features/studio/api";
import {
  CATALOGUE_REREAD_MS,
  EMPTY_LIST,
  catalogueList,
  countLine,
  coverFor,
  listKey,
  listQuery,
  shownRows,
  type CatalogueList,
} from "../../../src/features/studio/catalogue";
import { StudioScreen } from "../../../src/features/studio/StudioScreen";
import { thumbnailKeyFor } from "../../../src/lib/covers";
import { deferred, fakeFetch, json, type SeenRequest } from "../../api/fakes";
import { ADA, WithContext, contextMocks, readyState } from "../context";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function row(id: string, patch: Partial<StudioItem> = {}): StudioItem {
  return {
    id,
    title: `Item ${id}`,
    kind: "video",
    status: "published",
    clientName: null,
    summary: null,
    versionNo: 1,
    hasMedia: true,
    coverUrl: null,
    versionId: `${id}-v`,
    presentationArtifactId: `${id}-p`,
    updatedAt: new Date().toISOString(),
    ...patch,
  };
}

// One instant for all three: the server's order is then by id.
const NOW = new Date().toISOString();
const LIVE = [
  row("a", { title: "Harbour film", summary: "Ninety seconds on the WATERFRONT", updatedAt: NOW }),
  row("b", { title: "Menu board", kind: "image", status: "draft", coverUrl: "http://console.test/media/b?sig", updatedAt: NOW }),
  row("c", { title: "Pitch", kind: "deck", status: "draft", hasMedia: false, versionNo: 0, versionId: null, updatedAt: NOW }),
];
const REMOVED = [row("z", { title: "Old reel", status: "archived" })];

/**
 * The server's list over `items` (the removed ones apart), narrowed by the query and cut into
 * pages as the real one does: newest change first, then by id.
 */
function catalogueServer(items: () => readonly StudioItem[]) {
  return (req: SeenRequest) => {
    const q = new URL(req.url).searchParams;
    const removed = q.get("status") === "archived";
    const listed = items()
      .filter((r) => (r.status === "archived") === removed)
      .sort((a, b) => (a.updatedAt === b.updatedAt ? (a.id < b.id ? -1 : 1) : a.updatedAt > b.updatedAt ? -1 : 1));
    const status = removed ? null : q.get("status");
    const matched = shownRows(
      listed.filter((r) => status === null || r.status === status),
      q.get("noFile") === "true" ? "nofile" : "all",
      q.get("q") ?? "",
    );
    const after = q.get("after");
    const from = after === null ? 0 : matched.findIndex((r) => `${r.updatedAt} ${r.id}` === after) + 1;
    const take = Number(q.get("take"));
    const page = matched.slice(from, from + take);
    const last = page.at(-1);
    const next = from + take < matched.length && last ? `${last.updatedAt} ${last.id}` : null;
    return json(200, { total: listed.length, matched: matched.length, items: page, next });
  };
}

function show(
  handler: (req: SeenRequest) => Response | Promise<Response>,
  thumbnails: Record<string, string> = {},
  strict = false,
) {
  const net = fakeFetch(handler);
  const state = readyState({ user: { ...ADA, role: "admin", mustChangePassword: false }, thumbnails });
  const screenTree = (
    <WithContext state={state} mocks={contextMocks()}>
      <StudioScreen section="studio:library" />
    </WithContext>
  );
  render(strict ? <StrictMode>{screenTree}</StrictMode> : screenTree);
  return net;
}

// Read from the page itself: a query by role over hundreds of cards takes seconds in jsdom.
const cards = () => [...document.querySelectorAll("button.mcard .mcard__title")].map((t) => t.textContent);
/** A card, named by what it shows: the title, then the version line. */
const card = (title: string) => ({ name: new RegExp(`^${title} v\\d`) });
const chip = (name: string) => within(screen.getByRole("group", { name: "Which items" })).getByRole("button", { name });
const countText = () => screen.getByRole("heading", { name: "Catalogue" }).nextElementSibling!.textContent;
const asked = (net: { seen: SeenRequest[] }) =>
  net.seen.filter((r) => r.path === "/api/items").map((r) => r.url.replace("http://console.test", ""));

describe("which rows show", () => {
  it.each([
    ["all", "", ["a", "b", "c"]],
    ["live", "", ["a"]],
    ["draft", "", ["b", "c"]],
    ["nofile", "", ["c"]],
    ["all", "   ", ["a", "b", "c"]],
    ["all", " waterfront ", ["a"]],
    ["all", "MENU", ["b"]],
    ["draft", "harbour", []],
  ] as const)("%s with the search %j, among rows read for another query", (filter, search, ids) => {
    expect(shownRows(LIVE, filter, search).map((r) => r.id)).toEqual(ids);
  });

  it("calls live what the server says reps are handed, not every published item", () => {
    const rows = [
      { ...LIVE[0]!, id: "handed", status: "published" as const, live: true },
      { ...LIVE[0]!, id: "nothing-plays", status: "published" as const, live: false },
    ];
    expect(shownRows(rows, "live", "").map((r) => r.id)).toEqual(["handed"]);
  });

  it.each([
    ["all", "", {}],
    ["all", "   ", {}],
    ["live", " Harbour ", { live: true, search: "Harbour" }],
    ["draft", "", { status: "draft" }],
    ["nofile", "deck", { noFile: true, search: "deck" }],
    ["removed", "", { status: "archived" }],
  ] as const)("asks the server for %s with the search %j", (filter, search, query) => {
    expect(listQuery(filter, search)).toEqual(query);
  });

  it("writes the count, with the showing clause only when it differs", () => {
    expect(countLine(1, 1, "all")).toMatch(/^1 item\. Tagging here/);
    expect(countLine(2500, 2500, "all")).toMatch(/^2500 items\. Tagging/);
    expect(countLine(2500, 3, "draft")).toMatch(/^2500 items · showing 3\. Tagging/);
    expect(countLine(2500, null, "draft")).toMatch(/^2500 items\. Tagging/);
    expect(countLine(0, 0, "removed")).toBe(
      "0 items. These are out of the catalogue, so reps no longer see them. Their files and their watch history are kept — open one to put it back.",
    );
  });

  it("prefers a cover this application drew over the server's", () => {
    const own = { [thumbnailKeyFor("b", "b-v", "b-p")]: "blob:own" };
    expect(coverFor(LIVE[1], own)).toBe("blob:own");
    expect(coverFor(LIVE[1], {})).toBe("http://console.test/media/b?sig");
    expect(coverFor(LIVE[2], own)).toBeNull();
  });
});

describe("the list the pages make up", () => {
  const at = (n: number) => new Date(Date.UTC(2025, 4, 1, 0, n)).toISOString();
  const numbered = (n: number, patch: Partial<StudioItem> = {}) => row(`i${String(n).padStart(3, "0")}`, { updatedAt: at(n), ...patch });
  // Newest first: i099 … i000.
  const ALL = Array.from({ length: 100 }, (_, n) => numbered(99 - n));
  const page = (items: StudioItem[], next: StudioItem | null, total = 100): ItemsPage => ({
    total,
    matched: total,
    items,
    next: next ? `${next.updatedAt} ${next.id}` : null,
  });
  const key = listKey("all", "");
  const read = (list: CatalogueList, how: "first" | "more" | "reread", p: ItemsPage, k = key) =>
    catalogueList(list, { type: "read", how, key: k, page: p });
  const ids = (list: CatalogueList) => list.rows!.map((r) => r.id);

  it("appends the next page once, and forgets the cursor after the last", () => {
    let list = read(EMPTY_LIST, "first", page(ALL.slice(0, 40), ALL[39]));
    list = read(list, "more", page(ALL.slice(39, 80), ALL[79]));
    expect(list.rows).toHaveLength(80);
    expect(new Set(ids(list)).size).toBe(80);
    list = read(list, "more", page(ALL.slice(80), null));
    expect(ids(list)).toEqual(ALL.map((r) => r.id));
    expect(list.next).toBeNull();
  });

  it("takes a re-read first page in place of the rows it covers, keeping the pages after it", () => {
    const loaded = read(read(EMPTY_LIST, "first", page(ALL.slice(0, 40), ALL[39])), "more", page(ALL.slice(40, 80), ALL[79]));
    // Another administrator made one item and changed another (so it comes first); one left the view.
    const made = row("new", { updatedAt: "2025-06-01T00:00:00.000Z" });
    const changed = { ...ALL[60], title: "Renamed", updatedAt: "2025-05-31T00:00:00.000Z" };
    const head = [made, changed, ...ALL.slice(0, 40).filter((r) => r.id !== ALL[5].id)].slice(0, 40);
    const after = read(loaded, "reread", page(head, head[39], 101));
    expect(ids(after).slice(0, 2)).toEqual(["new", changed.id]);
    expect(ids(after)).not.toContain(ALL[5].id);
    expect(after.rows!.filter((r) => r.id === changed.id)).toEqual([changed]);
    expect(after.rows).toHaveLength(80);
    expect(after.next).toBe(loaded.next);
    expect(after.total).toBe(101);
  });

  it("takes a re-read whole when the list on screen reached no further", () => {
    const loaded = read(EMPTY_LIST, "first", page(ALL.slice(0, 40), ALL[39]));
    const head = [row("new", { updatedAt: "2025-06-01T00:00:00.000Z" }), ...ALL.slice(0, 40)];
    const after = read(loaded, "reread", page(head, head[40], 101));
    expect(ids(after)).toEqual(head.map((r) => r.id));
    expect(after.next).toBe(`${head[40].updatedAt} ${head[40].id}`);
  });

  it("keeps a cover's address on screen while a read names the same file", () => {
    const covered = (id: string, url: string) => ({ ...ALL[0], id, coverUrl: url });
    const loaded = read(EMPTY_LIST, "first", page([covered("a", "http://c/media/t1?sig=1"), covered("b", "http://c/media/t2?sig=1")], null, 2));
    const after = read(loaded, "reread", page([covered("a", "http://c/media/t1?sig=2"), covered("b", "http://c/media/t3?sig=2")], null, 2));
    expect(after.rows!.map((r) => r.coverUrl)).toEqual(["http://c/media/t1?sig=1", "http://c/media/t3?sig=2"]);
  });

  it("drops a later page or a re-read asked for another query", () => {
    const loaded = read(EMPTY_LIST, "first", page(ALL.slice(0, 40), ALL[39]));
    expect(read(loaded, "more", page(ALL.slice(40, 80), ALL[79]), listKey("draft", ""))).toBe(loaded);
    expect(read(loaded, "reread", page([], null, 0), listKey("all", "x"))).toBe(loaded);
  });
});

describe("the catalogue panel", () => {
  it("clears the grid on a chip and asks the server for each chip's items", async () => {
    const net = show(catalogueServer(() => [...LIVE, ...REMOVED]));
    await screen.findByRole("button", card("Harbour film"));
    expect(cards()).toEqual(["Harbour film", "Menu board", "Pitch"]);
    expect(countText()).toMatch(/^3 items\. Tagging/);
    // The application's own cover, the server's, and the fallbacks.
    const pitch = screen.getByRole("button", card("Pitch"));
    expect(within(pitch).getAllByText("No file yet")).toHaveLength(2);
    expect(within(pitch).getByText("DECK")).toBeTruthy();
    expect(within(pitch).getByText("Draft")).toBeTruthy();
    expect(screen.getByRole("button", card("Menu board")).querySelector("img")!.getAttribute("src")).toBe(
      "http://console.test/media/b?sig",
    );

    fireEvent.click(chip("Removed"));
    expect(screen.getByText("Loading the catalogue…")).toBeTruthy();
    await screen.findByRole("button", card("Old reel"));
    expect(countText()).toMatch(/^1 item\. These are out of the catalogue/);

    fireEvent.click(chip("Drafts"));
    await screen.findByRole("button", card("Menu board"));
    expect(cards()).toEqual(["Menu board", "Pitch"]);
    expect(countText()).toMatch(/^3 items · showing 2\./);
    expect(asked(net)).toEqual([
      "/api/items?take=100",
      "/api/items?take=100&status=archived",
      "/api/items?take=100&status=draft",
    ]);

    fireEvent.change(screen.getByRole("searchbox", { name: "Search the catalogue" }), { target: { value: "zzz" } });
    expect(screen.getByText("No item matches this view. Try another chip, or clear the search.")).toBeTruthy();
  });

  it("finds, counts and pages through every item of a catalogue far larger than a page", async () => {
    const many = Array.from({ length: 150 }, (_, n) =>
      row(`m${String(n).padStart(3, "0")}`, { title: `Filler ${n}`, updatedAt: `2025-05-01T00:00:${String(n % 60).padStart(2, "0")}.000Z` }),
    );
    const oldest = row("old", { title: "Harbour Tower sales deck", status: "draft", updatedAt: "2024-01-01T00:00:00.000Z" });
    const items = [...many, oldest];
    const net = show(catalogueServer(() => items));
    await waitFor(() => expect(cards()).toHaveLength(100));
    expect(countText()).toMatch(/^151 items\. Tagging/);

    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "Harbour Tower sales deck" } });
    await waitFor(() => expect(cards()).toEqual(["Harbour Tower sales deck"]));
    expect(countText()).toMatch(/^151 items · showing 1\./);
    expect(asked(net).at(-1)).toBe("/api/items?take=100&q=Harbour+Tower+sales+deck");

    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "" } });
    await waitFor(() => expect(cards()).toHaveLength(100));
    const more = screen.getByRole("button", { name: "Show more items" });
    more.focus();
    fireEvent.click(more);
    await waitFor(() => expect(cards()).toHaveLength(151));
    // The button went with the last page: the focus goes on from the last card.
    expect(document.activeElement?.querySelector(".mcard__title")?.textContent).toBe("Harbour Tower sales deck");
    expect(cards().at(-1)).toBe("Harbour Tower sales deck");
    expect(screen.queryByRole("button", { name: "Show more items" })).toBeNull();
    expect(countText()).toMatch(/^151 items\. Tagging/);
  });

  it("lands its list when its effects are set up, taken down and set up again, as the application runs it", async () => {
    show(catalogueServer(() => LIVE), {}, true);
    await waitFor(() => expect(cards()).toEqual(["Harbour film", "Menu board", "Pitch"]));
  });

  it("shows an item another administrator made without leaving the screen", async () => {
    const items = [...LIVE];
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      show(catalogueServer(() => items));
      await screen.findByRole("button", card("Harbour film"));
      items.push(row("n", { title: "Made elsewhere", updatedAt: new Date(Date.now() + 60_000).toISOString() }));
      await act(async () => void vi.advanceTimersByTime(CATALOGUE_REREAD_MS));
      await screen.findByRole("button", card("Made elsewhere"));
      expect(cards()[0]).toBe("Made elsewhere");
      expect(countText()).toMatch(/^4 items\. Tagging/);
    } finally {
      vi.useRealTimers();
    }
  });

  it("never shows an older list under a newer chip", async () => {
    const answers: ReturnType<typeof deferred<Response>>[] = [];
    show(() => {
      const d = deferred<Response>();
      answers.push(d);
      return d.promise;
    });
    await waitFor(() => expect(answers).toHaveLength(1));
    await act(async () => answers[0].resolve(json(200, { total: 3, matched: 3, items: LIVE, next: null })));
    fireEvent.click(chip("Removed"));
    fireEvent.click(chip("Drafts"));
    await waitFor(() => expect(answers).toHaveLength(3));
    // The drafts' list lands first, then the removed list the quick press left behind.
    await act(async () => answers[2].resolve(json(200, { total: 3, matched: 2, items: LIVE.slice(1), next: null })));
    await act(async () => answers[1].resolve(json(200, { total: 1, matched: 1, items: REMOVED, next: null })));
    expect(cards()).toEqual(["Menu board", "Pitch"]);
    expect(countText()).toMatch(/^3 items · showing 2\./);
  });

  it("with nothing removed says where removed items go", async () => {
    show(catalogueServer(() => LIVE));
    await screen.findByRole("button", card("Pitch"));
    fireEvent.click(chip("Removed"));
    expect(
      await screen.findByText(
        "Nothing has been taken out of the catalogue. Anything you remove appears here, so it is never gone for good.",
      ),
    ).toBeTruthy();
  });

  it("shows a failed load above the chips and loads again on a chip", async () => {
    let fail = true;
    const listed = catalogueServer(() => LIVE);
    show((req) => (fail ? json(500, {}) : listed(req)));
    expect((await screen.findByRole("alert")).textContent).toBe("Could not load the catalogue (500)");
    expect(screen.getByText("Loading the catalogue…")).toBeTruthy();
    fail = false;
    fireEvent.click(chip("Everything"));
    await screen.findByRole("button", card("Pitch"));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("opens a card in the editor and reads the list again without clearing it when the editor closes", async () => {
    const listed = catalogueServer(() => LIVE);
    const net = show((req) => {
      if (req.path === "/api/items/a") {
        return json(200, {
          ...LIVE[0],
          tags: { facets: {}, signals: {} },
          currentVersion: null,
          playableArtifacts: 0,
        });
      }
      return listed(req);
    });
    fireEvent.change(await screen.findByRole("searchbox"), { target: { value: "harbour" } });
    await waitFor(() => expect(cards()).toEqual(["Harbour film"]));
    fireEvent.click(screen.getByRole("button", card("Harbour film")));
    await screen.findByRole("heading", { name: "Harbour film", level: 1 });
    fireEvent.click(screen.getByRole("button", { name: "Back to the catalogue" }));
    // The search and the rows stayed: no "Loading" in between.
    expect(cards()).toEqual(["Harbour film"]);
    expect((screen.getByRole("searchbox") as HTMLInputElement).value).toBe("harbour");
    await act(async () => undefined);
    expect(net.to("/api/items")).toHaveLength(3);
  });
});

describe("the search status", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("says what the search found once the typing settles, when nothing matches, and when it is cleared", async () => {
    show(catalogueServer(() => LIVE));
    await screen.findByRole("button", card("Harbour film"));
    const region = screen.getByRole("status");
    const searchBox = screen.getByRole("searchbox", { name: "Search the catalogue" });
    const said: string[] = [];
    // Each answer lands at once, and still nothing is said while the typing goes on.
    for (const typed of ["h", "ha", "har"]) {
      fireEvent.change(searchBox, { target: { value: typed } });
      await act(async () => undefined);
      said.push(region.textContent!.trim());
    }
    expect(said).toEqual(["", "", ""]);
    const settled = { timeout: SEARCH_SETTLE_MS * 5 };
    await waitFor(() => expect(region.textContent!.trim()).toBe("1 item matches."), settled);
    fireEvent.change(searchBox, { target: { value: "zzz" } });
    await waitFor(() => expect(region.textContent!.trim()).toBe("No item matches this view."), settled);
    fireEvent.change(searchBox, { target: { value: "" } });
    await waitFor(() => expect(region.textContent!.trim()).toBe("All 3 items shown."), settled);
  });
});

describe("the focus", () => {
  it("goes from the editor's way back to the catalogue's heading", async () => {
    show((req) =>
      req.path === "/api/items/a"
        ? json(200, { ...LIVE[0], tags: { facets: {}, signals: {} }, currentVersion: null, playableArtifacts: 0 })
        : catalogueServer(() => LIVE)(req),
    );
    fireEvent.click(await screen.findByRole("button", card("Harbour film")));
    const back = await screen.findByRole("button", { name: "Back to the catalogue" });
    back.focus();
    fireEvent.click(back);
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1, name: "Catalogue" }));
  });
});

describe("naming a new item", () => {
  it("sends the name trimmed with the placeholder kind and opens the editor at once", async () => {
    const net = show((req) => {
      if (req.method === "POST") return json(200, { id: "n1", title: "Harbour teaser" });
      if (req.path === "/api/items/n1") {
        return json(200, {
          id: "n1",
          title: "Harbour teaser",
          kind: "video",
          summary: null,
          clientName: null,
          status: "draft",
          tags: { facets: {}, signals: {} },
          currentVersion: null,
          updatedAt: new Date().toISOString(),
          coverUrl: null,
          playableArtifacts: 0,
        });
      }
      return catalogueServer(() => LIVE)(req);
    });
    await screen.findByRole("button", card("Pitch"));
    fireEvent.click(screen.getByRole("button", { name: "Add an item" }));
    const dialog = screen.getByRole("dialog", { name: "What is it called?" });
    const name = within(dialog).getByLabelText("Name") as HTMLInputElement;
    expect(document.activeElement).toBe(name);
    expect(name.getAttribute("autocomplete")).toBe("off");
    const create = within(dialog).getByRole("button", { name: "Create and open" }) as HTMLButtonElement;
    fireEvent.change(name, { target: { value: "   " } });
    expect(create.getAttribute("aria-disabled")).toBe("true");
    fireEvent.submit(name.form!);
    expect(net.seen.filter((r) => r.method === "POST")).toHaveLength(0);

    fireEvent.change(name, { target: { value: "  Harbour teaser " } });
    await act(async () => fireEvent.click(create));
    expect(JSON.parse(net.seen.find((r) => r.method === "POST")!.body!)).toEqual({
      title: "Harbour teaser",
      kind: "video",
      summary: null,
      clientName: null,
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(await screen.findByText("KIND FOLLOWS THE FILE")).toBeTruthy();
    expect(screen.getByText(/A file goes into a version/)).toBeTruthy();
  });

  it("keeps the dialog and the name when the server refuses, and closes on Escape", async () => {
    show((req) =>
      req.method === "POST"
        ? json(400, { error: "Invalid request", details: [{ path: "title", message: "A title is too long" }] })
        : catalogueServer(() => LIVE)(req),
    );
    await screen.findByRole("button", card("Pitch"));
    fireEvent.click(screen.getByRole("button", { name: "Add an item" }));
    const dialog = screen.getByRole("dialog");
    fireEvent.change(within(dialog).getByLabelText("Name"), { target: { value: "Long" } });
    await act(async () => fireEvent.click(within(dialog).getByRole("button", { name: "Create and open" })));
    expect(within(dialog).getByRole("alert").textContent).toBe("A title is too long");
    expect((within(dialog).getByLabelText("Name") as HTMLInputElement).value).toBe("Long");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});
