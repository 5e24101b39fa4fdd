// The library in Debian's Chromium on the browser build, against the real
// catalogue server seeded with the ci profile: filters that follow the rep
// across views, the empty state and its way out, Ctrl+K from a field of the
// filter panel, and the workspace's facet values as an administrator and a
// rep see them.
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { ConsoleServer, SeededAccount } from "../../interface/tests/api/consoleServer";
import type { Served } from "./harness";
import { freshContext, openSeededSite, SCREENSHOTS, signIn, type SeededSite } from "./interfaceSite";

vi.setConfig({ testTimeout: 120_000, hookTimeout: 400_000 });

let opened: SeededSite | undefined;
let server: ConsoleServer;
let site: Served;
let browser: Browser;
let context: BrowserContext;
let page: Page;

beforeAll(async () => {
  opened = await openSeededSite("library");
  ({ server, site, browser } = opened);
});

afterAll(async () => {
  await opened?.close();
});

beforeEach(async () => {
  context = await freshContext(browser);
  page = await context.newPage();
});

afterEach(async () => {
  await context?.close();
});

function account(role: string): SeededAccount {
  const found = server.accounts.find((a) => a.role === role && a.active && !a.mustChangePassword);
  if (!found) throw new Error(`the ci seed has no active ${role}`);
  return found;
}

/** Signs in and waits for the library with everything mirrored and every cover drawn. */
async function openLibrary(role: string): Promise<void> {
  const who = account(role);
  await page.goto(`${site.origin}/index.html`);
  await signIn(page, who.email, who.password);
  await page.waitForSelector('[data-screen="library"]');
  await page.waitForSelector("text=Everything in the catalogue is here");
  await page.evaluate(() => document.fonts.ready);
  await page.waitForFunction(() => [...document.querySelectorAll<HTMLImageElement>(".mcard__cover img")].every((i) => i.complete));
}

/** A screenshot with the pointer parked away from every control, so nothing shows hovered. */
async function shot(name: string): Promise<void> {
  await page.mouse.move(1390, 890);
  await page.waitForTimeout(300); // hover and press fades are 0.12 s
  await page.screenshot({ path: join(SCREENSHOTS, name) });
}

const rail = (label: string) => page.click(`nav[aria-label="Sections"] button:has(.label:text-is("${label}"))`);
const chip = (label: string) => page.click(`.chipbar__scroll button:has-text("${label}")`);
const cardTitles = () => page.$$eval(".mcard__title", (els) => els.map((e) => e.textContent));
const notice = () => page.textContent(".snack span");
const search = 'input[type="search"]';

describe("browsing the library", () => {
  it("keeps a sector chosen in Video in Decks, clears it with the search, and answers Ctrl+K from a select", async () => {
    await openLibrary("rep");
    await shot("browser-library-grid.png");

    await rail("Video");
    await chip("Healthcare");
    expect(await cardTitles()).toEqual(["Clinic wayfinding explainer"]);
    await page.fill(search, "clinic");
    await rail("Decks");
    expect(await page.textContent(".empty-state h2")).toBe("Nothing matches these filters");
    expect(await page.textContent(".empty-state p")).toBe(
      "Still applied: \u201cclinic\u201d · Healthcare. Nothing matches all of them at once.",
    );
    await shot("browser-library-empty.png");

    await page.click("text=Clear filters and search");
    expect(await page.inputValue(search)).toBe("");
    expect(await cardTitles()).toHaveLength(4);

    await page.click('.chipbar button:has-text("More")');
    await page.waitForSelector(".filterpanel");
    // A rep is offered the values but cannot change them.
    expect(await page.$$("text=＋ Add")).toHaveLength(1); // the row's "＋ Add 4" only
    expect(await page.$$(".chipgroup__remove")).toHaveLength(0);
    await shot("browser-library-filters.png");
    await page.focus('label:has-text("Who is in the room") select');
    await page.keyboard.press("Control+K");
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Search the portfolio");
  });
});

describe("the top search and the rail", () => {
  it("brings the rep to the grid from an item page, the run of show and the studio, and shows every folded label whole", async () => {
    await openLibrary("admin");
    const places: Array<[string, () => Promise<unknown>, string]> = [
      ["an item page in Video", async () => {
        await rail("Video");
        await page.click(".mcard");
        await page.waitForSelector(".watch");
      }, "Video"],
      ["the run of show", () => rail("Run of show"), "All work"],
      ["the studio", async () => {
        await rail("Catalogue");
        await page.waitForSelector('[data-section="studio:library"]');
      }, "All work"],
    ];
    for (const [where, go, view] of places) {
      await go();
      await page.fill(search, "explainer");
      await page.waitForSelector(".mediagrid");
      expect([where, await page.$(".watch"), await page.textContent('nav[aria-label="Sections"] [aria-current="page"] .label')]).toEqual([where, null, view]);
      const titles = await cardTitles();
      expect(titles.length).toBeGreaterThan(0);
      expect(titles.every((t) => /explainer/i.test(t ?? ""))).toBe(true);
      await page.fill(search, "");
    }

    await page.click('button[title="Hide the menu"]');
    await page.waitForSelector(".rail.collapsed");
    await page.waitForTimeout(300); // the rail narrows over 0.12 s
    // Under the icons every label is drawn whole: it fits its line or wraps, never cut short.
    const cut = await page.$$eval(".rail.collapsed .rail__item .label", (labels) =>
      labels.filter((l) => l.scrollWidth > l.clientWidth + 1 || l.scrollHeight > l.clientHeight + 1).map((l) => l.textContent),
    );
    expect(cut).toEqual([]);
    await shot("browser-library-rail-collapsed.png");
  });
});

describe("the workspace's facet values", () => {
  it("an administrator adds a value, hears it was there on a second add, and meets the server's reason", async () => {
    await openLibrary("admin");
    await page.click('.chipbar button:has-text("More")');
    const sectors = '.facet[aria-label="Sector"]';
    // The seed already holds this value, carried by no item: it can go, and come back.
    await page.click(`${sectors} button[aria-label="Remove Hospitality Tech"]`);
    await page.waitForFunction(() => document.querySelector(".snack span")?.textContent?.startsWith("Removed"));
    expect(await notice()).toBe("Removed \u201cHospitality Tech\u201d.");
    expect(await page.$(`${sectors} button.chip:has-text("Hospitality Tech")`)).toBeNull();

    const add = async (typed: string) => {
      await page.click(`${sectors} button:has-text("＋ Add")`);
      await page.fill(`${sectors} input[aria-label="New sector"]`, typed);
      await page.keyboard.press("Enter");
      await page.waitForSelector(`${sectors} .chipform`, { state: "detached" });
    };
    await add("Hospitality Tech");
    await page.waitForFunction(() => document.querySelector(".snack span")?.textContent?.startsWith("Added"));
    expect(await notice()).toBe("Added \u201cHospitality Tech\u201d.");
    const added = await page.waitForSelector(`${sectors} button.chip:has-text("Hospitality Tech")`);
    expect([await added.textContent(), await added.isDisabled(), await added.getAttribute("title")]).toEqual([
      "Hospitality Tech0",
      true,
      "Nothing in the catalogue is tagged with this yet",
    ]);

    await add("  hospitality   TECH ");
    await page.waitForFunction(() => document.querySelector(".snack span")?.textContent?.includes("already"));
    expect(await notice()).toBe("\u201cHospitality Tech\u201d was already there.");

    await page.click('.facet[aria-label="Service line"] button[aria-label="Remove AR Experiences"]');
    await page.waitForFunction(() => document.querySelector(".snack span")?.textContent?.includes("still carries"));
    expect(await notice()).toBe("1 item still carries \u201cAR Experiences\u201d. Take it off that item first.");
    expect(await page.$('.facet[aria-label="Service line"] button.chip:has-text("AR Experiences")')).not.toBeNull();
  });
});
