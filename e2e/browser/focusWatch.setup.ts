// Every browser test fails when the focus watch of any of its pages saw the focus lost after an
// action (../focusWatch.ts); the pages are watched from harness.ts, where the browser starts.
import { afterEach } from "vitest";
import { focusFaultsMessage } from "../focusWatch";
import { takeBrowserFocusFaults } from "./harness";

afterEach(() => {
  const faults = takeBrowserFocusFaults();
  if (faults.length > 0) throw new Error(focusFaultsMessage(faults));
});
