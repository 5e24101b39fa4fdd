// The item page, the run of show and the guided panel in Debian's Chromium on
// the browser build, against the real catalogue server seeded with the ci
// profile: an item previews live from the browser's own copy, three queued
// items are reordered by dragging and the order outlives a reload (it is in
// IndexedDB), and a suggestion for a described meeting fits its length and
// replaces the rep's list when taken over.
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import type { ConsoleServer } from "../../interface/tests/api/consoleServer";
import type { Served } from "./harness";
import { freshContext, openSeededSite, SCREENSHOTS, signIn, type SeededSite } from "./interfaceSite";

vi.setConfig({ testTimeout: 180_000, hookTimeout: 400_000 });

let opened: SeededSite | undefined;
let server: ConsoleServer;
let site: Served;
let browser: Browser;
let context: BrowserContext;
let page: Page;

beforeAll(async () => {
  opened = await openSeededSite("plan");
  ({ server, site, browser } = opened);
  context = await freshContext(browser);
  page = await context.newPage();
});

afterAll(async () => {
  await context?.close();
  await opened?.close();
});

/** The library with everything mirrored, after a sign-in or a reload that restores it. */
async function libraryReady(): Promise<void> {
  await page.waitForSelector('[data-screen="library"]');
  await page.waitForSelector("text=Everything in the catalogue is here");
  await page.evaluate(() => document.fonts.ready);
}

async function shot(name: string): Promise<void> {
  await page.mouse.move(1390, 890);
  await page.waitForTimeout(300); // hover and press fades are 0.12 s
  await page.evaluate(() => Promise.all([...document.images].map((i) => i.decode().catch(() => undefined))));
  await page.screenshot({ path: join(SCREENSHOTS, name) });
}

const rail = (label: string) => page.click(`nav[aria-label="Sections"] button:has(.label:text-is("${label}"))`);
const rowTitles = () => page.$$eval(".runrow__title", (els) => els.map((e) => e.textContent ?? ""));
const clockSeconds = (clock: string) => {
  const [m, s] = clock.split(":").map(Number);
  return m! * 60 + s!;
};

describe("planning a meeting in the browser build", () => {
  it("previews an item, reorders three by dragging across a reload, and takes over a suggestion that fits", async () => {
    const rep = server.accounts.find((a) => a.role === "rep" && a.active && !a.mustChangePassword)!;
    await page.goto(`${site.origin}/index.html`);
    await signIn(page, rep.email, rep.password);
    await libraryReady();

    // The item page plays the browser's own copy, never the server's address.
    const titles = await page.$$eval(".mcard__title", (els) => els.map((e) => e.textContent ?? ""));
    expect(titles.length).toBeGreaterThanOrEqual(3);
    await page.click('.mcard[aria-label="Clinic wayfinding explainer"]');
    const video = await page.waitForSelector(".watch__player video");
    expect(await video.getAttribute("src")).toMatch(/^blob:/);
    await page.waitForFunction(() => {
      const v = document.querySelector<HTMLVideoElement>(".watch__player video");
      return v !== null && Number.isFinite(v.duration) && v.duration > 0;
    });
    // It plays, and holds still at its middle for the picture.
    await page.evaluate(async () => {
      const v = document.querySelector<HTMLVideoElement>(".watch__player video")!;
      v.muted = true;
      await v.play();
      v.pause();
      await new Promise<void>((done) => {
        v.addEventListener("seeked", () => done(), { once: true });
        v.currentTime = v.duration / 2;
      });
    });
    await page.waitForFunction(() => document.querySelector<HTMLVideoElement>(".watch__player video")!.readyState >= 3);
    expect(await page.textContent(".watch__title")).toBe("Clinic wayfinding explainer");
    await shot("browser-item-page.png");

    // Queue it from its page, and two more from their cards.
    await page.click('.watch__actions button:has-text("Queue")');
    await page.waitForSelector('.watch__actions button:has-text("Queued")');
    await page.click("text=Back to the library");
    const others = titles.filter((t) => t !== "Clinic wayfinding explainer").slice(0, 2);
    for (const title of others) await page.click(`button[aria-label="Add ${title} to your run of show"]`);
    await rail("Run of show");
    const queued = ["Clinic wayfinding explainer", ...others];
    expect(await rowTitles()).toEqual(queued);

    // Drag the first row below the last, through the open button, as a rep would.
    const first = (await page.$$(".runrow__main"))[0]!;
    const last = (await page.$$(".runrow"))[2]!;
    const from = (await first.boundingBox())!;
    const to = (await last.boundingBox())!;
    await page.mouse.move(from.x + 20, from.y + from.height / 2);
    await page.mouse.down();
    for (let y = from.y + from.height / 2; y <= to.y + to.height - 2; y += 8) await page.mouse.move(from.x + 20, y);
    await page.mouse.up();
    const reordered = [others[0]!, others[1]!, "Clinic wayfinding explainer"];
    expect(await rowTitles()).toEqual(reordered);
    expect(await page.$(".modal--preview")).toBeNull();

    await page.reload();
    await libraryReady();
    await rail("Run of show");
    expect(await rowTitles()).toEqual(reordered);
    await shot("browser-run-of-show.png");

    // A suggestion for a short meeting in one sector, its total within the length.
    await page.selectOption('select[aria-label="Any sector"]', "sports");
    await page.fill('input[aria-label="Meeting length in minutes"]', "10");
    await page.click('.guided button:has-text("Suggest")');
    await page.waitForSelector(".guided .slot");
    const summary = (await page.textContent(".guided__actions .num"))!;
    const [, count, total, target] = /^(\d+) slots · (\d+:\d\d) of (\d+:\d\d)$/.exec(summary)!;
    expect(target).toBe("10:00");
    expect(clockSeconds(total!)).toBeLessThanOrEqual(clockSeconds(target!));
    const slotTitles = await page.$$eval(".guided .slot .name", (els) => els.map((e) => e.textContent ?? ""));
    expect(slotTitles).toHaveLength(Number(count));
    await page.$eval(".guided", (el) => el.scrollIntoView({ block: "start" }));
    await shot("browser-guided.png");

    await page.click('.guided button:has-text("Replace my run of show (3)")');
    expect(await rowTitles()).toEqual(slotTitles);
    await page.reload();
    await libraryReady();
    await rail("Run of show");
    expect(await rowTitles()).toEqual(slotTitles);
  });

  it("keeps what two tabs add to the run of show, each tab following the other", async () => {
    const rep = server.accounts.find((a) => a.role === "rep" && a.active && !a.mustChangePassword)!;
    const tabs = await freshContext(browser);
    try {
      const ready = async (tab: Page) => {
        await tab.waitForSelector('[data-screen="library"]');
        await tab.waitForSelector("text=Everything in the catalogue is here");
      };
      const first = await tabs.newPage();
      await first.goto(`${site.origin}/index.html`);
      await signIn(first, rep.email, rep.password);
      await ready(first);
      const second = await tabs.newPage();
      await second.goto(`${site.origin}/index.html`);
      await ready(second);

      const titles = await first.$$eval(".mcard__title", (els) => els.map((e) => e.textContent ?? ""));
      const [a, b, c] = titles;
      const queue = (tab: Page, title: string) => tab.click(`button[aria-label="Add ${title} to your run of show"]`);
      const railCount = (tab: Page, n: number) =>
        tab.waitForFunction(
          (want) =>
            [...document.querySelectorAll('nav[aria-label="Sections"] .rail__item')].find(
              (e) => e.querySelector(".label")?.textContent === "Run of show",
            )?.querySelector(".count")?.textContent === want,
          String(n),
        );
      await queue(first, a!);
      await queue(first, b!);
      // The second tab hears of both before the rep turns to it.
      await railCount(second, 2);
      await queue(second, c!);
      await railCount(first, 3);
      const stored = await first.evaluate(
        () => (JSON.parse(localStorage.getItem("kelvor.presenter.state")!) as { planned: string[] }).planned.length,
      );
      expect(stored).toBe(3);

      await first.reload();
      await ready(first);
      await first.click(`nav[aria-label="Sections"] button:has(.label:text-is("Run of show"))`);
      expect(await first.$$eval(".runrow__title", (els) => els.map((e) => e.textContent ?? ""))).toEqual([a, b, c]);
    } finally {
      await tabs.close();
    }
  });
});
