// Where the focus goes when a control cannot act or goes away: never to the page's body, where
// a keyboard user would have to start again from the top. A control that refuses for the moment
// stays focusable and says so (aria-disabled), because a disabled one drops its focus; an action
// that takes its control off the screen hands the focus to a named place on what replaces it.
import { useLayoutEffect, type ButtonHTMLAttributes, type RefObject } from "react";

export interface RefusableButtonProps extends Omit<ButtonHTMLAttributes<HTMLButtonElement>, "disabled"> {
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
function focusLost(): boolean {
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
