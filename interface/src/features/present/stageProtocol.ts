// The stage protocol between the main window and the stage window: how a
// stage state is made from an item, and the three rules by which a window
// takes what arrives. Messages between the windows arrive late and out of
// order, and every window hears its own broadcasts too; these rules are what
// make that harmless.
//
// What the stage shows is shared into a client's meeting, so a state carries
// exactly its eleven fields, each set one by one from the item: nothing of the
// item's record (client name, summary, notes, signals) can ride along.
import { isCopyOfHandedFile, type ManifestItem } from "@kelvor/shared";
import { emptyStageState } from "../../platform/stage-state";
import type { StageState, StoredBlob } from "../../platform/types";

/** The fields of a stage state, in their order on the wire. */
export const STAGE_STATE_KEYS = Object.freeze([
  "blank",
  "kind",
  "itemId",
  "title",
  "url",
  "mime",
  "pageCount",
  "deckPage",
  "cueInMs",
  "cueOutMs",
  "stale",
] as const satisfies ReadonlyArray<keyof StageState>);

/** The media type of the presentation artifact, or null when the catalogue lists none. */
export function presentationMime(item: ManifestItem): string | null {
  return item.artifacts.find((a) => a.id === item.presentationArtifactId)?.mime ?? null;
}

/** The presentation artifact's page count when the catalogue knows one, else null. */
export function presentationPageCount(item: ManifestItem): number | null {
  const count = item.artifacts.find((a) => a.id === item.presentationArtifactId)?.pageCount;
  return typeof count === "number" && count > 0 ? count : null;
}

/**
 * A blank state. Without an item id it carries no item at all; with one it is
 * an item the stage cannot draw (no local bytes), named only by its title for
 * the stage window's explanation.
 */
export function blankStageState(deckPage: number, item?: { itemId: string; title: string | null }): StageState {
  const state = emptyStageState();
  state.deckPage = deckPage;
  if (item) {
    state.itemId = item.itemId;
    state.title = item.title;
  }
  return state;
}

/** The state of an item whose stored bytes load from `url`. */
export function itemStageState(item: ManifestItem, blob: StoredBlob, url: string, deckPage: number): StageState {
  return {
    blank: false,
    kind: item.kind,
    itemId: item.itemId,
    title: item.title,
    url,
    mime: blob.mime || presentationMime(item) || "",
    pageCount: presentationPageCount(item),
    deckPage,
    cueInMs: null,
    cueOutMs: null,
    stale: !isCopyOfHandedFile(blob, item),
  };
}

/** Two item ids name the same item; two states without an item count as one. */
export function sameItem(a: string | null, b: string | null): boolean {
  return a === b;
}

// ---- rule 1: who answers a request

/**
 * Only a window that is not the stage window answers a stage request: the
 * stage window's own empty state would otherwise arrive after the main
 * window's answer and replace it.
 */
export function answersStageRequest(isStageWindow: boolean): boolean {
  return !isStageWindow;
}

// ---- rule 2: what the stage window takes

/**
 * What the stage window holds: the state on screen and the last item it held.
 * The item is remembered through a blank, so that the same deck coming back
 * after a blank keeps the page the session is on.
 */
export interface StageHold {
  state: StageState;
  lastItemId: string | null;
}

export function emptyStageHold(): StageHold {
  return { state: emptyStageState(), lastItemId: null };
}

/**
 * The stage window takes every state. A page number belongs to the item it was
 * counted on: a state for the item held (or for the item held just before a
 * blank) is taken as it is; any other item starts on page 1, whatever page
 * the message carries.
 */
export function stageTakes(hold: StageHold, incoming: StageState): StageHold {
  const keepsPage =
    sameItem(incoming.itemId, hold.state.itemId) ||
    (incoming.itemId !== null && sameItem(incoming.itemId, hold.lastItemId));
  const state = keepsPage ? { ...incoming } : { ...incoming, deckPage: 1 };
  return { state, lastItemId: incoming.itemId ?? hold.lastItemId };
}

/**
 * The page the stage window announces when its own page changes (wheel, keys,
 * the viewer's buttons), or null when it is already on that page and nothing
 * is to be sent.
 */
export function stageAnnounces(hold: StageHold, page: number): StageHold | null {
  if (page === hold.state.deckPage) return null;
  return { ...hold, state: { ...hold.state, deckPage: page } };
}

// ---- rule 3: what the main window takes

/** The session as rule 3 sees it: the item on stage and its page. */
export interface SessionPage {
  itemId: string | null;
  deckPage: number;
}

/**
 * The page the main window takes from an incoming state, or null to ignore
 * it: no item is current, the state is for another item, or it carries the
 * page the session is on already (the main window's own echo among them).
 * Nothing is ever sent back, so a page does not bounce between the windows.
 */
export function mainTakesPage(session: SessionPage, incoming: StageState): number | null {
  if (session.itemId === null) return null;
  if (!sameItem(incoming.itemId, session.itemId)) return null;
  if (incoming.deckPage === session.deckPage) return null;
  return incoming.deckPage;
}

/**
 * The deck's page count that an incoming state teaches the main window: a
 * stage whose viewer opened the deck reports the real count in `pageCount`
 * when it differs from the catalogue's. Null when it teaches nothing (another
 * item, no count, or the catalogue's own count coming back as an echo).
 */
export function reportedPageCount(
  session: SessionPage,
  catalogCount: number | null,
  incoming: StageState,
): number | null {
  if (session.itemId === null || !sameItem(incoming.itemId, session.itemId)) return null;
  const count = incoming.pageCount;
  if (typeof count !== "number" || !Number.isInteger(count) || count < 1) return null;
  return count === catalogCount ? null : count;
}

// ---- pages of a deck

/** A page asked for, held to the deck: at least 1, and at most the count when one is known. */
export function clampDeckPage(page: number, count: number | null): number {
  const whole = Number.isFinite(page) ? Math.trunc(page) : 1;
  const top = count !== null && count > 0 ? count : Number.POSITIVE_INFINITY;
  return Math.max(1, Math.min(whole, top));
}

/**
 * The page a turn by `step` from `page` lands on, or null when there is no
 * page to turn: before page 1 always, and past the count when one is known.
 */
export function turnDeckPage(page: number, step: number, count: number | null): number | null {
  const target = page + step;
  if (target < 1) return null;
  if (count !== null && count > 0 && target > count) return null;
  return target;
}
