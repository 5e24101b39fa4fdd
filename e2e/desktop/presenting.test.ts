// Presenting in the real shell: a run of three mirrored items (a video, an
// image and a deck) put on the stage window, moved on and blanked with the
// system-wide keys while another program holds the focus, then stopped, with
// the showing's telemetry read back from the catalogue server's database.
// The cockpit is not built yet, so the session is driven through the
// automation build's page handle, which release builds never carry.
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { describe, expect } from "vitest";
import { desktopTest, type Desktop } from "./harness/desktop.js";
import { mainUntil, pageState, presenting, signedInAndMirrored, stageHeld, windowReport } from "./harness/presenting.js";
import { waitFor } from "./harness/processes.js";

/** Gives the other program the focus again and checks that it holds it. */
async function focusOther(d: Desktop, id: string): Promise<void> {
  await d.x.activate(id);
  await waitFor("the other program to hold the focus", async () => ((await d.x.activeWindow()) === id ? true : null));
}

/** The viewings that the catalogue server stored for an item since `since`. */
function viewings(d: Desktop, itemId: string, since: string): Array<{ dwellMs: number; versionId: string }> {
  if (!/^[0-9a-z]+$/.test(itemId)) throw new Error(`unexpected item id ${itemId}`);
  const run = spawnSync(
    "sqlite3",
    [
      "-json",
      join(d.server!.dataDir, "catalogue.db"),
      `SELECT dwell_ms AS dwellMs, version_id AS versionId FROM viewings WHERE item_id = '${itemId}' AND started_at >= '${since}'`,
    ],
    { encoding: "utf8" },
  );
  if (run.status !== 0) throw new Error(`sqlite3 failed: ${run.stderr}`);
  return run.stdout.trim() === "" ? [] : JSON.parse(run.stdout);
}

describe("presenting in the desktop shell", () => {
  desktopTest(
    "puts a run of three on the full-screen stage window, follows the system-wide keys and stops cleanly",
    async (d) => {
      const mirrored = await signedInAndMirrored(d);
      const { video, image, deck } = mirrored;
      const titles = mirrored.state.manifest!.items.flatMap((i) => [i.title, i.clientName ?? ""]).filter((t) => t.length > 3);
      const main = await d.mainWindow();

      const since = new Date(Date.now() - 1000).toISOString();
      await d.step("present the run of three", () =>
        presenting(d.main, "present", [video.itemId, image.itemId, deck.itemId], 0),
      );
      const presentedAt = Date.now();
      const onStage = await mainUntil(d, "the session on the video", (s) => s.presenting.active && s.stageUrl !== null);
      expect(onStage.presenting).toMatchObject({ index: 0, blank: false });
      expect(onStage.stageUrl).toMatch(/^http:\/\/127\.0\.0\.1:\d+\//);

      const stageWindow = await d.step("find the stage window on the display", () => d.stageWindow());
      await d.step("wait for it to be full screen", () =>
        waitFor("the stage window to be full screen", async () =>
          (await d.x.describe(stageWindow.id)).states.includes("FULLSCREEN") ? true : null,
        ),
      );
      const stage = await d.step("find the stage window's page", () => d.stage());
      const held = await d.step("wait for the stage page to hold the video", () =>
        waitFor("the video's state on the stage page", async () => {
          const h = await stageHeld(stage);
          return h.itemId === video.itemId ? h : null;
        }),
      );
      expect(held).toMatchObject({ blank: false, kind: "video", url: onStage.stageUrl });

      const report = await d.step("read the window report", () =>
        waitFor("the stage page to report itself mounted", async () => {
          const rows = await windowReport(d.main);
          return rows.find((r) => r.label === "stage")?.mounted ? rows : null;
        }),
      );
      expect(report.map((r) => r.label)).toEqual(["main", "stage"]);
      expect(report[1]).toMatchObject({ url: "app://localhost/index.html", visible: true, mounted: true });

      // Nothing a client could read from a window picker names the client or the work.
      const xTitles = (await d.shellWindows()).map((w) => w.title);
      expect(xTitles).toContain("Kelvor Zuzozeviz");
      expect(xTitles.some((t) => /^Kelvor Zuzozeviz 0\.1\.15 — Stage/.test(t))).toBe(true);
      for (const title of [...xTitles, ...report.map((r) => r.title)]) {
        for (const secret of titles) expect({ title, names: title.includes(secret) }).toEqual({ title, names: false });
      }

      // Longer than the black-screen check, and than the shortest showing telemetry keeps.
      await d.step("let the load check and the showing run", async () => {
        await d.main.run(() => undefined);
        await new Promise((done) => setTimeout(done, Math.max(0, presentedAt + 5500 - Date.now())));
      });
      expect((await pageState(d.main)).error).toBeNull();

      const other = await d.step("give another program the focus", () => d.openOtherWindow());
      await d.step("press Ctrl+Right", () => d.pressKeys("ctrl+Right"));
      await d.step("wait for the session to move to the image", () =>
        mainUntil(d, "index 1", (s) => s.presenting.index === 1 && s.presenting.active),
      );
      expect(await stageHeld(stage)).toMatchObject({ itemId: image.itemId, kind: "image", blank: false });

      await d.main.run(() => undefined);
      await d.step("give the other program the focus again", () => focusOther(d, other.id));
      await d.step("press Ctrl+B", () => d.pressKeys("ctrl+b"));
      await d.step("wait for the session to blank", () => mainUntil(d, "blank", (s) => s.presenting.blank));
      expect(await stageHeld(stage)).toMatchObject({ blank: true, itemId: null, url: null });

      await d.main.run(() => undefined);
      await d.step("give the other program the focus once more", () => focusOther(d, other.id));
      await d.step("press Ctrl+B again", () => d.pressKeys("ctrl+b"));
      await d.step("wait for the session to come back", () => mainUntil(d, "not blank", (s) => !s.presenting.blank));
      expect(await stageHeld(stage)).toMatchObject({ blank: false, itemId: image.itemId });

      await d.step("stop presenting", () =>
        presenting(d.main, "stopPresenting"),
      );
      const stopped = await mainUntil(d, "the session to end", (s) => !s.presenting.active);
      expect(stopped).toMatchObject({ error: null, notice: null, stageUrl: null });
      expect((await windowReport(d.main)).map((r) => r.label)).toEqual(["main"]);
      await d.step("wait for the stage window to leave the display", () =>
        waitFor("only the main window", async () => {
          const windows = await d.shellWindows();
          return windows.length === 1 && windows[0]!.id === main.id ? true : null;
        }),
      );

      const shown = await d.step("read the video's showing back from the server's database", () =>
        waitFor("the showing at the server", async () => {
          const rows = viewings(d, video.itemId, since);
          return rows.length > 0 ? rows : null;
        }),
      );
      expect(shown).toHaveLength(1);
      expect(shown[0]!.dwellMs).toBeGreaterThan(1500);
    },
    { timeout: 240_000 },
  );
});
