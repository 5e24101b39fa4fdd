import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { SEARCH_SETTLE_MS } from "../../../src/components/SearchStatus";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { StudioItem } from "../../../src/features/studio/api";
import { countLine, coverFor, shownRows } from "../../../src/features/studio/catalogue";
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

const LIVE = [
  row("a", { title: "Harbour film", summary: "Ninety seconds on the WATERFRONT" }),
  row("b", { title: "Menu board", kind: "image", status: "draft", coverUrl: "http://console.test/media/b?sig" }),
  row("c", { title: "Pitch", kind: "deck", status: "draft", hasMedia: false, versionNo: 0, versionId: null }),
];
const REMOVED = [row("z", { title: "Old reel", status: "archived" })];

function show(handler: (req: SeenRequest) => Response | Promise<Response>, thumbnails: Record<string, string> = {}) {
  const net = fakeFetch(handler);
  const state = readyState({ user: { ...ADA, role: "admin", mustChangePassword: false }, thumbnails });
  render(
    <WithContext state={state} mocks={contextMocks()}>
      <StudioScreen section="studio:library" />
    </WithContext>,
  );
  return net;
}

const cards = () =>
  screen
    .queryAllByRole("button")
    .filter((b) => b.className === "mcard")
    .map((b) => b.querySelector(".mcard__title")?.textContent);
/** A card, named by what it shows: the title, then the version line. */
const card = (title: string) => ({ name: new RegExp(`^${title} v\\d`) });
const chip = (name: string) => within(screen.getByRole("group", { name: "Which items" })).getByRole("button", { name });
const countText = () => screen.getByRole("heading", { name: "Catalogue" }).nextElementSibling!.textContent;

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
  ] as const)("%s with the search %j", (filter, search, ids) => {
    expect(shownRows(LIVE, filter, search).map((r) => r.id)).toEqual(ids);
  });

  it("calls live what the server says reps are handed, not every published item", () => {
    const rows = [
      { ...LIVE[0]!, id: "handed", status: "published" as const, live: true },
      { ...LIVE[0]!, id: "nothing-plays", status: "published" as const, live: false },
    ];
    expect(shownRows(rows, "live", "").map((r) => r.id)).toEqual(["handed"]);
  });

  it("writes the count, with the showing clause only when it differs", () => {
    expect(countLine(1, 1, 1, "all")).toMatch(/^1 item\. Tagging here/);
    expect(countLine(250, 200, 200, "all")).toMatch(/^250 items\. Tagging/);
    expect(countLine(250, 200, 3, "draft")).toMatch(/^250 items · showing 3\. Tagging/);
    expect(countLine(0, null, 0, "removed")).toBe(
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

describe("the catalogue panel", () => {
  it("clears the grid on a chip, asks for the removed items by name, and filters the default list here", async () => {
    const net = show((req) =>
      json(200, req.url.includes("status=archived") ? { total: 1, items: REMOVED } : { total: 3, items: LIVE }),
    );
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
    expect(net.seen.map((r) => r.url.replace("http://console.test", ""))).toEqual([
      "/api/items?take=200",
      "/api/items?take=200&status=archived",
      "/api/items?take=200",
    ]);

    fireEvent.change(screen.getByRole("searchbox", { name: "Search the catalogue" }), { target: { value: "zzz" } });
    expect(screen.getByText("No item matches this view. Try another chip, or clear the search.")).toBeTruthy();
  });

  it("never shows an older list under a newer chip", async () => {
    const answers: ReturnType<typeof deferred<Response>>[] = [];
    show(() => {
      const d = deferred<Response>();
      answers.push(d);
      return d.promise;
    });
    await waitFor(() => expect(answers).toHaveLength(1));
    await act(async () => answers[0].resolve(json(200, { total: 3, items: LIVE })));
    fireEvent.click(chip("Removed"));
    fireEvent.click(chip("Drafts"));
    await waitFor(() => expect(answers).toHaveLength(3));
    // The drafts' list lands first, then the removed list the quick press left behind.
    await act(async () => answers[2].resolve(json(200, { total: 3, items: LIVE })));
    await act(async () => answers[1].resolve(json(200, { total: 1, items: REMOVED })));
    expect(cards()).toEqual(["Menu board", "Pitch"]);
    expect(countText()).toMatch(/^3 items · showing 2\./);
  });

  it("with nothing removed says where removed items go", async () => {
    show((req) => json(200, req.url.includes("archived") ? { total: 0, items: [] } : { total: 3, items: LIVE }));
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
    show(() => (fail ? json(500, {}) : json(200, { total: 3, items: LIVE })));
    expect((await screen.findByRole("alert")).textContent).toBe("Could not load the catalogue (500)");
    expect(screen.getByText("Loading the catalogue…")).toBeTruthy();
    fail = false;
    fireEvent.click(chip("Everything"));
    await screen.findByRole("button", card("Pitch"));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("opens a card in the editor and reads the list again without clearing it when the editor closes", async () => {
    const net = show((req) => {
      if (req.path === "/api/items/a") {
        return json(200, {
          ...LIVE[0],
          tags: { facets: {}, signals: {} },
          currentVersion: null,
          playableArtifacts: 0,
        });
      }
      return json(200, { total: 3, items: LIVE });
    });
    fireEvent.change(await screen.findByRole("searchbox"), { target: { value: "harbour" } });
    fireEvent.click(screen.getByRole("button", card("Harbour film")));
    await screen.findByRole("heading", { name: "Harbour film", level: 1 });
    fireEvent.click(screen.getByRole("button", { name: "Back to the catalogue" }));
    // The search and the rows stayed: no "Loading" in between.
    expect(cards()).toEqual(["Harbour film"]);
    expect((screen.getByRole("searchbox") as HTMLInputElement).value).toBe("harbour");
    await act(async () => undefined);
    expect(net.to("/api/items")).toHaveLength(2);
  });
});

describe("the search status", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("says what the search found once the typing settles, when nothing matches, and when it is cleared", async () => {
    show(() => json(200, { total: 3, items: LIVE }));
    await screen.findByRole("button", card("Harbour film"));
    vi.useFakeTimers();
    const region = screen.getByRole("status");
    const searchBox = screen.getByRole("searchbox", { name: "Search the catalogue" });
    const said: string[] = [];
    const type = (value: string) => {
      fireEvent.change(searchBox, { target: { value } });
      act(() => void vi.advanceTimersByTime(150));
      said.push(region.textContent!.trim());
    };
    for (const typed of ["h", "ha", "har"]) type(typed);
    act(() => void vi.advanceTimersByTime(SEARCH_SETTLE_MS));
    expect(region.textContent!.trim()).toBe("1 item matches.");
    expect(said).toEqual(["", "", ""]);
    fireEvent.change(searchBox, { target: { value: "zzz" } });
    act(() => void vi.advanceTimersByTime(SEARCH_SETTLE_MS));
    expect(region.textContent!.trim()).toBe("No item matches this view.");
    fireEvent.change(searchBox, { target: { value: "" } });
    act(() => void vi.advanceTimersByTime(SEARCH_SETTLE_MS));
    expect(region.textContent!.trim()).toBe("All 3 items shown.");
  });
});

describe("the focus", () => {
  it("goes from the editor's way back to the catalogue's heading", async () => {
    show((req) =>
      req.path === "/api/items/a"
        ? json(200, { ...LIVE[0], tags: { facets: {}, signals: {} }, currentVersion: null, playableArtifacts: 0 })
        : json(200, { total: 3, items: LIVE }),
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
      return json(200, { total: 3, items: LIVE });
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
        : json(200, { total: 3, items: LIVE }),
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
