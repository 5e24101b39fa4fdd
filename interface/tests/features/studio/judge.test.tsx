import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { JudgeDialog } from "../../../src/features/studio/JudgeDialog";
import { rejudge } from "../../../src/features/studio/judgeScores";
import { deferred, fakeFetch, json } from "../../api/fakes";
import { WithContext, contextMocks, readyState } from "../context";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

// Signals and facets the dialog does not ask about, including a key this build does not know.
const TAGS = {
  facets: {
    sectors: ["hospitality"],
    serviceLines: ["film"],
    regions: ["uae"],
    deliveryTypes: [],
    projectScales: [],
    clientTypes: [],
    years: [2024],
  },
  signals: {
    crowdPleaser: 4,
    dealCloser: null,
    wowFactor: 5,
    technicalDepth: 2,
    audienceFit: ["c-suite"],
    answersObjection: [],
    budgetBand: [],
    showWhen: "Opening a first meeting",
    avoidWhen: null,
    futureSignal: "kept",
  },
};

const ITEM = {
  id: "i1",
  title: "Harbour launch film",
  kind: "video",
  summary: "Ninety seconds on the waterfront",
  clientName: null,
  status: "published",
  tags: TAGS,
  currentVersion: null,
  updatedAt: "2025-01-01T00:00:00.000Z",
  coverUrl: null,
};

function open(server: Parameters<typeof fakeFetch>[0]) {
  const net = fakeFetch(server);
  const mocks = contextMocks();
  const onClose = vi.fn();
  const onJudged = vi.fn();
  render(
    <WithContext state={readyState()} mocks={mocks}>
      <JudgeDialog itemId="i1" title="Board title" kind="deck" onClose={onClose} onJudged={onJudged} />
    </WithContext>,
  );
  return { net, mocks, onClose, onJudged };
}

const row = (label: string) => screen.getByRole("group", { name: label });
const chip = (label: string, v: number) => within(row(label)).getByRole("button", { name: String(v) });

describe("JudgeDialog", () => {
  it("toggles scores and sends the item's tags back whole with only the two scores changed", async () => {
    const { net, mocks, onClose, onJudged } = open((req) =>
      req.method === "PATCH" ? json(200, { id: "i1", status: "published" }) : json(200, ITEM),
    );
    // The heading shows before the item arrives, and the panel has the keyboard.
    expect(screen.getByRole("heading", { name: "Board title" })).toBeTruthy();
    expect(document.activeElement).toBe(screen.getByRole("dialog").querySelector(".modal"));
    expect(screen.getByText("Loading…")).toBeTruthy();
    expect(chip("Crowd pleaser", 3)).toHaveProperty("disabled", true);

    expect(await screen.findByRole("heading", { name: "Harbour launch film" })).toBeTruthy();
    expect(screen.getByText("Video · Ninety seconds on the waterfront")).toBeTruthy();
    expect(within(row("Crowd pleaser")).getByText("4 / 5")).toBeTruthy();
    expect(chip("Crowd pleaser", 4).getAttribute("aria-pressed")).toBe("true");
    expect(within(row("Deal closer")).getByText("not judged")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Saved" }).getAttribute("aria-disabled")).toBe("true");

    // Pressing a score again clears it: back at the values read, nothing is judged, nothing offered.
    fireEvent.click(chip("Deal closer", 3));
    expect(screen.getByRole("button", { name: "Save judgement" }).getAttribute("aria-disabled")).toBe("false");
    fireEvent.click(chip("Deal closer", 3));
    expect(within(row("Deal closer")).getByText("not judged")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Saved" }).getAttribute("aria-disabled")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Saved" }));
    expect(net.seen.filter((r) => r.method === "PATCH")).toHaveLength(0);
    fireEvent.click(chip("Deal closer", 3));
    fireEvent.click(chip("Deal closer", 4));
    fireEvent.click(chip("Crowd pleaser", 4)); // cleared
    expect(within(row("Deal closer")).getByText("4 / 5")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Save judgement" }));
    await vi.waitFor(() => expect(onClose).toHaveBeenCalled());
    const [save] = net.seen.filter((r) => r.method === "PATCH");
    expect(save.path).toBe("/api/items/i1");
    expect(JSON.parse(save.body!)).toEqual({
      tags: { facets: TAGS.facets, signals: { ...TAGS.signals, crowdPleaser: null, dealCloser: 4 } },
    });
    expect(mocks.refreshCatalogue).toHaveBeenCalledTimes(1);
    expect(onJudged).toHaveBeenCalledTimes(1);
  });

  it("keeps the dialog open with the scores as chosen when the save fails", async () => {
    const { onClose, mocks } = open((req) =>
      req.method === "PATCH" ? json(400, { error: "Scores run from 1 to 5." }) : json(200, ITEM),
    );
    await screen.findByRole("heading", { name: "Harbour launch film" });
    fireEvent.click(chip("Deal closer", 2));
    fireEvent.click(screen.getByRole("button", { name: "Save judgement" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Scores run from 1 to 5.");
    expect(within(row("Deal closer")).getByText("2 / 5")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Save judgement" }).getAttribute("aria-disabled")).toBe("false");
    expect(onClose).not.toHaveBeenCalled();
    expect(mocks.refreshCatalogue).not.toHaveBeenCalled();
  });

  it("saves only on the read it was made from: an item changed meanwhile is loaded again under the scores", async () => {
    // Someone else added a region after this dialog read the item.
    const theirs = { ...ITEM, tags: { ...TAGS, facets: { ...TAGS.facets, regions: ["uae", "gcc"] } } };
    let held = { item: ITEM, etag: '"a"' };
    const { net, onClose } = open((req) => {
      if (req.method === "GET") return json(200, held.item, { etag: held.etag });
      if (req.headers["if-match"] !== held.etag) return json(412, { error: "Changed since." });
      return json(200, { id: "i1", status: "published" });
    });
    await screen.findByRole("heading", { name: "Harbour launch film" });
    held = { item: theirs, etag: '"b"' };
    fireEvent.click(chip("Deal closer", 2));
    fireEvent.click(screen.getByRole("button", { name: "Save judgement" }));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Someone else changed this item since you opened it, so nothing was saved. Their changes are loaded: save again to keep your scores.",
    );
    expect(within(row("Deal closer")).getByText("2 / 5")).toBeTruthy();
    expect(onClose).not.toHaveBeenCalled();

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save judgement" })));
    const [refused, saved] = net.seen.filter((r) => r.method === "PATCH");
    expect(refused.headers["if-match"]).toBe('"a"');
    expect(saved.headers["if-match"]).toBe('"b"');
    expect(JSON.parse(saved.body!).tags).toEqual({ ...theirs.tags, signals: { ...TAGS.signals, dealCloser: 2 } });
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("keeps the focus on its save through a save the server refuses as changed since", async () => {
    open((req) => (req.method === "GET" ? json(200, ITEM, { etag: '"a"' }) : json(412, { error: "Changed since." })));
    await screen.findByRole("heading", { name: "Harbour launch film" });
    fireEvent.click(chip("Deal closer", 2));
    const save = screen.getByRole("button", { name: "Save judgement" });
    save.focus();
    fireEvent.click(save);
    await screen.findByRole("alert");
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Save judgement" }));
  });

  // Loaded: Crowd pleaser 4, Deal closer unjudged. Meanwhile someone else saved Crowd pleaser 2 and Deal closer 5.
  // A score counts as judged here only when it differs from the value read; one both judged
  // otherwise is named with both values.
  const MEANWHILE =
    "Someone else changed this item since you opened it, so nothing was saved. Their changes are loaded: save again to keep your scores.";
  it.each([
    [
      "Deal closer 3",
      [["Deal closer", 3]],
      { crowdPleaser: 2, dealCloser: 3 },
      ["2 / 5", "3 / 5"],
      `${MEANWHILE} Deal closer: they set 5; yours, 3, is on screen.`,
    ],
    [
      "Crowd pleaser 4 again, clearing it",
      [["Crowd pleaser", 4]],
      { crowdPleaser: null, dealCloser: 5 },
      ["not judged", "5 / 5"],
      `${MEANWHILE} Crowd pleaser: they set 2; yours, not judged, is on screen.`,
    ],
    [
      "Deal closer 3 twice, then Crowd pleaser 5",
      [
        ["Deal closer", 3],
        ["Deal closer", 3],
        ["Crowd pleaser", 5],
      ],
      { crowdPleaser: 5, dealCloser: 5 },
      ["5 / 5", "5 / 5"],
      `${MEANWHILE} Crowd pleaser: they set 2; yours, 5, is on screen.`,
    ],
    [
      "Crowd pleaser 2, as they did",
      [["Crowd pleaser", 2]],
      null,
      ["2 / 5", "5 / 5"],
      "Someone else changed this item since you opened it, so nothing was saved. Their changes are loaded, with the same scores as yours: there is nothing more to save.",
    ],
  ] as const)(
    "after a refused save, pressing %s keeps what was judged here and takes their value for the rest",
    async (_, presses, kept, shown, said) => {
      const theirs = { ...ITEM, tags: { ...TAGS, signals: { ...TAGS.signals, crowdPleaser: 2, dealCloser: 5 } } };
      let held: { item: object; etag: string } = { item: ITEM, etag: '"a"' };
      const { net, onClose } = open((req) => {
        if (req.method === "GET") return json(200, held.item, { etag: held.etag });
        if (req.headers["if-match"] !== held.etag) return json(412, { error: "Changed since." });
        return json(200, { id: "i1", status: "published" });
      });
      await screen.findByRole("heading", { name: "Harbour launch film" });
      held = { item: theirs, etag: '"b"' };
      for (const [label, v] of presses) fireEvent.click(chip(label, v));
      const save = screen.getByRole("button", { name: "Save judgement" });
      save.focus();
      fireEvent.click(save);
      expect((await screen.findByRole("alert")).textContent).toBe(said);
      expect(within(row("Crowd pleaser")).getByText(shown[0])).toBeTruthy();
      expect(within(row("Deal closer")).getByText(shown[1])).toBeTruthy();
      if (kept === null) {
        // Their scores are the ones judged here: nothing is left to save.
        expect(screen.getByRole("button", { name: "Saved" }).getAttribute("aria-disabled")).toBe("true");
        expect(net.seen.filter((r) => r.method === "PATCH")).toHaveLength(1);
        return;
      }
      const saveAgain = screen.getByRole("button", { name: "Save judgement" });
      await vi.waitFor(() => expect(document.activeElement).toBe(saveAgain));

      await act(async () => fireEvent.click(saveAgain));
      const saved = net.seen.filter((r) => r.method === "PATCH").at(-1)!;
      expect(saved.headers["if-match"]).toBe('"b"');
      expect(JSON.parse(saved.body!).tags).toEqual({ ...theirs.tags, signals: { ...theirs.tags.signals, ...kept } });
      expect(onClose).toHaveBeenCalledTimes(1);
    },
  );

  it("shows the server's sentence for an item it no longer knows and cannot save", async () => {
    const { net } = open(() => json(404, { error: "That item does not exist." }));
    expect((await screen.findByRole("alert")).textContent).toBe("That item does not exist.");
    expect(screen.getByRole("heading", { name: "Board title" })).toBeTruthy();
    expect(screen.getByText("Deck")).toBeTruthy();
    for (const label of ["Crowd pleaser", "Deal closer"]) {
      for (const v of [1, 2, 3, 4, 5]) expect(chip(label, v)).toHaveProperty("disabled", true);
    }
    expect(screen.getByRole("button", { name: "Saved" }).getAttribute("aria-disabled")).toBe("true");
    expect(net.seen.filter((r) => r.method === "PATCH")).toHaveLength(0);
  });

  it("closes on Escape and the backdrop, and a save already sent still lands", async () => {
    const answer = deferred<Response>();
    const { onClose, onJudged, mocks } = open((req) => (req.method === "PATCH" ? answer.promise : json(200, ITEM)));
    await screen.findByRole("heading", { name: "Harbour launch film" });
    fireEvent.click(screen.getByRole("dialog").querySelector(".modal")!);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(chip("Crowd pleaser", 5));
    fireEvent.click(screen.getByRole("button", { name: "Save judgement" }));
    expect(screen.getByRole("button", { name: "Saving…" }).getAttribute("aria-disabled")).toBe("true");
    expect(screen.getByRole("button", { name: "Cancel" })).toHaveProperty("disabled", true);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(document.querySelector(".modal-backdrop")!);
    expect(onClose).toHaveBeenCalledTimes(2);
    cleanup(); // the board took the dialog away
    await act(async () => answer.resolve(json(200, { id: "i1", status: "published" })));
    await vi.waitFor(() => expect(onJudged).toHaveBeenCalledTimes(1));
    expect(mocks.refreshCatalogue).toHaveBeenCalledTimes(1);
  });
});

describe("a judgement meeting someone else's", () => {
  const read = { crowdPleaser: 4, dealCloser: null };
  it.each([
    { case: "nothing judged here", mine: read, theirs: { crowdPleaser: 2, dealCloser: 5 }, scores: { crowdPleaser: 2, dealCloser: 5 }, said: [] },
    { case: "pressed and unpressed", mine: read, theirs: { crowdPleaser: null, dealCloser: 1 }, scores: { crowdPleaser: null, dealCloser: 1 }, said: [] },
    { case: "different scores judged", mine: { crowdPleaser: 4, dealCloser: 3 }, theirs: { crowdPleaser: 1, dealCloser: null }, scores: { crowdPleaser: 1, dealCloser: 3 }, said: [] },
    { case: "the same score, the same value", mine: { crowdPleaser: 5, dealCloser: null }, theirs: { crowdPleaser: 5, dealCloser: null }, scores: { crowdPleaser: 5, dealCloser: null }, said: [] },
    {
      case: "the same score, other values",
      mine: { crowdPleaser: 5, dealCloser: 2 },
      theirs: { crowdPleaser: 2, dealCloser: null },
      scores: { crowdPleaser: 5, dealCloser: 2 },
      said: ["Crowd pleaser: they set 2; yours, 5, is on screen."],
    },
    {
      case: "cleared there, judged here",
      mine: { crowdPleaser: 3, dealCloser: 1 },
      theirs: { crowdPleaser: null, dealCloser: 4 },
      scores: { crowdPleaser: 3, dealCloser: 1 },
      said: ["Crowd pleaser: they cleared it; yours, 3, is on screen.", "Deal closer: they set 4; yours, 1, is on screen."],
    },
  ])("$case", ({ mine, theirs, scores, said }) => {
    expect(rejudge(read, mine, theirs)).toEqual({ scores, bothSet: said });
  });
});
