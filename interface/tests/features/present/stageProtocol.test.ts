import { describe, expect, it } from "vitest";
import {
  STAGE_STATE_KEYS,
  answersStageRequest,
  blankStageState,
  clampDeckPage,
  emptyStageHold,
  itemStageState,
  mainTakesPage,
  reportedPageCount,
  stageAnnounces,
  stageTakes,
  turnDeckPage,
  type StageHold,
} from "../../../src/features/present/stageProtocol";
import { emptyStageState } from "../../../src/platform";
import type { StageState } from "../../../src/platform/types";
import { blobOf, item } from "../../state/catalogueFixtures";

const deck = (itemId: string, deckPage: number): StageState => ({
  ...emptyStageState(),
  blank: false,
  kind: "deck",
  itemId,
  title: `Deck ${itemId}`,
  url: `asset://${itemId}`,
  mime: "application/pdf",
  pageCount: 40,
  deckPage,
});
const blank = (deckPage = 1) => blankStageState(deckPage);
const holding = (state: StageState, lastItemId = state.itemId): StageHold => ({ state, lastItemId });

describe("the stage protocol's receiving rules", () => {
  // Each row: who receives, what it holds, what arrives, and what it does with it.
  const rows: Array<{
    rule: string;
    case: string;
    check: () => unknown;
    expected: unknown;
  }> = [
    { rule: "1", case: "the main window answers a request", check: () => answersStageRequest(false), expected: true },
    { rule: "1", case: "the stage window never answers one", check: () => answersStageRequest(true), expected: false },
    {
      rule: "2",
      case: "another item carrying page 14 opens on page 1",
      check: () => stageTakes(holding(deck("a", 14)), deck("b", 14)).state.deckPage,
      expected: 1,
    },
    {
      rule: "2",
      case: "the item held carrying page 9 goes to page 9",
      check: () => stageTakes(holding(deck("a", 3)), deck("a", 9)).state.deckPage,
      expected: 9,
    },
    {
      rule: "2",
      case: "two null ids are equal: a blank on a blank keeps its page",
      check: () => stageTakes(holding(blank(1), null), blank(7)).state.deckPage,
      expected: 7,
    },
    {
      rule: "2",
      case: "a first state for a deck, on an empty stage, opens on page 1",
      check: () => stageTakes(emptyStageHold(), deck("a", 5)).state.deckPage,
      expected: 1,
    },
    {
      rule: "2",
      case: "blank switched off for the same deck keeps the session's page",
      check: () => {
        const blanked = stageTakes(holding(deck("a", 12)), blank(12));
        return [blanked.state.itemId, stageTakes(blanked, deck("a", 12)).state.deckPage];
      },
      expected: [null, 12],
    },
    {
      rule: "2",
      case: "after a blank, a different deck still opens on page 1",
      check: () => stageTakes(stageTakes(holding(deck("a", 12)), blank(12)), deck("b", 12)).state.deckPage,
      expected: 1,
    },
    {
      rule: "2",
      case: "a late state for the deck before last does not keep its page",
      check: () => stageTakes(stageTakes(holding(deck("a", 14)), deck("b", 1)), deck("a", 14)).state.deckPage,
      expected: 1,
    },
    {
      rule: "3",
      case: "a page from the stage for the current item is taken",
      check: () => mainTakesPage({ itemId: "a", deckPage: 3 }, deck("a", 5)),
      expected: 5,
    },
    {
      rule: "3",
      case: "the main window's echo (same page) changes nothing",
      check: () => mainTakesPage({ itemId: "a", deckPage: 5 }, deck("a", 5)),
      expected: null,
    },
    {
      rule: "3",
      case: "a page for another item is ignored",
      check: () => mainTakesPage({ itemId: "a", deckPage: 3 }, deck("b", 5)),
      expected: null,
    },
    {
      rule: "3",
      case: "with no current item nothing is taken, a blank included",
      check: () => mainTakesPage({ itemId: null, deckPage: 1 }, blank(4)),
      expected: null,
    },
    {
      rule: "3",
      case: "a viewer's own page count differing from the catalogue's is learnt",
      check: () => reportedPageCount({ itemId: "a", deckPage: 1 }, 40, { ...deck("a", 36), pageCount: 36 }),
      expected: 36,
    },
    {
      rule: "3",
      case: "the catalogue's count coming back in an echo teaches nothing",
      check: () => reportedPageCount({ itemId: "a", deckPage: 1 }, 40, deck("a", 2)),
      expected: null,
    },
    {
      rule: "3",
      case: "a count for another item teaches nothing",
      check: () => reportedPageCount({ itemId: "a", deckPage: 1 }, 40, { ...deck("b", 1), pageCount: 12 }),
      expected: null,
    },
    {
      rule: "send",
      case: "the stage announces a page it does not hold yet",
      check: () => stageAnnounces(holding(deck("a", 4)), 5)?.state.deckPage,
      expected: 5,
    },
    {
      rule: "send",
      case: "the stage sends nothing for the page it already holds",
      check: () => stageAnnounces(holding(deck("a", 4)), 4),
      expected: null,
    },
  ];

  it.each(rows)("rule $rule: $case", ({ check, expected }) => {
    expect(check()).toEqual(expected);
  });
});

describe("pages of a deck", () => {
  it.each([
    { page: 41, count: 40, held: 40 },
    { page: 0, count: 40, held: 1 },
    { page: -3, count: null, held: 1 },
    { page: 77, count: null, held: 77 },
    { page: 12, count: 0, held: 12 },
  ])("page $page of a deck of $count is held to $held", ({ page, count, held }) => {
    expect(clampDeckPage(page, count)).toBe(held);
  });

  it.each([
    { page: 1, step: -1, count: null, lands: null },
    { page: 1, step: -1, count: 36, lands: null },
    { page: 36, step: 1, count: 36, lands: null },
    { page: 35, step: 1, count: 36, lands: 36 },
    { page: 60, step: 1, count: null, lands: 61 },
  ])("a turn by $step from page $page of $count lands on $lands", ({ page, step, count, lands }) => {
    expect(turnDeckPage(page, step, count)).toBe(lands);
  });
});

describe("what a stage state may carry", () => {
  const secret = {
    ...item("x1", { kind: "deck", title: "Harbour tower" }),
    clientName: "Ashgrove Capital",
    summary: "Confidential pitch notes",
  };
  secret.tags.signals.showWhen = "The CFO is in the room";
  secret.tags.signals.avoidWhen = "Competitor present";

  it("holds exactly its eleven fields, in order, and nothing else of the item", () => {
    const built = itemStageState(secret, blobOf("x1"), "http://127.0.0.1:4000/t/x1.pdf", 3);
    expect(Object.keys(built)).toEqual([...STAGE_STATE_KEYS]);
    expect(Object.keys(emptyStageState())).toEqual([...STAGE_STATE_KEYS]);
    expect(Object.keys(blankStageState(2, { itemId: "x1", title: "Harbour tower" }))).toEqual([...STAGE_STATE_KEYS]);
    const wire = JSON.stringify(built);
    for (const leak of ["Ashgrove Capital", "Confidential pitch notes", "The CFO is in the room", "Competitor present"]) {
      expect(wire).not.toContain(leak);
    }
  });

  it("marks bytes of another version as stale and falls back to the catalogue's media type", () => {
    const stale = itemStageState(secret, { ...blobOf("x1", "old-version"), mime: "" }, "u", 1);
    expect(stale).toMatchObject({ stale: true, mime: "application/pdf", cueInMs: null, cueOutMs: null });
    expect(itemStageState(secret, blobOf("x1"), "u", 1).stale).toBe(false);
  });
});
