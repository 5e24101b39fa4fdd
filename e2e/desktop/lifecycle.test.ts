import { describe, expect } from "vitest";
import { desktopTest } from "./harness/desktop.js";

describe("the shell's life", () => {
  desktopTest("ends with status 0 when the main window is closed, and starts again on its data", async (d) => {
    await d.step("write the state document", () =>
      d.main.run(() => window.__SHELL_BRIDGE__.invoke("state_write", { json: '{"kept":true}' })),
    );
    const main = await d.step("find the main window", () => d.mainWindow());
    await d.step("close it as its close button does", () => d.closeWindow(main));
    const status = await d.step("wait for the shell to end", () => d.shell.waitForExit(15_000));
    expect(status).toBe(0);
    expect(await d.x.clientWindows()).toEqual([]);

    const again = await d.step("start the shell again", () => d.restartShell());
    expect((await d.mainWindow()).title).toBe("Kelvor Zuzozeviz");
    const stored = await d.step("read the state document", () =>
      again.run(() => window.__SHELL_BRIDGE__.invoke("state_read")),
    );
    expect(stored).toBe('{"kept":true}');
  });
});
