// The studio's catalogue over far more items than one read in Debian's Chromium on the browser
// build, against the real catalogue server: the ci seed with 2,000 drafts made after it through
// the API (drafts, so no laptop mirrors them). The seeded "Harbour Tower sales deck", now the
// oldest change of all, is found by a search; the counts are the whole catalogue's; scrolling
// reads the next page; and an item another administrator makes appears without leaving the screen.
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { openStudioSite, SCREENSHOTS, type StudioSite } from "./interfaceSite";

vi.setConfig({ testTimeout: 300_000, hookTimeout: 400_000 });

const DRAFTS = 2000;
const OLD = "Harbour Tower sales deck";

let opened: StudioSite;
let token = "";

beforeAll(async () => {
  opened = await openStudioSite("studio-large", async () => ({ DERIVATIONS: "off" }));
  const other = opened.account("super_admin");
  token = (await opened.login(other.email, other.password)).body.accessToken;
  // Several requests at a time: the server takes them as they come.
  let next = 0;
  const worker = async () => {
    while (next < DRAFTS) {
      const n = next++;
      const made = await opened.api(token, "POST", "/api/items", { title: `Filler draft ${n}`, kind: "video" });
      expect(made.status).toBe(200);
    }
  };
  await Promise.all(Array.from({ length: 8 }, worker));
});

afterAll(async () => {
  await opened?.close();
});

const countLine = (page: import("playwright-core").Page) => page.textContent(".studio-catalogue .pagehead p");
const cardCount = (page: import("playwright-core").Page) => page.$$eval(".studio-catalogue .mcard", (c) => c.length);

describe("a catalogue of thousands in the studio", () => {
  it("finds an old item by search, counts the whole catalogue, reads on as it scrolls and shows a new item", async () => {
    const everything = (await opened.api(token, "GET", "/api/items?take=1")).body!;
    expect(everything.total).toBeGreaterThan(DRAFTS);
    const found = (await opened.api(token, "GET", `/api/items?take=1&q=${encodeURIComponent(OLD)}`)).body!;
    expect(found.matched).toBeGreaterThan(0);

    const page = await opened.signedIn(opened.account("admin"));
    await page.click(".rail__item:has-text('Catalogue')");
    await page.waitForSelector(".studio-catalogue .mcard");
    expect(await countLine(page)).toMatch(new RegExp(`^${everything.total} items\\. Tagging`));
    const first = await cardCount(page);
    expect(first).toBeLessThan(everything.total);

    // The seeded deck's change is older than every draft's: only a search over the whole catalogue finds it.
    await page.fill("input[aria-label='Search the catalogue']", OLD);
    await page.waitForSelector(`.mcard:has(.mcard__title:text-is("${OLD}"))`);
    await page.waitForFunction(
      (want) => document.querySelector(".studio-catalogue .pagehead p")?.textContent?.startsWith(want),
      `${everything.total} items · showing ${found.matched}.`,
    );
    expect(await cardCount(page)).toBe(found.matched);
    await page.mouse.move(0, 0);
    await page.screenshot({ path: join(SCREENSHOTS, "browser-studio-catalogue-search.png") });

    // Under Drafts, the drafts of the whole catalogue are counted.
    await page.click(".studio-catalogue .chip:text-is('Drafts')");
    const drafts = (await opened.api(token, "GET", `/api/items?take=1&status=draft&q=${encodeURIComponent(OLD)}`)).body!;
    await page.waitForFunction(
      (want) => document.querySelector(".studio-catalogue .pagehead p")?.textContent?.startsWith(want),
      `${everything.total} items · showing ${drafts.matched}.`,
    );

    // Everything again, and scrolled to the end of the grid: the next page is read.
    await page.click(".studio-catalogue .chip:text-is('Everything')");
    await page.fill("input[aria-label='Search the catalogue']", "");
    await page.waitForFunction((n) => document.querySelectorAll(".studio-catalogue .mcard").length === n, first);
    await page.$eval(".studio-catalogue__more", (more) => more.scrollIntoView());
    await page.waitForFunction((n) => document.querySelectorAll(".studio-catalogue .mcard").length > n, first);
    expect(await countLine(page)).toMatch(new RegExp(`^${everything.total} items\\. Tagging`));
    await page.$eval(".studio-catalogue__more", (more) => more.scrollIntoView());
    await page.mouse.move(0, 0);
    await page.screenshot({ path: join(SCREENSHOTS, "browser-studio-catalogue-more.png") });

    // Another administrator makes an item: it comes to the top of the grid on its own.
    const made = (await opened.api(token, "POST", "/api/items", { title: "Made on another laptop", kind: "video" })).body!;
    await page.waitForSelector(`.mcard:has(.mcard__title:text-is("Made on another laptop"))`, { timeout: 60_000 });
    expect(await page.textContent(".studio-catalogue .mcard .mcard__title")).toBe("Made on another laptop");
    expect(await countLine(page)).toMatch(new RegExp(`^${everything.total + 1} items\\. Tagging`));
    expect(made.id).toBeTruthy();
  });
});
