// The in-page dialog every screen opens: a panel over a dimmed backdrop,
// labelled by its heading, that Escape or a click on the backdrop closes.
// It is the platform's modal dialog, so the page behind it is inert: Tab
// stays inside, and a screen reader reads only the dialog. The backdrop is
// the dialog element itself, spread over the window; the panel sits in it.
import { useEffect, useLayoutEffect, useRef, type ReactNode, type RefObject } from "react";

export interface DialogProps {
  /** The id of the heading that names the dialog. */
  labelledBy: string;
  /** Classes of the panel besides `modal`. */
  className?: string;
  onClose(): void;
  /**
   * What takes the focus on opening: a field (its text selected, so a filled-in
   * value can be replaced by typing) or the panel itself. Without it, the
   * panel's first field.
   */
  initialFocus?: RefObject<HTMLElement | null> | "panel";
  children: ReactNode;
}

export function Dialog({ labelledBy, className, onClose, initialFocus, children }: DialogProps) {
  const backdrop = useRef<HTMLDialogElement>(null);
  const panel = useRef<HTMLDivElement>(null);

  // Opened before the screen is painted, so the page never shows it un-modal;
  // closing hands the focus back to the control that opened it, if it is
  // still there.
  useLayoutEffect(() => {
    const dialog = backdrop.current;
    if (!dialog) return undefined;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (!dialog.open) dialog.showModal();
    return () => {
      if (dialog.open) dialog.close();
      if (opener?.isConnected) opener.focus();
    };
  }, []);

  useEffect(() => {
    if (initialFocus === "panel") {
      panel.current?.focus();
      return;
    }
    if (initialFocus) {
      const field = initialFocus.current;
      field?.focus();
      if (field instanceof HTMLInputElement) field.select();
      return;
    }
    // A field's own autofocus ran while the dialog was still closed, so it is done here.
    panel.current?.querySelector<HTMLElement>("input, select, textarea")?.focus();
    // Only on opening: later renders leave the focus where the user put it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      // The owner decides when the dialog goes; the platform must not close it behind its back.
      e.preventDefault();
      onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  return (
    <dialog
      ref={backdrop}
      className="modal-backdrop"
      aria-labelledby={labelledBy}
      onCancel={(e) => {
        // Any other request to close (Escape is handled above) goes through the owner too.
        e.preventDefault();
        onClose();
      }}
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div ref={panel} className={className ? `modal ${className}` : "modal"} tabIndex={-1}>
        {children}
      </div>
    </dialog>
  );
}
