// The in-page dialog every screen opens: a panel over a dimmed backdrop,
// labelled by its heading, that Escape or a click on the backdrop closes.
import { useEffect, useRef, type ReactNode, type RefObject } from "react";

export interface DialogProps {
  /** The id of the heading that names the dialog. */
  labelledBy: string;
  /** Classes of the panel besides `modal`. */
  className?: string;
  onClose(): void;
  /**
   * What takes the focus on opening: a field (its text selected, so a filled-in
   * value can be replaced by typing) or the panel itself.
   */
  initialFocus?: RefObject<HTMLElement | null> | "panel";
  children: ReactNode;
}

export function Dialog({ labelledBy, className, onClose, initialFocus, children }: DialogProps) {
  const panel = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (initialFocus === "panel") {
      panel.current?.focus();
      return;
    }
    const field = initialFocus?.current;
    field?.focus();
    if (field instanceof HTMLInputElement) field.select();
    // Only on opening: later renders leave the focus where the user put it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  return (
    <div
      className="modal-backdrop"
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        ref={panel}
        className={className ? `modal ${className}` : "modal"}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        tabIndex={-1}
      >
        {children}
      </div>
    </div>
  );
}
