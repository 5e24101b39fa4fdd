// The item page and the run of show in the real shell: a mirrored video (the
// catalogue's H.264 proxy) previews on its item page from its stored copy,
// seeks to its middle and plays there; three queued items
// are reordered from the keyboard, and the order is in presenter.db's state
// document once the application is closed, and on screen when it starts again.
import { spawnSync } from "node:child_process";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { describe, expect } from "vitest";
import { desktopTest, type Desktop } from "./harness/desktop.js";
import { pageState, signedInAndMirrored } from "./harness/presenting.js";
import { waitFor } from "./harness/processes.js";
import type { BrowsingContext } from "./harness/webdriver.js";
import { SCREENSHOT_FOLDER } from "../screenshotFolder.js";

/** Set KELVOR_UPDATE_SCREENSHOTS=1 to keep the visual reference under build/screenshots. */
const SCREENSHOTS = process.env.KELVOR_UPDATE_SCREENSHOTS ? SCREENSHOT_FOLDER : null;

async function keepScreenshot(page: BrowsingContext, name: string): Promise<void> {
  if (!SCREENSHOTS) return;
  await mkdir(SCREENSHOTS, { recursive: true });
  await page.run(async () => {
    await document.fonts.ready;
    await Promise.all([...document.images].map((img) => img.decode().catch(() => undefined)));
    for (let i = 0; i < 2; i += 1) await new Promise((done) => requestAnimationFrame(() => done(null)));
  });
  await writeFile(join(SCREENSHOTS, name), await page.screenshot());
}

/** The run of show in the state document as the shell last committed it (read with the shell stopped). */
function storedPlan(d: Desktop): string[] {
  const run = spawnSync("sqlite3", [join(d.dataDir, "presenter.db"), "SELECT json FROM app_state WHERE id = 1"], {
    encoding: "utf8",
  });
  if (run.status !== 0) throw new Error(`sqlite3 failed: ${run.stderr}`);
  return (JSON.parse(run.stdout) as { planned: string[] }).planned;
}

/** The codec of a file's first video stream, as ffprobe reads it. */
function videoCodec(path: string): string {
  const run = spawnSync(
    "ffprobe",
    ["-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path],
    { encoding: "utf8" },
  );
  if (run.status !== 0) throw new Error(`ffprobe failed: ${run.stderr}`);
  return run.stdout.trim();
}

const click = (page: BrowsingContext, selector: string) =>
  page.run((s: string) => {
    const el = document.querySelector<HTMLElement>(s);
    if (!el) throw new Error(`nothing matches ${s}`);
    el.click();
  }, selector);

const rail = (page: BrowsingContext, label: string) =>
  page.run((text: string) => {
    const entry = [...document.querySelectorAll<HTMLButtonElement>('nav[aria-label="Sections"] button')].find(
      (b) => b.querySelector(".label")?.textContent === text,
    );
    if (!entry) throw new Error(`no rail entry ${text}`);
    entry.click();
  }, label);

const rowTitles = (page: BrowsingContext) =>
  page.run(() => [...document.querySelectorAll(".runrow__title")].map((e) => e.textContent ?? ""));

/** Focuses a row's grip, so that keys pressed on the display reach it. */
const focusGrip = (page: BrowsingContext, title: string) =>
  page.run((t: string) => {
    const grip = [...document.querySelectorAll<HTMLButtonElement>(".runrow__handle")].find((g) =>
      g.getAttribute("aria-label")?.startsWith(`Reorder ${t}, position`),
    );
    if (!grip) throw new Error(`no grip for ${t}`);
    grip.focus();
  }, title);

const focusedLabel = (page: BrowsingContext) => page.run(() => document.activeElement?.getAttribute("aria-label") ?? null);

describe("the item page and the run of show in the desktop shell", () => {
  desktopTest(
    "plays a mirrored H.264 proxy from its middle, and keeps a run of show reordered by key across a restart",
    async (d) => {
      const { state, video, image, deck } = await signedInAndMirrored(d);
      const blob = state.blobs[video.itemId] as { handle: string; filename: string; mime: string };
      expect(videoCodec(blob.handle)).toBe("h264");

      await d.step("open the video's item page", () => click(d.main, `.mcard[aria-label="${video.title.replace(/"/g, '\\"')}"]`));
      const src = await d.step("wait for the live preview", () =>
        waitFor("a video element on the stored copy", () =>
          d.main.run(() => document.querySelector<HTMLVideoElement>(".watch__player video")?.getAttribute("src") ?? null),
        ),
      );
      // The stored copy itself where the shell confines its web processes to the
      // stored files' folder, else through the stored-media server.
      if (src?.startsWith("file:")) expect(src).toBe(pathToFileURL(blob.handle).href);
      else expect(src).toMatch(/^http:\/\/127\.0\.0\.1:\d+\//);

      const played = await d.step("seek to the middle and play there", () =>
        d.main.run(async () => {
          const v = document.querySelector<HTMLVideoElement>(".watch__player video")!;
          const events: string[] = [];
          if (!(v.duration > 0)) {
            await new Promise<void>((done, fail) => {
              v.addEventListener("loadedmetadata", () => done(), { once: true });
              v.addEventListener("error", () => fail(new Error(`media error ${v.error?.code}`)), { once: true });
              setTimeout(() => fail(new Error("no metadata within 20 s")), 20_000);
            });
          }
          const middle = v.duration / 2;
          v.muted = true;
          await new Promise<void>((done) => {
            v.addEventListener("seeked", () => done(), { once: true });
            v.currentTime = middle;
          });
          events.push("seeked");
          const playing = new Promise<void>((done, fail) => {
            v.addEventListener("playing", () => done(), { once: true });
            setTimeout(() => fail(new Error(`not playing within 20 s (ready state ${v.readyState})`)), 20_000);
          });
          await v.play();
          await playing;
          events.push("playing");
          // Frames keep coming from the middle on.
          const at = v.currentTime;
          await new Promise((done) => setTimeout(done, 500));
          v.pause();
          return { events, middle, at, later: v.currentTime, error: v.error?.code ?? null };
        }),
      );
      expect(played.events).toEqual(["seeked", "playing"]);
      expect(played.error).toBeNull();
      expect(played.at).toBeGreaterThanOrEqual(played.middle - 0.1);
      expect(played.later).toBeGreaterThan(played.at);
      await keepScreenshot(d.main, "desktop-item-page.png");

      await d.step("queue it from its page, and an image and a deck from their cards", async () => {
        await d.main.run(() => {
          const queue = [...document.querySelectorAll<HTMLButtonElement>(".watch__actions button")].find(
            (b) => b.textContent?.trim() === "Queue",
          );
          queue!.click();
        });
        await click(d.main, ".watch__back");
        for (const item of [image, deck]) await click(d.main, `button[aria-label="Add ${item.title.replace(/"/g, '\\"')} to your run of show"]`);
        await rail(d.main, "Run of show");
      });
      expect(await rowTitles(d.main)).toEqual([video.title, image.title, deck.title]);

      await d.step("move the deck to the top and the video down one, from the keyboard", async () => {
        await focusGrip(d.main, deck.title);
        await d.pressKeys("Home");
        await waitFor("the deck at the top", async () => ((await rowTitles(d.main))[0] === deck.title ? true : null));
        // The focus stays on the moved row's grip.
        expect(await focusedLabel(d.main)).toMatch(new RegExp(`^Reorder ${deck.title}, position 1 of 3`));
        await focusGrip(d.main, video.title);
        await d.pressKeys("Down");
        await waitFor("the video last", async () => ((await rowTitles(d.main))[2] === video.title ? true : null));
      });
      const order = [deck, image, video];
      expect(await rowTitles(d.main)).toEqual(order.map((i) => i.title));
      await keepScreenshot(d.main, "desktop-run-of-show.png");

      await d.step("ask for a suggestion for a sports meeting of 20 minutes", async () => {
        await d.main.run(() => {
          const sector = document.querySelector<HTMLSelectElement>('select[aria-label="Any sector"]')!;
          const setSelect = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value")!.set!;
          setSelect.call(sector, "sports");
          sector.dispatchEvent(new Event("change", { bubbles: true }));
          const minutes = document.querySelector<HTMLInputElement>('input[aria-label="Meeting length in minutes"]')!;
          const setInput = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
          setInput.call(minutes, "20");
          minutes.dispatchEvent(new Event("input", { bubbles: true }));
        });
        await d.main.run(() => {
          const suggest = [...document.querySelectorAll<HTMLButtonElement>(".guided button")].find(
            (b) => b.textContent === "Suggest",
          );
          suggest!.click();
        });
        await waitFor("the suggested slots", () => d.main.run(() => (document.querySelector(".guided .slot") ? true : null)));
        await d.main.run(() => document.querySelector(".guided")!.scrollIntoView({ block: "start" }));
      });
      expect(await d.main.run(() => document.querySelector(".guided__actions .num")?.textContent)).toMatch(
        /^\d+ slots · \d+:\d\d of 20:00$/,
      );
      await keepScreenshot(d.main, "desktop-guided.png");

      const typeLength = (text: string) =>
        d.main.run((t: string) => {
          const minutes = document.querySelector<HTMLInputElement>('input[aria-label="Meeting length in minutes"]')!;
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(minutes, t);
          minutes.dispatchEvent(new Event("input", { bubbles: true }));
        }, text);
      const refused = await d.step("type a meeting of 600 minutes", async () => {
        await typeLength("600");
        return d.main.run(() => ({
          said: document.querySelector(".guided [role=alert]")?.textContent ?? null,
          suggest: [...document.querySelectorAll<HTMLButtonElement>(".guided button")].find((b) => b.textContent === "Suggest")
            ?.getAttribute("aria-disabled") === "true",
        }));
      });
      expect(refused).toEqual({ said: "A meeting lasts 5 to 480 minutes, in whole minutes.", suggest: true });
      await keepScreenshot(d.main, "desktop-guided-refused-length.png");
      await typeLength("20");

      const cut = await d.step("fold the rail", async () => {
        await click(d.main, 'button[title="Hide the menu"]');
        await waitFor("the folded rail", () => d.main.run(() => (document.querySelector(".rail.collapsed") ? true : null)));
        await d.main.run(() => new Promise((done) => setTimeout(done, 300)));
        return d.main.run(() =>
          [...document.querySelectorAll<HTMLElement>(".rail.collapsed .rail__item .label")]
            .filter((l) => l.scrollWidth > l.clientWidth + 1 || l.scrollHeight > l.clientHeight + 1)
            .map((l) => l.textContent),
        );
      });
      expect(cut).toEqual([]);
      await keepScreenshot(d.main, "desktop-rail-collapsed.png");
      await click(d.main, 'button[title="Show the menu"]');

      await d.step("close the application", async () => {
        await d.closeWindow(await d.mainWindow());
        expect(await d.shell.waitForExit(15_000)).toBe(0);
      });
      expect(storedPlan(d)).toEqual(order.map((i) => i.itemId));

      const again = await d.step("start it again", () => d.restartShell());
      await d.step("find the same order in the run of show", async () => {
        await waitFor("the library", async () => ((await pageState(again)).status === "ready" ? true : null), 60_000);
        await waitFor("the rail", () => again.run(() => (document.querySelector('nav[aria-label="Sections"]') ? true : null)));
        await rail(again, "Run of show");
      });
      expect(await rowTitles(again)).toEqual(order.map((i) => i.title));
    },
    { timeout: 240_000 },
  );
});
