import { configure } from "@testing-library/react";
import { vi } from "vitest";

// Waits end on their condition; their limit is only there to report what
// never happens. On a loaded machine a screen can take more than the
// libraries' default second to settle, so the limit is ten.
const WAIT_LIMIT_MS = 10_000;
configure({ asyncUtilTimeout: WAIT_LIMIT_MS });
const waitFor = vi.waitFor;
vi.waitFor = ((callback, options) =>
  waitFor(callback, typeof options === "number" ? options : { timeout: WAIT_LIMIT_MS, ...options })) as typeof vi.waitFor;

// jsdom has the dialog element but none of its methods: enough of them for
// the components that open one as a modal. (Tests that run without a DOM
// have no dialog element at all.)
if (typeof HTMLDialogElement !== "undefined" && typeof HTMLDialogElement.prototype.showModal !== "function") {
  const dialog = HTMLDialogElement.prototype;
  dialog.showModal = function showModal(this: HTMLDialogElement) {
    this.setAttribute("open", "");
  };
  dialog.close = function close(this: HTMLDialogElement) {
    if (!this.hasAttribute("open")) return;
    this.removeAttribute("open");
    this.dispatchEvent(new Event("close"));
  };
}

// A browser moves the focus to the page's body when the focused control becomes disabled;
// jsdom leaves it on the control. The same here, so that a test sees the focus a keyboard
// user would lose. (jsdom's blur() ignores a disabled element, but it does send the focus to
// the body when the focused element leaves the page.)
if (typeof document !== "undefined" && typeof MutationObserver !== "undefined") {
  new MutationObserver(() => {
    const active = document.activeElement;
    if (!(active instanceof HTMLElement) || !active.matches(":disabled")) return;
    const stand = document.createElement("span");
    stand.tabIndex = -1;
    document.body.append(stand);
    stand.focus();
    stand.remove();
  }).observe(document, { subtree: true, attributes: true, attributeFilter: ["disabled"] });
}
