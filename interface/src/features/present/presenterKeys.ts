// The main window's presenting keys as one decision table. A deck is read with
// the arrows and its end is the end of the item: paging past the last page
// moves to the next item and paging back from page 1 to the previous one;
// held down, a key pages to the end of the deck and stops there, because an
// auto-repeat never moves an item. Shift with an arrow skips the item.
import { turnDeckPage } from "./stageProtocol";

/** The parts of a key event the table reads. */
export interface KeyInput {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  /** An auto-repeat of a key held down. */
  repeat: boolean;
}

/** What the keys act on: the item on stage and the session. */
export interface KeyContext {
  isDeck: boolean;
  /** The session's page, from 1. */
  page: number;
  /** The deck's page count; 0 when none is known. */
  pageCount: number;
  blank: boolean;
  /** A linked player is open on the inline stage: it owns Escape, the arrows and the page keys. */
  playerOpen: boolean;
}

export type KeyAct =
  | { act: "page"; page: number }
  | { act: "next" }
  | { act: "previous" }
  | { act: "blank"; blank: boolean };

export interface KeyDecision {
  /** What to do, or null for nothing. */
  outcome: KeyAct | null;
  /** The key's default action (scrolling) is not wanted. */
  preventDefault: boolean;
}

const NOTHING: KeyDecision = { outcome: null, preventDefault: false };

/**
 * The page a turn by `step` lands on, or null when there is no page to turn:
 * the item is not a deck, or the page would fall before 1 or past a known count.
 */
export function turnPageTarget(ctx: Pick<KeyContext, "isDeck" | "page" | "pageCount">, step: 1 | -1): number | null {
  if (!ctx.isDeck) return null;
  return turnDeckPage(ctx.page, step, ctx.pageCount > 0 ? ctx.pageCount : null);
}

const PLAYER_KEYS = new Set(["Escape", "ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown", "PageUp", "PageDown"]);

export function decidePresenterKey(input: KeyInput, ctx: KeyContext): KeyDecision {
  if (ctx.playerOpen && PLAYER_KEYS.has(input.key)) return NOTHING;
  const command = input.ctrlKey || input.metaKey;
  switch (input.key) {
    case "ArrowRight":
    case "ArrowLeft": {
      // With Ctrl or Cmd it is the system-wide shortcut's key.
      if (command) return NOTHING;
      const forward = input.key === "ArrowRight";
      const item: KeyAct = forward ? { act: "next" } : { act: "previous" };
      if (input.shiftKey) return { outcome: item, preventDefault: true };
      const page = turnPageTarget(ctx, forward ? 1 : -1);
      if (page !== null) return { outcome: { act: "page", page }, preventDefault: true };
      if (input.repeat) return { outcome: null, preventDefault: true };
      return { outcome: item, preventDefault: true };
    }
    case "PageDown":
    case "PageUp": {
      const page = turnPageTarget(ctx, input.key === "PageDown" ? 1 : -1);
      return { outcome: page === null ? null : { act: "page", page }, preventDefault: true };
    }
    case "b":
    case "B":
      return command ? { outcome: { act: "blank", blank: !ctx.blank }, preventDefault: true } : NOTHING;
    case "Escape":
      return { outcome: { act: "blank", blank: true }, preventDefault: false };
    default:
      return NOTHING;
  }
}

/** A key typed into a text field or a text area is the field's. */
export function typedIntoField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement) return true;
  if (!(target instanceof HTMLInputElement)) return false;
  return !["button", "checkbox", "radio", "range", "submit", "reset", "file", "color", "image"].includes(target.type);
}
