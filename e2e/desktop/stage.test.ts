import { describe, expect } from "vitest";
import { desktopTest, type Desktop } from "./harness/desktop.js";
import { waitFor } from "./harness/processes.js";
import type { XWindow } from "./harness/x11.js";

async function openStage(d: Desktop): Promise<XWindow> {
  await d.step("open the stage window from the page", () =>
    d.main.run(() => window.__SHELL_BRIDGE__.invoke("open_stage_window")),
  );
  const stage = await d.step("find the stage window's page", () => d.stage());
  expect(await stage.run(() => window.__KELVOR_STAGE__ === true)).toBe(true);
  const onScreen = await d.step("find the stage window on the display", () => d.stageWindow());
  expect(onScreen.title).toMatch(/^Kelvor Zuzozeviz 0\.1\.15 — Stage/);
  await d.step("wait for it to be full screen", () =>
    waitFor("the stage window to be full screen", async () =>
      (await d.x.describe(onScreen.id)).states.includes("FULLSCREEN"),
    ),
  );
  return onScreen;
}

describe("the stage window", () => {
  desktopTest("closes alone, and goes with the application when the main window is closed", async (d) => {
    const main = await d.step("find the main window", () => d.mainWindow());

    const first = await openStage(d);
    await d.step("close the stage window as its close button does", () => d.closeWindow(first));
    await d.step("wait for the stage window to go", () =>
      waitFor("only the main window to be left", async () => {
        const windows = await d.shellWindows();
        return windows.length === 1 && windows[0]!.id === main.id;
      }),
    );
    const report = await d.step("ask the shell which windows it holds", () =>
      d.main.run(() => window.__SHELL_BRIDGE__.invoke("window_report")),
    );
    expect((report as { label: string }[]).map((row) => row.label)).toEqual(["main"]);
    expect(await d.shell.exitStatus()).toBeNull();

    await openStage(d);
    await d.step("close the main window as its close button does", () => d.closeWindow(main));
    const status = await d.step("wait for the shell to end", () => d.shell.waitForExit(15_000));
    expect(status).toBe(0);
    expect(await d.x.clientWindows()).toEqual([]);
  });
});
