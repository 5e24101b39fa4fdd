// Where the focus goes when a control cannot act or goes away: never to the page's body, where
// a keyboard user would have to start again from the top. A control that refuses for the moment
// stays focusable and says so (aria-disabled), because a disabled one drops its focus; an action
// that takes its control off the screen hands the focus to a named place on what replaces it.
import { useLayoutEffect, useRef, type ComponentPropsWithRef, type RefObject } from "react";

export interface RefusableButtonProps extends Omit<ComponentPropsWithRef<"button">, "disabled"> {
  /** Presses are ignored while true; the button is drawn as disabled but keeps the focus. */
  refusing: boolean;
}

export function RefusableButton({ refusing, onClick, type = "button", ...rest }: RefusableButtonProps) {
  return (
    <button
      {...rest}
      type={type}
      aria-disabled={refusing}
      onClick={(e) => {
        // Cancelling the click also keeps a refused submit button from sending its form.
        if (refusing) e.preventDefault();
        else onClick?.(e);
      }}
    />
  );
}

/** The focus is nowhere a user put it: the control that held it has gone. */
export function focusLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body;
}

/**
 * Gives `target` the focus once it is drawn, when the focus has fallen to the page's body:
 * checked on mounting and whenever `after` (what takes a control off the screen) changes. A
 * focus the user has put anywhere else stays where it is.
 */
export function useFocusHandoff(target: RefObject<HTMLElement | null>, after: unknown): void {
  useLayoutEffect(() => {
    if (focusLost()) target.current?.focus({ preventScroll: true });
  }, [target, after]);
}

/**
 * A confirmation that takes the place of its button: it takes the focus when it opens, and
 * hands it back to the button when it is called off, so a keyboard user is never left on the
 * page's body. An opener that has gone meanwhile (its row removed, say) takes nothing; the
 * screen's own handoff places the focus then.
 */
export function useConfirmFocus(open: boolean, first: RefObject<HTMLElement | null>, opener: RefObject<HTMLElement | null>) {
  const wasOpen = useRef(open);
  // Before the screen is painted: no frame shows the focus on the body between the two.
  useLayoutEffect(() => {
    if (open) first.current?.focus();
    else if (wasOpen.current && opener.current?.isConnected) opener.current.focus();
    wasOpen.current = open;
  }, [open, first, opener]);
}

const FOCUSABLE = "button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])";

/**
 * Before `leaving` takes itself off the screen with the focus in it: the focus goes to the
 * next control after it, as Tab would have taken it, so the keyboard goes on from there.
 */
export function focusPast(leaving: HTMLElement | null): void {
  if (!leaving) return;
  const next = [...document.querySelectorAll<HTMLElement>(FOCUSABLE)].find(
    (el) =>
      !leaving.contains(el) &&
      leaving.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING &&
      !el.matches(":disabled"),
  );
  // Nothing after it (a message at the page's end): the screen's heading, where it starts.
  (next ?? document.querySelector<HTMLElement>("h1[tabindex='-1']"))?.focus();
}
