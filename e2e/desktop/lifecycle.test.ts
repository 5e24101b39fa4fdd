import { describe, expect } from "vitest";
import { desktopTest } from "./harness/desktop.js";

describe("the shell's life", () => {
  desktopTest("ends with status 0 when the main window is closed", async (d) => {
    const main = await d.step("find the main window", () => d.mainWindow());
    await d.step("close it as its close button does", () => d.closeWindow(main));
    const status = await d.step("wait for the shell to end", () => d.shell.waitForExit(15_000));
    expect(status).toBe(0);
  });
});
