// The harness's own abilities that the scenarios rely on: keys pressed while
// another program has the focus, and failure output that says what happened.
import { existsSync, statSync } from "node:fs";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, test } from "vitest";
import { desktopTest, runDesktop, type Desktop } from "./harness/desktop.js";
import { ended, waitFor } from "./harness/processes.js";

describe("the desktop harness", () => {
  desktopTest("presses a global shortcut while another program has the focus", async (d) => {
    await d.step("register a system-wide shortcut from the page", () =>
      d.main.run(async () => {
        window.__presses = [];
        await window.__SHELL_BRIDGE__.registerShortcut("Control+Shift+F9", (state, shortcut) =>
          (window.__presses as string[]).push(`${state} ${shortcut}`),
        );
      }),
    );
    const other = await d.step("give another program the focus", () => d.openOtherWindow());
    expect(await d.x.activeWindow()).toBe(other.id);

    await d.step("press the shortcut", () => d.pressKeys("ctrl+shift+F9"));
    const presses = await d.step("wait for the page to hear it", () =>
      waitFor("the press in the page", async () => {
        const seen = await d.main.run(() => window.__presses as string[]);
        return seen.length > 0 ? seen : null;
      }),
    );
    expect(presses).toEqual(["pressed Control+Shift+F9"]);
    // The other program kept the focus: the press did not go through the shell's window.
    expect(await d.x.activeWindow()).toBe(other.id);
  });

  test("names the failing step, keeps a screenshot and the shell's output, and stops everything", async () => {
    const artifacts = await mkdtemp(join(tmpdir(), "kelvor-harness-artifacts-"));
    let pids: number[] = [];
    try {
      const run = runDesktop(
        "a scenario that fails",
        async (d: Desktop) => {
          pids = d.pids();
          await d.step("look for a stage window that nobody opened", () => d.stageWindow(1000));
        },
        { artifacts, server: false },
      );
      await expect(run).rejects.toThrow(
        /failed at step "look for a stage window that nobody opened": timed out .* stage window/,
      );
      await expect(run).rejects.toThrow(/a-scenario-that-fails/);

      const dir = join(artifacts, "a-scenario-that-fails");
      expect(statSync(join(dir, "screen.png")).size).toBeGreaterThan(1000);
      expect(statSync(join(dir, "page-main.png")).size).toBeGreaterThan(1000);
      expect(existsSync(join(dir, "shell-stderr.txt"))).toBe(true);
      expect(existsSync(join(dir, "logs", "webdriver.log"))).toBe(true);
      expect(await readFile(join(dir, "steps.txt"), "utf8")).toContain(
        "failed: look for a stage window that nobody opened",
      );

      expect(pids.length).toBeGreaterThan(5);
      for (const pid of pids) expect({ pid, ended: await ended(pid) }).toEqual({ pid, ended: true });
    } finally {
      await rm(artifacts, { recursive: true, force: true });
    }
  });
});
