import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { UserRole } from "@kelvor/shared";
import type { StudioBoard } from "../../../src/features/studio/api";
import { describeConversion, joinWords } from "../../../src/features/studio/conversion";
import { hiddenRows, nextReveal, visibleRows } from "../../../src/features/studio/reveal";
import { StudioScreen } from "../../../src/features/studio/StudioScreen";
import { useLoad } from "../../../src/features/studio/useLoad";
import { deferred, fakeFetch, json } from "../../api/fakes";
import { ADA, WithContext, contextMocks, readyState } from "../context";

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

function emptyBoard(patch: Partial<StudioBoard> = {}): StudioBoard {
  return {
    revision: 41,
    counts: { total: 0, published: 0, draft: 0, archived: 0, superseded: 0 },
    missingSignals: [],
    unplayable: [],
    processing: { pending: 0, uploaded: 0, failed: 0, derivationFailed: 0 },
    derivationsInFlight: [],
    pendingUploads: [],
    failedArtifacts: [],
    mostShown: [],
    lastPublishAt: null,
    ...patch,
  };
}

const rows = (n: number) =>
  Array.from({ length: n }, (_, i) => ({ id: `i${i + 1}`, title: `Item ${i + 1}`, kind: "video" as const }));

function show(role: UserRole = "admin", section = "studio:attention") {
  const mocks = contextMocks();
  const state = readyState({ user: { ...ADA, role, mustChangePassword: false, email: "ada@example.test" } });
  render(
    <WithContext state={state} mocks={mocks}>
      <StudioScreen section={section} />
    </WithContext>,
  );
  return mocks;
}

const card = (title: string) => screen.getByRole("region", { name: title });
const stat = (label: string) =>
  screen.getAllByText(label).find((e) => e.className === "stat__label")!.closest(".stat") as HTMLElement;

describe("the role gate", () => {
  it.each(["rep", "operator"] as const)("a %s meets a sentence and no studio request is made", (role) => {
    const net = fakeFetch(() => json(200, emptyBoard()));
    for (const section of ["studio:attention", "studio:library", "studio:team"]) {
      show(role, section);
      expect(screen.getByRole("heading", { name: "The studio is not part of your account" })).toBeTruthy();
      cleanup();
    }
    expect(net.seen).toHaveLength(0);
  });
});

const KIOSK = {
  id: "k1",
  title: "Kiosk",
  kind: "video",
  summary: null,
  clientName: null,
  status: "published",
  tags: { facets: {}, signals: {} },
  currentVersion: { id: "v1", versionNo: 1, changelog: "First cut", isCurrent: true, publishedAt: null, artifacts: [] },
  updatedAt: "2025-01-01T00:00:00.000Z",
  coverUrl: null,
};

describe("the attention board", () => {
  it("shows the counts, notes and tones the board implies", async () => {
    fakeFetch(() =>
      json(
        200,
        emptyBoard({
          counts: { total: 9, published: 4, draft: 3, archived: 1, superseded: 1 },
          missingSignals: rows(6),
          processing: { pending: 0, uploaded: 0, failed: 1, derivationFailed: 0 },
          failedArtifacts: [{ id: "a1", filename: "menu.png", itemTitle: "Menu", error: "SHA-256 mismatch on upload" }],
          mostShown: [{ itemId: "i1", title: "Item 1", shows: 7, avgDwellMs: 95_000 }],
        }),
      ),
    );
    show();
    expect(await screen.findByRole("heading", { name: "Needs attention" })).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe(
      "1 upload failed. Those bytes may not exist anywhere else — check the list below before anything else.",
    );
    expect(within(stat("Live for reps")).getByText("3 draft")).toBeTruthy();
    const waiting = stat("Waiting on judgement");
    expect(within(waiting).getByText("0 of 4 judged")).toBeTruthy();
    expect(waiting.querySelector(".stat__value")!.className).toBe("stat__value warn");
    const converting = stat("Still converting");
    expect(within(converting).getByText("1 problem")).toBeTruthy();
    // The value itself is 0: the normal colour.
    expect(converting.querySelector(".stat__value")!.className).toBe("stat__value");
    expect(within(stat("Live but unplayable")).getByText("every live item has media")).toBeTruthy();
    expect(screen.getByText("7×")).toBeTruthy();
    expect(screen.getByText("1:35")).toBeTruthy();
    expect(screen.getByText(/^Catalogue revision 41 · last published never · signed in as ada@example.test$/)).toBeTruthy();
    // A failed artifact the server did not tie to an item leads nowhere: no dead button.
    expect(within(card("Conversion problems")).queryByRole("button")).toBeNull();
    expect(within(card("Conversion problems")).getByText("menu.png — SHA-256 mismatch on upload")).toBeTruthy();
    // No unfinished uploads: no card for them.
    expect(screen.queryByRole("region", { name: "Uploads that never finished" })).toBeNull();
  });

  it("counts as live what reps are handed, and says what reps get of each failure and unplayable item", async () => {
    fakeFetch(() =>
      json(
        200,
        emptyBoard({
          counts: { total: 5, published: 4, live: 2, draft: 1, archived: 0, superseded: 0 },
          unplayable: [
            { id: "u1", title: "Harbour walk", kind: "video", reason: "conversion-failed", filename: "walk.mov" },
            { id: "u2", title: "Lobby", kind: "image", reason: "no-upload", filename: null },
          ],
          processing: { pending: 0, uploaded: 0, failed: 0, derivationFailed: 3 },
          failedArtifacts: [
            { id: "m1", filename: "walk.mov", itemTitle: "Harbour walk", error: "proxy: ffmpeg exited", itemId: "u1", reps: "nothing" },
            { id: "m2", filename: "recut.mov", itemTitle: "Tower", error: "proxy: ffmpeg exited", itemId: "i2", reps: "earlier-file" },
            { id: "m3", filename: "tour.mp4", itemTitle: "Tour", error: "thumbnail: ffmpeg exited", itemId: "i3", reps: "this-file" },
          ],
        }),
      ),
    );
    show();
    expect(await screen.findByRole("heading", { name: "Needs attention" })).toBeTruthy();
    expect(stat("Live for reps").querySelector(".stat__value")!.textContent).toBe("2");
    const unplayable = card("Live but unplayable");
    expect(within(unplayable).getByText("video · nothing a rep can play came of walk.mov")).toBeTruthy();
    expect(within(unplayable).getByText("image · no file uploaded yet")).toBeTruthy();
    const failed = card("Conversion problems");
    expect(within(failed).getByText("walk.mov — proxy: ffmpeg exited · reps get nothing of it")).toBeTruthy();
    expect(within(failed).getByText("recut.mov — proxy: ffmpeg exited · reps keep the file they had")).toBeTruthy();
    expect(within(failed).getByText("tour.mp4 — thumbnail: ffmpeg exited · reps still get it")).toBeTruthy();
  });

  it("with nothing published says so", async () => {
    fakeFetch(() => json(200, emptyBoard({ missingSignals: [] })));
    show();
    expect(await screen.findByText("nothing published yet")).toBeTruthy();
    expect(screen.getByText("Every published item has been judged. This is the good state.")).toBeTruthy();
  });

  it("reveals a long list five at a time and never promises more than remain", async () => {
    fakeFetch(() => json(200, emptyBoard({ counts: { ...emptyBoard().counts, published: 12 }, missingSignals: rows(12) })));
    show();
    const list = await screen.findByRole("region", { name: "Waiting on judgement" });
    expect(within(list).getAllByRole("listitem")).toHaveLength(10);
    expect(within(list).getByText("12")).toBeTruthy(); // the badge counts every row
    expect(within(list).getByText("2 still hidden")).toBeTruthy();
    fireEvent.click(within(list).getByRole("button", { name: "See 2 more" }));
    expect(within(list).getAllByRole("listitem")).toHaveLength(12);
    expect(within(list).queryByText(/See \d+ more/)).toBeNull();

    const offered: number[] = [];
    for (let revealed = 10; hiddenRows(27, revealed) > 0; revealed += nextReveal(27, revealed)) {
      offered.push(nextReveal(27, revealed));
    }
    expect(offered).toEqual([5, 5, 5, 2]);
    expect([visibleRows(NaN, 10), visibleRows(0, 10), visibleRows(3, NaN), hiddenRows(-1, 0)]).toEqual([0, 0, 3, 0]);
  });

  it("opens the same item from an unfinished upload and an unplayable row, and reads the board again when it is closed", async () => {
    const net = fakeFetch((req) => {
      if (req.path === "/api/publish-board") {
        return json(
          200,
          emptyBoard({
            unplayable: [{ id: "k1", title: "Kiosk", kind: "video", reason: "unfinished-upload", filename: null }],
            pendingUploads: [
              {
                id: "a9",
                filename: "kiosk.mov",
                bytes: 734003200,
                startedAt: new Date(Date.now() - 3 * 3600_000).toISOString(),
                itemId: "k1",
                itemTitle: "Kiosk",
                kind: "video",
              },
            ],
            failedArtifacts: [{ id: "a2", itemId: "m1", filename: "m.png", itemTitle: "Menu", error: null }],
          }),
        );
      }
      if (req.path === "/api/items/k1") return json(200, KIOSK);
      return json(404, { error: "That item does not exist." });
    });
    show();
    const unplayable = await screen.findByRole("region", { name: "Live but unplayable" });
    expect(within(unplayable).getByText("video · upload never finished: unknown file")).toBeTruthy();
    const pending = card("Uploads that never finished");
    expect(within(pending).getByText("kiosk.mov · 700.0 MB · started 3h ago")).toBeTruthy();

    // A click on the label runs the action once.
    fireEvent.click(within(pending).getByRole("button", { name: "Kiosk" }));
    expect(await screen.findByRole("heading", { name: "Kiosk" })).toBeTruthy();
    expect(net.to("/api/items/k1")).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Back to needs attention" }));
    // Whatever the row was about may just have been fixed: the board is read again.
    await screen.findByRole("heading", { name: "Needs attention" });
    expect(net.to("/api/publish-board")).toHaveLength(2);

    fireEvent.click(within(card("Live but unplayable")).getByText("video · upload never finished: unknown file"));
    expect(await screen.findByRole("heading", { name: "Kiosk" })).toBeTruthy();
    expect(net.to("/api/items/k1")).toHaveLength(2);
    cleanup();

    // A failed artifact the server tied to its item opens that item.
    show();
    fireEvent.click(within(await screen.findByRole("region", { name: "Conversion problems" })).getByRole("button", { name: "Menu" }));
    expect(await screen.findByText("That item does not exist.")).toBeTruthy();
    expect(net.to("/api/items/m1")).toHaveLength(1);
  });

  it("hands the focus from the editor's way back to the board's heading", async () => {
    const kiosk = { id: "k1", title: "Kiosk", kind: "video", reason: "unfinished-upload", filename: null } as const;
    fakeFetch((req) => (req.path === "/api/items/k1" ? json(200, KIOSK) : json(200, emptyBoard({ unplayable: [kiosk] }))));
    show();
    const unplayable = await screen.findByRole("region", { name: "Live but unplayable" });
    fireEvent.click(within(unplayable).getByRole("button", { name: "Kiosk" }));
    const back = await screen.findByRole("button", { name: "Back to needs attention" });
    back.focus();
    fireEvent.click(back);
    expect(document.activeElement).toBe(screen.getByRole("heading", { level: 1, name: "Needs attention" }));
  });

  it("takes a judged row away and hands the focus to the list's heading at once, and keeps it on Refresh while it reads", async () => {
    let waiting = rows(2);
    let reading: Promise<void> = Promise.resolve();
    const item = { ...KIOSK, id: "i1", title: "Item 1", status: "published" };
    fakeFetch(async (req) => {
      if (req.path === "/api/items/i1" && req.method === "GET") return json(200, item);
      if (req.path === "/api/items/i1" && req.method === "PATCH") {
        waiting = waiting.slice(1);
        return json(200, { id: "i1", status: "published" });
      }
      await reading;
      return json(200, emptyBoard({ missingSignals: waiting, counts: { ...emptyBoard().counts, published: 2 } }));
    });
    show();
    const list = await screen.findByRole("region", { name: "Waiting on judgement" });
    const opener = within(list).getByRole("button", { name: "Item 1" });
    opener.focus();
    fireEvent.click(opener);
    const dialog = await screen.findByRole("dialog");
    await screen.findByText("Pressing a score again clears it back to unjudged.");
    fireEvent.click(within(within(dialog).getByRole("group", { name: "Crowd pleaser" })).getByRole("button", { name: "4" }));
    // The board's next read is slow: the judged row leaves, and the focus moves, before it answers.
    const slow = deferred<void>();
    reading = slow.promise;
    fireEvent.click(within(dialog).getByRole("button", { name: "Save judgement" }));
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(within(card("Waiting on judgement")).queryByRole("button", { name: "Item 1" })).toBeNull();
    expect(document.activeElement).toBe(within(card("Waiting on judgement")).getByRole("heading", { name: "Waiting on judgement" }));
    await act(async () => slow.resolve());
    await vi.waitFor(() => expect(screen.getByRole("button", { name: "Refresh" }).textContent).toBe("Refresh"));
    expect(within(card("Waiting on judgement")).getByRole("button", { name: "Item 2" })).toBeTruthy();
    expect(document.activeElement).toBe(within(card("Waiting on judgement")).getByRole("heading", { name: "Waiting on judgement" }));

    const slower = deferred<void>();
    reading = slower.promise;
    const refresh = screen.getByRole("button", { name: "Refresh" });
    refresh.focus();
    fireEvent.click(refresh);
    expect([document.activeElement, refresh.textContent, refresh.getAttribute("aria-disabled")]).toEqual([refresh, "Refreshing…", "true"]);
    await act(async () => slower.resolve());
    await vi.waitFor(() => expect(refresh.textContent).toBe("Refresh"));
    expect(document.activeElement).toBe(refresh);
  });

  it("shows only the failure when the board cannot load", async () => {
    fakeFetch(() => json(500, {}));
    show();
    expect((await screen.findByRole("alert")).textContent).toBe("Could not load the studio board (500)");
    expect(screen.queryByRole("heading", { name: "Needs attention" })).toBeNull();
  });

  it("keeps the board when a re-read fails, says what failed, and reads again from Try again", async () => {
    let answer = () => json(200, emptyBoard({ missingSignals: rows(1), counts: { ...emptyBoard().counts, published: 1 } }));
    fakeFetch(() => answer());
    show();
    await screen.findByRole("heading", { level: 1, name: "Needs attention" });
    answer = () => json(503, {});
    const refresh = screen.getByRole("button", { name: "Refresh" });
    refresh.focus();
    fireEvent.click(refresh);
    await vi.waitFor(() => expect(refresh.textContent).toBe("Refresh"));
    expect(screen.getByRole("alert").textContent).toBe(
      "Could not load the studio board (503). The board below is as it was last read.",
    );
    expect(within(card("Waiting on judgement")).getByRole("button", { name: "Item 1" })).toBeTruthy();
    expect(document.activeElement).toBe(refresh);

    const again = screen.getByRole("button", { name: "Try again" });
    again.focus();
    fireEvent.click(again);
    expect([document.activeElement, again.textContent, again.getAttribute("aria-disabled")]).toEqual([again, "Trying again…", "true"]);
    await vi.waitFor(() => expect(again.textContent).toBe("Try again"));
    expect([screen.getByRole("alert").textContent, document.activeElement]).toEqual([
      "Could not load the studio board (503). The board below is as it was last read.",
      again,
    ]);

    answer = () => json(200, emptyBoard());
    fireEvent.click(again);
    await vi.waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(document.activeElement).toBe(within(card("Waiting on judgement")).getByRole("heading", { name: "Waiting on judgement" }));
  });

  it("holds the focus on its loading line, then on Try again when the first read fails, and keeps it there while it reads", async () => {
    let answer = () => json(503, {});
    const first = deferred<void>();
    fakeFetch(async () => {
      await first.promise;
      return answer();
    });
    show();
    expect(document.activeElement).toBe(screen.getByText("Reading the catalogue…"));
    await act(async () => first.resolve());
    const again = await screen.findByRole("button", { name: "Try again" });
    expect(document.activeElement).toBe(again);
    answer = () => json(200, emptyBoard());
    again.focus();
    fireEvent.click(again);
    expect(document.activeElement).toBe(again);
    await screen.findByRole("heading", { level: 1, name: "Needs attention" });
    expect(document.activeElement).not.toBe(document.body);
  });

  it("never lets an older answer replace a newer one", async () => {
    // Two loads in quick succession whose answers arrive in the wrong order.
    const answers = [deferred<number>(), deferred<number>(), deferred<number>()];
    let n = 0;
    let reload: () => Promise<void> = async () => {};
    function Probe() {
      const loaded = useLoad(() => answers[n++].promise, "Could not load");
      reload = loaded.reload;
      return <p>{loaded.busy ? "busy" : `revision ${loaded.data}`}</p>;
    }
    render(
      <WithContext state={readyState()} mocks={contextMocks()}>
        <Probe />
      </WithContext>,
    );
    await act(async () => answers[0].resolve(1));
    expect(screen.getByText("revision 1")).toBeTruthy();
    let second!: Promise<void>;
    await act(async () => {
      void reload();
      second = reload();
    });
    await act(async () => answers[2].resolve(3));
    await act(async () => second);
    expect(screen.getByText("revision 3")).toBeTruthy();
    await act(async () => answers[1].resolve(2));
    expect(screen.getByText("revision 3")).toBeTruthy();
    // A load that answers after its screen has gone is dropped without a word.
    cleanup();
  });

  it("starts a mirror pass from Sync this laptop without waiting for it", async () => {
    fakeFetch(() => json(200, emptyBoard()));
    const mocks = show();
    fireEvent.click(await screen.findByRole("button", { name: /Sync this laptop/ }));
    expect(mocks.syncNow).toHaveBeenCalledWith();
  });
});

describe("describeConversion", () => {
  it.each([
    [{ kind: "video", sourceFilename: "clip.mov", missing: [] }, "clip.mov → the 1080p proxy and the thumbnail"],
    [{ kind: "video", sourceFilename: null, missing: ["proxy", "thumbnail", "poster"] }, "→ the 1080p proxy, the thumbnail and the poster"],
    [{ kind: "audio", sourceFilename: null, missing: [] }, "→ what reps cannot play yet"],
    [{ kind: "deck", sourceFilename: "", missing: [] }, "→ the PDF rendition"],
    [{ kind: "image", sourceFilename: "a.png", missing: ["sprite"] }, "a.png → the sprite"],
    [{ kind: "image", sourceFilename: "plan.tiff", missing: ["rendition", "thumbnail"] }, "plan.tiff → the PNG reps are shown and the thumbnail"],
  ])("%o", (entry, sentence) => {
    expect(describeConversion(entry)).toBe(sentence);
  });
  it("joins words as a sentence does", () => {
    expect([joinWords([]), joinWords(["a"]), joinWords(["a", "b"]), joinWords(["a", "b", "c"])]).toEqual([
      "",
      "a",
      "a and b",
      "a, b and c",
    ]);
  });
});
