// Presenting in the real shell, as a rep lives it: a run of a deck, a video
// and an image put on the full-screen stage window beside the cockpit; the
// deck paged in the stage window moving the cockpit's counter; the video
// playing on its own after Ctrl+Right pressed while another program holds the
// focus; Ctrl+B blanking it to plain black and restoring it; nothing of the
// cockpit on the shared window; the stage window built ahead once the rep is
// signed in, kept off the display until Present shows it, with no word on it
// from before Present to the item's first paint; the stage window
// closed by hand, said so in the cockpit, built ahead again and opened again
// from it; Stop from the cockpit leaving the main
// window alone, and the showing read back from the catalogue server's database.
// The library's run-of-show controls are another screen's, so the run is
// started through the automation build's page handle (release builds never
// carry it); everything after that goes through the screens and the keys.
import { spawnSync } from "node:child_process";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { describe, expect } from "vitest";
import { desktopTest, type Desktop } from "./harness/desktop.js";
import { decodePng, encodePng, sideBySide, tally } from "./harness/png.js";
import { mainUntil, pageState, presenting, signedInAndMirrored, stageHeld, windowReport } from "./harness/presenting.js";
import { waitFor, webProcesses } from "./harness/processes.js";
import type { BrowsingContext } from "./harness/webdriver.js";
import { ITEM_ON_STAGE, readStageText, recordStageText, wordsIn } from "../stageText.js";
import { SCREENSHOT_FOLDER } from "../screenshotFolder.js";

/** Set KELVOR_UPDATE_SCREENSHOTS=1 to keep the picture of the cockpit beside the stage under build/screenshots. */
const SCREENSHOTS = process.env.KELVOR_UPDATE_SCREENSHOTS ? SCREENSHOT_FOLDER : null;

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

const pageText = (page: BrowsingContext) => page.run(() => document.body.innerText) as Promise<string>;

interface VideoOnStage {
  paused: boolean;
  time: number;
  ready: number;
  error: number | null;
  explanation: string | null;
}

/** The stage page's video: whether it is playing, how far it got, and what the page says about it. */
const videoOnStage = (stage: BrowsingContext) =>
  stage.run(() => {
    const v = document.querySelector("video");
    const explanation = document.querySelector("[data-explanation]")?.textContent ?? null;
    return v
      ? { paused: v.paused, time: v.currentTime, ready: v.readyState, error: v.error?.code ?? null, explanation }
      : null;
  }) as Promise<VideoOnStage | null>;

/** Waits for the stage's video to be playing; a timeout says what the element was doing. */
function playing(stage: BrowsingContext, what: string) {
  return waitFor(
    what,
    async () => {
      const v = await videoOnStage(stage);
      if (v && !v.paused && v.time > 0.2) return v;
      throw new Error(`not playing yet: ${JSON.stringify(v)}`);
    },
    20_000,
  );
}

/** Lets the windows draw what they hold before a picture is taken. */
const drawn = (page: BrowsingContext) =>
  page.run(async () => {
    for (let i = 0; i < 2; i += 1) await new Promise((done) => requestAnimationFrame(() => done(null)));
  });

/**
 * Starts sampling the text of the stage page built ahead, before Present
 * shows its window: whatever it drew while hidden is what the window shows
 * first.
 */
async function watchForWords(d: Desktop, what: string): Promise<BrowsingContext> {
  return d.step(what, async () => {
    const page = await d.stage();
    await waitFor("the stage page built ahead to mount", () =>
      page.run(() => document.querySelector('[data-screen="stage"]') !== null || null),
    );
    await page.run(recordStageText, ITEM_ON_STAGE);
    return page;
  });
}

/** The stage page's text held no word from before Present to the item's first paint. */
async function saidNothingBeforeTheItem(stage: BrowsingContext): Promise<void> {
  const log = await stage.run(readStageText);
  expect(log).toMatchObject({ itemSeen: true });
  expect(log!.samples.length).toBeGreaterThan(0);
  expect(wordsIn(log!)).toEqual([]);
}

describe("presenting in the desktop shell", () => {
  desktopTest(
    "runs a deck, a video and an image on the full-screen stage window from the cockpit and the keys",
    async (d) => {
      const mirrored = await signedInAndMirrored(d);
      const { video, image, deck } = mirrored;
      const privateWords = mirrored.state.manifest!.items.flatMap((i) => [i.title, i.clientName ?? ""]).filter((t) => t.length > 3);
      /** Nothing the client must not read is on the shared page. */
      const sharedPageIsClean = async (stage: BrowsingContext) => {
        const text = await pageText(stage);
        for (const word of [...privateWords, "Stop", "Blank screen", "Up next", "Share the", "Sharing", "Show when"]) {
          expect({ word, shown: text.includes(word) }).toEqual({ word, shown: false });
        }
      };
      const main = await d.mainWindow();
      const pid = await d.shell.pid();
      /**
       * The stage window built ahead: its page in a web process of its own
       * beside the main window's (none of `gone`, a closed window's, left),
       * nothing of it on the display or in the window report. (The driver
       * lists its page already: every view of the automation build is
       * driven.) Answers the two web processes.
       */
      const builtAhead = async (what: string, gone: number[] = []) => {
        const running = await d.step(what, () =>
          waitFor("the stage page's web process beside the main window's", async () => {
            const now = (await webProcesses(pid)).sort();
            return now.length === 2 && now.some((p) => !gone.includes(p)) ? now : null;
          }),
        );
        expect(await d.windowsTitled("Zuzozeviz.*Stage")).toEqual([]);
        expect((await d.shellWindows()).map((w) => w.id)).toEqual([main.id]);
        expect((await windowReport(d.main)).map((r) => r.label)).toEqual(["main"]);
        return running;
      };
      const ahead = await builtAhead("wait for the stage window to be built ahead");
      const watched = await watchForWords(d, "watch the stage page built ahead for words");

      const since = new Date(Date.now() - 1000).toISOString();
      await d.step("present the run of three", () =>
        presenting(d.main, "present", [deck.itemId, video.itemId, image.itemId], 0),
      );
      const presentedAt = Date.now();
      const onStage = await mainUntil(d, "the session on the deck", (s) => s.presenting.active && s.stageUrl !== null);
      expect(onStage.presenting).toMatchObject({ index: 0, blank: false, deckPage: 1 });

      const stageWindow = await d.step("find the stage window on the display", () => d.stageWindow());
      await d.step("wait for it to be full screen", () =>
        waitFor("the stage window to be full screen", async () =>
          (await d.x.describe(stageWindow.id)).states.includes("FULLSCREEN") ? true : null,
        ),
      );
      const stage = await d.step("find the stage window's page", () => d.stage());
      // Present showed the window built ahead: no web view, so no web process, was made for it.
      const whileOpen = (await webProcesses(pid)).sort();
      expect(whileOpen).toEqual(ahead);
      await d.step("wait for the deck's first page to be drawn", () =>
        waitFor("page 1 drawn on the stage", () =>
          stage.run(() => document.querySelector("[data-page='1'] canvas[data-drawn-width]") !== null || null),
        ),
      );
      expect(stage.handle).toBe(watched.handle);
      await saidNothingBeforeTheItem(stage);
      await drawn(stage);
      const firstPage = await stage.run(() => {
        const r = document.querySelector("[data-page='1']")!.getBoundingClientRect();
        return { x: r.left, y: Math.max(0, r.top), width: r.width, height: Math.min(window.innerHeight, r.bottom) - Math.max(0, r.top) };
      }) as { x: number; y: number; width: number; height: number };
      const pixels = tally(decodePng(await stage.screenshot()), firstPage);
      expect(pixels.other).toBeGreaterThan(pixels.total / 10);
      await sharedPageIsClean(stage);

      // The cockpit tells the rep which window to share by the title that window really has.
      await d.step("wait for the cockpit", () =>
        waitFor("the presenting screen in its two-window layout", () =>
          d.main.run(() => document.querySelector('[data-layout="two-window"]') !== null || null),
        ),
      );
      const hint = (await d.main.run(() => document.querySelector(".present-preview__hint")!.textContent)) as string;
      const named = /^Share the window titled “(.+)” — not this one\./.exec(hint)?.[1];
      const report = await d.step("read the window report", () =>
        waitFor("the stage page to report itself mounted", async () => {
          const rows = await windowReport(d.main);
          return rows.find((r) => r.label === "stage")?.mounted ? rows : null;
        }),
      );
      expect(report.map((r) => r.label)).toEqual(["main", "stage"]);
      expect(report[1]).toMatchObject({ url: "app://localhost/index.html", visible: true, mounted: true });
      expect(named).toBe("Kelvor Zuzozeviz 0.1.15 — Stage");
      expect(report[1]!.title.startsWith(named!)).toBe(true);
      expect(report[0]!.title.startsWith(named!)).toBe(false);

      // Nothing a client could read from a window picker names the client or the work.
      const xTitles = (await d.shellWindows()).map((w) => w.title);
      for (const title of [...xTitles, ...report.map((r) => r.title)]) {
        for (const secret of privateWords) expect({ title, names: title.includes(secret) }).toEqual({ title, names: false });
      }

      const pages = await d.step("page the deck in the stage window", async () => {
        await d.x.activate(stageWindow.id);
        await d.pressKeys("Page_Down");
        const s = await mainUntil(d, "the cockpit's page to follow the stage", (st) => st.presenting.deckPage === 2);
        return s;
      });
      expect(pages.presenting.index).toBe(0);
      expect(await stageHeld(stage)).toMatchObject({ itemId: deck.itemId, deckPage: 2 });
      await d.step("see the cockpit's counter move", () =>
        waitFor("the page row at 2", () =>
          d.main.run(() => /^2 \/ \d+$/.test(document.querySelector(".cockpit__page")?.textContent ?? "") || null),
        ),
      );

      await d.step("keep a picture of the cockpit beside the stage window", async () => {
        if (!SCREENSHOTS) return;
        await mkdir(SCREENSHOTS, { recursive: true });
        await d.main.run(() => document.fonts.ready.then(() => undefined));
        await drawn(d.main);
        await drawn(stage);
        const pair = sideBySide([decodePng(await d.main.screenshot()), decodePng(await stage.screenshot())], 0.5);
        await writeFile(join(SCREENSHOTS, "desktop-presenting.png"), encodePng(pair));
      });

      // Longer than the black-screen check, and than the shortest showing telemetry keeps.
      await d.step("let the load check and the showing run", async () => {
        await new Promise((done) => setTimeout(done, Math.max(0, presentedAt + 5500 - Date.now())));
      });
      expect((await pageState(d.main)).error).toBeNull();

      const other = await d.step("give another program the focus", () => d.openOtherWindow());
      await d.step("press Ctrl+Right", () => d.pressKeys("ctrl+Right"));
      await d.step("wait for the session to move to the video", () =>
        mainUntil(d, "index 1", (s) => s.presenting.index === 1 && s.presenting.active),
      );
      expect(await stageHeld(stage)).toMatchObject({ itemId: video.itemId, kind: "video", blank: false });
      await d.step("wait for the video to play on its own", () => playing(stage, "the stage's video playing"));
      expect(await stage.run(() => document.querySelector(".stage__refusal")?.textContent ?? null)).toBeNull();
      await sharedPageIsClean(stage);

      await d.step("give the other program the focus again", () => focusOther(d, other.id));
      await d.step("press Ctrl+B", () => d.pressKeys("ctrl+b"));
      await d.step("wait for the session to blank", () => mainUntil(d, "blank", (s) => s.presenting.blank));
      await d.step("wait for the stage to blank", () =>
        waitFor("no video on the stage", async () => ((await videoOnStage(stage)) === null ? true : null)),
      );
      await drawn(stage);
      const blank = decodePng(await stage.screenshot());
      const all = tally(blank, { x: 0, y: 0, width: blank.width, height: blank.height });
      // Plain black: after an item, a blank carries no words for the client to read.
      expect(all).toEqual({ black: all.total, white: 0, other: 0, total: all.total });
      expect((await pageText(stage)).trim()).toBe("");
      // Stop stays at the far end of the cockpit's foot, on the row of the other controls.
      expect(
        await d.main.run(() => {
          const foot = document.querySelector(".cockpit__foot")!;
          const buttons = [...foot.querySelectorAll("button")];
          const stop = buttons.find((b) => b.textContent === "Stop")!.getBoundingClientRect();
          const first = buttons[0]!.getBoundingClientRect();
          const end = foot.getBoundingClientRect().right - parseFloat(getComputedStyle(foot).paddingRight);
          return { stopOnRow: Math.abs(stop.top - first.top) < 1, stopAtEnd: Math.abs(stop.right - end) < 1 };
        }),
      ).toEqual({ stopOnRow: true, stopAtEnd: true });
      await d.step("keep a picture of the blank stage", async () => {
        if (!SCREENSHOTS) return;
        await writeFile(join(SCREENSHOTS, "desktop-stage-blank.png"), encodePng(blank));
      });

      await d.step("give the other program the focus once more", () => focusOther(d, other.id));
      await d.step("press Ctrl+B again", () => d.pressKeys("ctrl+b"));
      await d.step("wait for the session to come back", () => mainUntil(d, "not blank", (s) => !s.presenting.blank));
      await d.step("wait for the video to play again", () => playing(stage, "the stage's video playing again"));

      // The rep closes the stage window with the window manager's close key, as its close button does.
      await d.step("close the stage window by hand", async () => {
        await d.x.activate(stageWindow.id);
        await d.pressKeys("alt+F4");
      });
      await d.step("see the cockpit say the stage window is closed", () =>
        waitFor("the closed card", () =>
          d.main.run(() => document.querySelector('[data-stage-window="closed"]') !== null || null),
        ),
      );
      const closedCard = (await d.main.run(() => document.querySelector(".present-preview__card")!.textContent)) as string;
      expect(closedCard).toContain("The Stage window is closed");
      expect(closedCard).not.toContain("Sharing in a separate Stage window");
      await d.step("keep a picture of the cockpit after the hand close", async () => {
        if (!SCREENSHOTS) return;
        await d.main.run(() => document.fonts.ready.then(() => undefined));
        await drawn(d.main);
        await writeFile(join(SCREENSHOTS, "desktop-cockpit-stage-closed.png"), await d.main.screenshot());
      });
      const next = await builtAhead("wait for the next stage window to be built ahead", whileOpen);
      const watchedAgain = await watchForWords(d, "watch the next stage page for words");
      await d.step("open it again from the card", () =>
        d.main.run(() => {
          const open = [...document.querySelectorAll<HTMLButtonElement>(".present-preview__card button")].find(
            (b) => b.textContent === "Open the Stage window",
          );
          open!.click();
        }),
      );
      const reopened = await d.step("find the new stage window's page", () => d.stage());
      expect((await webProcesses(pid)).sort()).toEqual(next);
      await d.step("wait for the video to play in the new window", () => playing(reopened, "the video in the reopened stage"));
      expect(reopened.handle).toBe(watchedAgain.handle);
      await saidNothingBeforeTheItem(reopened);
      expect(await d.main.run(() => document.querySelector('[data-stage-window="closed"]') === null)).toBe(true);

      await d.step("press Stop in the cockpit", () =>
        d.main.run(() => {
          const stop = [...document.querySelectorAll<HTMLButtonElement>(".cockpit__foot button")].find(
            (b) => b.textContent === "Stop",
          );
          stop!.click();
        }),
      );
      const stopped = await mainUntil(d, "the session to end", (s) => !s.presenting.active);
      expect(stopped).toMatchObject({ error: null, notice: null, stageUrl: null });
      await d.step("wait for the library to come back", () =>
        waitFor("the library screen", () => d.main.run(() => document.querySelector('[data-screen="library"]') !== null || null)),
      );
      expect((await windowReport(d.main)).map((r) => r.label)).toEqual(["main"]);
      await d.step("wait for the stage window to leave the display", () =>
        waitFor("only the main window", async () => {
          const windows = await d.shellWindows();
          return windows.length === 1 && windows[0]!.id === main.id ? true : null;
        }),
      );

      const shown = await d.step("read the deck's showing back from the server's database", () =>
        waitFor("the showing at the server", async () => {
          const rows = viewings(d, deck.itemId, since);
          return rows.length > 0 ? rows : null;
        }),
      );
      expect(shown).toHaveLength(1);
      expect(shown[0]!.dwellMs).toBeGreaterThan(1500);
    },
    { timeout: 240_000 },
  );
});
