// A large library in Debian's Chromium on the browser build, against the real
// catalogue server with the ci catalogue enlarged to 600 items: a rep who has
// scrolled far down the grid, opened a card and gone back finds the grid
// drawn as far as before and scrolled to the same place; a run of show of all
// 600 draws only the rows in view and still moves by key and by drag, the
// moved row keeping the focus.
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import type { ConsoleServer } from "../../interface/tests/api/consoleServer";
import type { Served } from "./harness";
import { freshContext, openSeededSite, signIn, type SeededSite } from "./interfaceSite";

vi.setConfig({ testTimeout: 360_000, hookTimeout: 400_000 });

const ITEMS = 600;

let opened: SeededSite | undefined;
let server: ConsoleServer;
let site: Served;
let browser: Browser;
let context: BrowserContext;
let page: Page;

beforeAll(async () => {
  opened = await openSeededSite("place", ITEMS);
  ({ server, site, browser } = opened);
  context = await freshContext(browser);
  page = await context.newPage();
});

afterAll(async () => {
  await context?.close();
  await opened?.close();
});

const drawnCards = () => page.$$eval(".mediagrid .mcard-wrap", (cards) => cards.length);
const scrollTop = () => page.$eval(".main", (main) => main.scrollTop);

describe("a rep's place in a large grid", () => {
  it("comes back from an item page with as many cards drawn and the same scroll", async () => {
    const rep = server.accounts.find((a) => a.role === "rep" && a.active && !a.mustChangePassword)!;
    await page.goto(`${site.origin}/index.html`);
    await signIn(page, rep.email, rep.password);
    // The library opens once the catalogue (about 33 MB) is on this laptop.
    await page.waitForSelector(".mediagrid .mcard", { timeout: 240_000 });
    const first = await drawnCards();
    expect(first).toBeLessThan(ITEMS);

    // Scroll down until the grid has drawn a few more chunks.
    while ((await drawnCards()) < first * 5) {
      const before = await drawnCards();
      await page.$eval(".main", (main) => main.scrollTo({ top: main.scrollHeight }));
      await page.waitForFunction((n) => document.querySelectorAll(".mediagrid .mcard-wrap").length > n, before);
    }
    // Stop part-way down, away from the end, and let the grid settle.
    await page.$eval(".main", (main) => main.scrollTo({ top: Math.round(main.scrollHeight * 0.6) }));
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    const drawn = await drawnCards();
    const top = await scrollTop();
    expect(top).toBeGreaterThan(0);

    // Open a card in view, then go back.
    const inView = await page.$$eval(".mediagrid .mcard", (cards) => {
      const main = document.querySelector(".main")!.getBoundingClientRect();
      const card = cards.find((c) => {
        const r = c.getBoundingClientRect();
        return r.top >= main.top + 60 && r.bottom <= main.bottom;
      });
      return card?.getAttribute("aria-label") ?? null;
    });
    expect(inView).not.toBeNull();
    await page.click(`.mcard[aria-label="${inView}"]`);
    await page.waitForSelector(".watch");
    expect(await page.textContent(".watch__title")).toBe(inView);
    await page.click("text=Back to the library");
    await page.waitForSelector(".mediagrid");

    expect(await drawnCards()).toBe(drawn);
    expect(Math.abs((await scrollTop()) - top)).toBeLessThanOrEqual(1);
    expect(
      await page.$eval(`.mcard[aria-label="${inView}"]`, (card) => {
        const main = document.querySelector(".main")!.getBoundingClientRect();
        const r = card.getBoundingClientRect();
        return r.top >= main.top && r.bottom <= main.bottom;
      }),
    ).toBe(true);
  });

  it("moves rows of a run of show of 600 by key and by drag, keeping the focus on the moved row", async () => {
    await page.click(`.chipbar button:has-text("＋ Add ${ITEMS}")`);
    await page.click('nav[aria-label="Sections"] button:has(.label:text-is("Run of show"))');
    await page.waitForSelector(".runrow");
    expect(await page.$$eval(".runrow", (rows) => rows.length)).toBeLessThan(ITEMS);
    const titles = () => page.$$eval(".runrow__title", (els) => els.map((e) => e.textContent ?? ""));
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? "");
    const firstTitle = (await titles())[0]!;
    const grip = (title: string) => `.runrow:has(.runrow__title:text-is("${title}")) .runrow__handle`;

    await page.focus(grip(firstTitle));
    await page.keyboard.press("End");
    await page.waitForFunction((t) => document.activeElement?.getAttribute("aria-label")?.startsWith(`Reorder ${t}, position 600 of 600`), firstTitle);
    for (let i = 0; i < 3; i += 1) await page.keyboard.press("ArrowUp");
    await page.waitForFunction((t) => document.activeElement?.getAttribute("aria-label")?.startsWith(`Reorder ${t}, position 597 of 600`), firstTitle);
    await page.keyboard.press("Home");
    await page.waitForFunction((t) => document.activeElement?.getAttribute("aria-label")?.startsWith(`Reorder ${t}, position 1 of 600`), firstTitle);
    expect(await focused()).toContain(firstTitle);
    expect((await titles())[0]).toBe(firstTitle);

    // Drag the first row below the third.
    const before = (await titles()).slice(0, 3);
    const from = (await (await page.$$(".runrow__main"))[0]!.boundingBox())!;
    const to = (await (await page.$$(".runrow"))[2]!.boundingBox())!;
    await page.mouse.move(from.x + 20, from.y + from.height / 2);
    await page.mouse.down();
    for (let y = from.y + from.height / 2; y <= to.y + to.height - 2; y += 8) await page.mouse.move(from.x + 20, y);
    await page.mouse.up();
    expect((await titles()).slice(0, 3)).toEqual([before[1], before[2], before[0]]);
    expect(await page.$(".modal--preview")).toBeNull();
  });
});
