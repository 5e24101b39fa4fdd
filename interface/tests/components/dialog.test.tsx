import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Dialog } from "../../src/components/Dialog";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

/** A screen with a button that opens a dialog, and the ways the dialog can be closed. */
function Opener() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Open it
      </button>
      {open ? (
        <Dialog labelledBy="dialog-title" onClose={() => setOpen(false)}>
          <h2 id="dialog-title">A question</h2>
          <button type="button" onClick={() => setOpen(false)}>
            Done
          </button>
        </Dialog>
      ) : null}
    </>
  );
}

describe("the dialog", () => {
  it("opens as the platform's modal dialog, named by its heading", () => {
    const showModal = vi.spyOn(HTMLDialogElement.prototype, "showModal");
    render(<Opener />);
    fireEvent.click(screen.getByRole("button", { name: "Open it" }));
    const dialog = screen.getByRole("dialog", { name: "A question" });
    expect(dialog.tagName).toBe("DIALOG");
    expect(showModal).toHaveBeenCalledTimes(1);
    expect((dialog as HTMLDialogElement).open).toBe(true);
  });

  it("puts the focus on its first field, or on the panel when asked to", () => {
    const { unmount } = render(
      <Dialog labelledBy="t" onClose={() => undefined}>
        <h2 id="t">Fields</h2>
        <button type="button">Help</button>
        <input aria-label="First" />
        <input aria-label="Second" />
      </Dialog>,
    );
    expect(document.activeElement).toBe(screen.getByRole("textbox", { name: "First" }));
    unmount();
    render(
      <Dialog labelledBy="t" onClose={() => undefined} initialFocus="panel">
        <h2 id="t">Fields</h2>
        <input aria-label="First" />
      </Dialog>,
    );
    expect(document.activeElement).toBe(document.querySelector(".modal"));
  });

  it.each([
    ["Escape", () => fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" })],
    ["the backdrop", () => fireEvent.click(screen.getByRole("dialog"))],
    ["a button inside", () => fireEvent.click(screen.getByRole("button", { name: "Done" }))],
    ["a cancel request", () => fireEvent(screen.getByRole("dialog"), new Event("cancel", { cancelable: true }))],
  ])("gives the focus back to the control that opened it when closed by %s", (_how, close) => {
    render(<Opener />);
    const opener = screen.getByRole("button", { name: "Open it" });
    opener.focus();
    fireEvent.click(opener);
    screen.getByRole("button", { name: "Done" }).focus();
    close();
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});
