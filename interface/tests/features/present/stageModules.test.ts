import { describe, expect, it } from "vitest";
import { isSilent, playbackRefusal } from "../../../src/features/present/media";
import { decidePresenterKey, type KeyContext, type KeyInput } from "../../../src/features/present/presenterKeys";
import { formatClock, progressPercent } from "../../../src/features/present/scrub";
import { stageExplanation } from "../../../src/features/present/StageWindow";

describe("the scrub bar's clock", () => {
  it.each([
    [0, "0:00"],
    [-3, "0:00"],
    [Number.NaN, "0:00"],
    [Number.POSITIVE_INFINITY, "0:00"],
    [0.99, "0:00"],
    [59.9, "0:59"],
    [61.7, "1:01"],
    [3599.9, "59:59"],
    [3600, "1:00:00"],
    [3661.5, "1:01:01"],
    [36000, "10:00:00"],
  ])("reads %s seconds as %s", (seconds, text) => {
    expect(formatClock(seconds)).toBe(text);
  });

  it.each([
    [30, 60, 50],
    [61.7, 60, 100],
    [-1, 60, 0],
    [10, 0, 0],
    [10, Number.NaN, 0],
    [Number.NaN, 60, 0],
  ])("fills %s of %s to %s%%", (position, duration, percent) => {
    expect(progressPercent(position, duration)).toBe(percent);
  });
});

describe("refused playback", () => {
  it.each([
    [
      new DOMException("no gesture", "NotAllowedError"),
      "The browser will not start a video with sound until this window is clicked. Click the screen to play it.",
    ],
    [
      new DOMException("codec", "NotSupportedError"),
      "This machine cannot play this file. It may use a codec the browser does not have.",
    ],
    [new DOMException("load", "AbortError"), "Playback was interrupted. Click the screen to start it again."],
    [new Error("other"), "This video did not start. Click the screen to try again."],
    ["NotAllowedError", "This video did not start. Click the screen to try again."],
    [{ name: "toString" }, "This video did not start. Click the screen to try again."],
    [null, "This video did not start. Click the screen to try again."],
  ])("answers %s with its sentence", (cause, sentence) => {
    expect(playbackRefusal(cause)).toBe(sentence);
  });

  it("counts a muted video and one at volume 0 as silent", () => {
    expect([
      isSilent({ muted: true, volume: 1 }),
      isSilent({ muted: false, volume: 0 }),
      isSilent({ muted: false, volume: 0.2 }),
    ]).toEqual([true, true, false]);
  });
});

describe("the stage window's explanation", () => {
  const base = { blank: false, url: "http://127.0.0.1:9/t/deck.pdf", title: "Harbour bridge" };
  const nothingYet = ["Nothing on the Stage yet.", "Press Present in the main window. This is the window to share."];
  const waiting = [
    "Waiting for Harbour bridge…",
    "This window has the item but no file it can draw yet — if this stays up, the file never arrived.",
  ];
  const videoError = [
    "Harbour bridge did not load.",
    "The video could not be read from this laptop. Present it again, or check on this laptop that the download finished.",
  ];
  // Columns: the state, the asset error, whether the window has shown an item, what it says.
  it.each([
    [{ ...base, blank: true, title: null }, null, false, nothingYet],
    [{ ...base, url: null, title: null }, null, false, nothingYet],
    // The rep's blank, and the session's end, after an item was shown: black, not words.
    [{ ...base, blank: true, url: null, title: null }, null, true, null],
    [{ ...base, url: null }, null, false, waiting],
    [{ ...base, url: null }, null, true, waiting],
    [base, "The video could not be read from this laptop.", false, videoError],
    [base, "The video could not be read from this laptop.", true, videoError],
    [
      { ...base, title: null },
      "The picture could not be read from this laptop.",
      true,
      [
        "That item did not load.",
        "The picture could not be read from this laptop. Present it again, or check on this laptop that the download finished.",
      ],
    ],
    [base, null, false, null],
  ])("for %j with error %j (nothing on stage is black: %j) says %j", (state, error, shown, lines) => {
    const said = stageExplanation(state, error, shown);
    expect(said && [said.first, said.second]).toEqual(lines);
  });
});

describe("the main window's presenting keys", () => {
  const press = (key: string, mods: Partial<KeyInput> = {}): KeyInput => ({
    key,
    ctrlKey: false,
    metaKey: false,
    shiftKey: false,
    repeat: false,
    ...mods,
  });
  const deck = (page: number, pageCount = 36): KeyContext => ({ isDeck: true, page, pageCount, blank: false, playerOpen: false });
  const video: KeyContext = { isDeck: false, page: 1, pageCount: 0, blank: false, playerOpen: false };

  it.each<[string, KeyInput, KeyContext, unknown]>([
    ["ArrowRight pages a deck on", press("ArrowRight"), deck(3), { act: "page", page: 4 }],
    ["ArrowRight on the last page moves on", press("ArrowRight"), deck(36), { act: "next" }],
    ["a held ArrowRight on the last page stays", press("ArrowRight", { repeat: true }), deck(36), null],
    ["Shift+ArrowRight skips the item", press("ArrowRight", { shiftKey: true }), deck(3), { act: "next" }],
    ["Ctrl+ArrowRight is the system-wide key's", press("ArrowRight", { ctrlKey: true }), deck(3), null],
    ["Cmd+ArrowLeft too", press("ArrowLeft", { metaKey: true }), deck(3), null],
    ["ArrowLeft on page 1 goes back an item", press("ArrowLeft"), deck(1), { act: "previous" }],
    ["PageUp on page 1 does nothing", press("PageUp"), deck(1), null],
    ["PageDown on the last page does nothing", press("PageDown"), deck(36), null],
    ["PageDown with Shift still pages", press("PageDown", { shiftKey: true }), deck(5), { act: "page", page: 6 }],
    ["ArrowRight on a video moves on", press("ArrowRight"), video, { act: "next" }],
    ["PageDown on a video does nothing", press("PageDown"), video, null],
    ["an unknown count has no last page", press("ArrowRight"), deck(40, 0), { act: "page", page: 41 }],
    ["an unknown count still has a first", press("ArrowLeft"), deck(1, 0), { act: "previous" }],
    ["Ctrl+B blanks", press("b", { ctrlKey: true }), deck(3), { act: "blank", blank: true }],
    ["Cmd+B restores", press("B", { metaKey: true }), { ...deck(3), blank: true }, { act: "blank", blank: false }],
    ["b alone is nothing", press("b"), deck(3), null],
    ["Escape blanks", press("Escape"), deck(3), { act: "blank", blank: true }],
    ["Escape while blank stays blank", press("Escape"), { ...deck(3), blank: true }, { act: "blank", blank: true }],
    ["the player owns the arrows", press("ArrowRight"), { ...deck(3), playerOpen: true }, null],
    ["the player owns Escape", press("Escape"), { ...deck(3), playerOpen: true }, null],
    ["the player owns PageDown", press("PageDown"), { ...deck(3), playerOpen: true }, null],
    ["Ctrl+B still blanks over the player", press("b", { ctrlKey: true }), { ...deck(3), playerOpen: true }, { act: "blank", blank: true }],
  ])("%s", (_name, input, ctx, outcome) => {
    expect(decidePresenterKey(input, ctx).outcome).toEqual(outcome);
  });

  it("keeps the page keys from scrolling the window even when there is no page to turn", () => {
    expect(decidePresenterKey(press("PageDown"), video).preventDefault).toBe(true);
    expect(decidePresenterKey(press("Escape"), video).preventDefault).toBe(false);
  });
});
