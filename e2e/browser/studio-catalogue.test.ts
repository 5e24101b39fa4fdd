// The studio's catalogue, item editor and team panel in Debian's Chromium on the browser build,
// against the real catalogue server seeded with the ci profile and its conversions on. An
// administrator creates an item, opens a version, uploads a short video and publishes it; a
// rep's laptop (a second browser profile) mirrors it, is offered the facet value the item was
// tagged with, and drops its copy with the removal notice once the item is deleted for ever.
// On the team panel the administrator adds a rep, resets their password (their session ends at
// its next request) and cannot disable another administrator: neither the button nor the server.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { openStudioSite, SCREENSHOTS, type StudioSite } from "./interfaceSite";

vi.setConfig({ testTimeout: 300_000, hookTimeout: 400_000 });

const STATE_KEY = "kelvor.presenter.state";
const TITLE = "Harbour Quarter teaser";
const SECTOR = "Maritime Logistics";

let opened: StudioSite;

beforeAll(async () => {
  opened = await openStudioSite("studio-catalogue");
});

afterAll(async () => {
  await opened?.close();
});

const account = (role: string) => opened.account(role);
const login = (email: string, password: string) => opened.login(email, password);
const api = (token: string, method: string, path: string, body?: unknown) => opened.api(token, method, path, body);
const signedIn = (who: { email: string; password: string }) => opened.signedIn(who);

/** The rep's laptop: its window regains focus (which re-reads the catalogue) until `done` holds. */
async function refocusUntil<T>(page: Page, what: string, done: () => Promise<T | null>, ms = 90_000): Promise<T> {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await done();
    if (value !== null) return value;
    if (Date.now() > deadline) throw new Error(`the rep's laptop never got ${what}: ${opened.server.log().slice(-1500)}`);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForTimeout(500);
  }
}

const stored = (page: Page) =>
  page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? "{}") as Record<string, any>, STATE_KEY);

const notice = (page: Page) => page.textContent(".itemeditor__notice");

async function shot(page: Page, name: string) {
  await page.mouse.move(0, 0);
  // Covers are loaded lazily: wait for those on screen before the picture.
  await page.waitForFunction(() =>
    [...document.querySelectorAll<HTMLImageElement>("main img, .main img")].every(
      (img) => img.getBoundingClientRect().top > window.innerHeight || img.complete,
    ),
  );
  await page.screenshot({ path: join(SCREENSHOTS, name) });
}

describe("the studio's catalogue, editor and team in the browser build", () => {
  it("creates, uploads, publishes, tags, archives, restores and deletes an item a rep mirrors, and runs the team", async () => {
    const admin = account("admin");
    const adminToken = (await login(admin.email, admin.password)).body.accessToken;
    const repAccount = account("rep");
    const rep = await signedIn(repAccount);
    const page = await signedIn(admin);

    // The catalogue list, and a new item named in its dialog.
    await page.click(".rail__item:has-text('Catalogue')");
    await page.waitForSelector(".studio-catalogue .mcard");
    const listed = (await api(adminToken, "GET", "/api/items?take=200")).body!;
    expect(await page.textContent(".studio-catalogue .pagehead p")).toMatch(new RegExp(`^${listed.total} items\\. Tagging`));
    expect(await page.$$eval(".studio-catalogue .mcard", (cards) => cards.length)).toBe(listed.items.length);
    await shot(page, "browser-studio-catalogue.png");

    await page.click("button:text-is('Add an item')");
    await page.fill(".modal input", `  ${TITLE} `);
    await page.click(".modal button:text-is('Create and open')");
    await page.waitForSelector(`.itemeditor h1:text-is("${TITLE}")`);
    expect(await page.textContent(".filebox .thumbfallback__kind")).toBe("KIND FOLLOWS THE FILE");
    expect(await page.textContent(".filebox__line")).toBe("Nothing uploaded yet, so this cannot be published.");
    expect(await page.isVisible(".filebox__needs-version")).toBe(true);
    expect(await page.getAttribute("button:text-is('Publish to reps')", "aria-disabled")).toBe("true");
    const itemId = (await page.getAttribute(".itemeditor", "data-item"))!;

    // A version first, then the master into it; the server reclassifies and converts.
    await page.fill("input[aria-label='What changed, in one line']", "First cut for the harbour pitch");
    await page.click("button:text-is('Open a new version')");
    await page.waitForFunction(() => document.querySelector(".itemeditor__notice")?.textContent === "Version 1 opened. Upload a file into it.");
    await page.waitForSelector(".filebox input[type=file][aria-disabled=false]");
    await page.setInputFiles(".filebox input[type=file]", opened.clip);
    await page.waitForSelector(".itemeditor__notice:has-text('Uploaded as')", { timeout: 60_000 });
    expect(await notice(page)).toBe(
      "Uploaded as a video (0:02 · 320×240). The server is encoding the 1080p version reps stream — it appears in the library when that is done.",
    );
    await page.click("button:text-is('Publish to reps')");
    await page.waitForSelector("button:text-is('Unpublish')");
    expect(await notice(page)).toBe("Saved. Reps pick this up on their next sync.");

    // The rep's laptop mirrors it once the proxy exists.
    const mirrored = await refocusUntil(rep, "the new item", async () => {
      const doc = await stored(rep);
      return doc.local?.versions?.[itemId]?.state === "ready" ? doc : null;
    });
    expect(mirrored.blobs[itemId]).toBeDefined();

    // A workspace value added from the editor, the item tagged with it, saved: the rep's filter offers it.
    const sectors = ".itemeditor [role=group][aria-label='Sector']";
    await page.click(`${sectors} button:has-text("＋ Add")`);
    await page.fill(`${sectors} input[aria-label="New sector"]`, SECTOR);
    await page.keyboard.press("Enter");
    await page.click(`${sectors} button.chip:text-is("${SECTOR}")`);
    expect(await page.getAttribute(`${sectors} button.chip:text-is("${SECTOR}")`, "aria-pressed")).toBe("true");
    await page.click("button:text-is('Save changes')");
    await page.waitForSelector("button:text-is('Saved')");
    const tagged = (await api(adminToken, "GET", `/api/items/${itemId}`)).body!;
    expect(tagged.tags.facets.sectors).toEqual(["maritime-logistics"]);
    await page.setViewportSize({ width: 1400, height: 1300 });
    await shot(page, "browser-studio-item-editor.png");
    await page.setViewportSize({ width: 1400, height: 900 });

    await rep.click('.chipbar button:has-text("More")');
    await refocusUntil(rep, "the tagged item's sector in its filter", async () =>
      (await rep.$(`.facet[aria-label="Sector"] button.chip:has-text("${SECTOR}")`)) ? true : null,
    );
    await rep.click('.chipbar button:has-text("More")');

    // Out of the catalogue and back: reversible, found under Removed.
    await page.click("button:text-is('Remove from catalogue')");
    await page.click(".banner.confirm button:text-is('Remove it')");
    await page.waitForSelector("button:text-is('Put back in the catalogue')");
    await page.click("button:has-text('Back to the catalogue')");
    await page.click(".chip:text-is('Removed')");
    await page.click(`.mcard:has(.mcard__title:text-is("${TITLE}"))`);
    await page.click("button:text-is('Put back in the catalogue')");
    await page.waitForFunction(
      () => document.querySelector(".itemeditor__notice")?.textContent?.startsWith("Back in the catalogue as a draft"),
    );
    await page.click("button:text-is('Publish to reps')");
    await page.waitForSelector("button:text-is('Unpublish')");
    expect((await api(adminToken, "GET", `/api/items/${itemId}`)).body!.status).toBe("published");

    // Deleted for ever, confirmed by its name; the rep's laptop drops its copy and says so.
    await page.click(".pagehead button:text-is('Delete for ever')");
    const confirm = ".banner.confirm button:text-is('Delete for ever')";
    await page.fill(".banner.confirm input", TITLE.toLowerCase());
    expect(await page.getAttribute(confirm, "aria-disabled")).toBe("true");
    await page.fill(".banner.confirm input", `${TITLE} `);
    await page.click(confirm);
    await page.waitForSelector("h1:text-is('Deleted for ever')");
    expect(await page.textContent(".itemeditor--deleted > p")).toMatch(
      new RegExp(`^${TITLE} is gone: 1 version and \\d+ files? removed from storage\\. .+ active laptops? deletes? their own copies on their next sync\\.$`),
    );
    const dropped = await refocusUntil(rep, "the removal", async () => {
      const doc = await stored(rep);
      return doc.blobs && !(itemId in doc.blobs) ? rep.textContent(".snack span") : null;
    });
    expect(dropped).toMatch(new RegExp(`^Removed by the studio: \u201c${TITLE}\u201d\\. [\\d.]+ [KM]?B of local copies deleted\\.$`));
    expect((await stored(rep)).local.versions[itemId]).toBeUndefined();

    // The team: a second administrator made by the super admin, whom this admin cannot change.
    const boss = account("super_admin");
    const bossToken = (await login(boss.email, boss.password)).body.accessToken;
    const peer = await api(bossToken, "POST", "/api/reps", {
      name: "Sana Qureshi",
      email: "sana.qureshi@example.com",
      role: "admin",
      password: "Vq8#tz-Lp4m-Hx",
    });
    expect(peer.status).toBe(200);

    await page.click(".rail__item:has-text('Team')");
    await page.waitForSelector(".studio-team table");
    await page.setViewportSize({ width: 1400, height: 1200 });
    await shot(page, "browser-studio-team.png");
    await page.setViewportSize({ width: 1400, height: 900 });
    const row = (email: string) => `tr[data-person="${email}"]`;
    expect(await page.getAttribute(`${row("sana.qureshi@example.com")} button:text-is('Disable')`, "title")).toBe(
      "Only a role above admin can change this account",
    );
    expect(await page.isDisabled(`${row("sana.qureshi@example.com")} button:text-is('Disable')`)).toBe(true);
    const crafted = await api(adminToken, "PATCH", `/api/reps/${peer.body!.id}`, { active: false });
    expect([crafted.status, crafted.body!.error]).toEqual([403, "Only a role above admin can change this account"]);

    // A rep added with a temporary password, signed in somewhere, given a new one: that session ends.
    await page.fill(".team__add input[id$='-name']", "Nadia Farouk");
    await page.fill(".team__add input[id$='-email']", "nadia.farouk@example.com");
    await page.fill(".team__add input[id$='-password']", "Harbour-7!quay");
    await page.click(".team__add button:text-is('Add')");
    await page.waitForSelector(`${row("nadia.farouk@example.com")} .badge.warn:text-is('has not chosen a password')`);
    expect(await page.textContent(".studio-team .notice")).toMatch(/^Added, and the account was created\./);
    const nadia = await login("nadia.farouk@example.com", "Harbour-7!quay");
    expect(nadia.status).toBe(200);
    const before = await api(nadia.body.accessToken, "POST", "/api/auth/password", {});
    expect(before.status).not.toBe(401);

    await page.click(`${row("nadia.farouk@example.com")} button:text-is('Reset password')`);
    const field = ".modal input[autocomplete=off]";
    const generated = await page.inputValue(field);
    expect(generated).toMatch(/^[^-]{5}-[^-]{5}-[^-]{5}$/);
    expect(await page.getAttribute(field, "type")).toBe("text");
    await shot(page, "browser-studio-reset-password.png");
    await page.click(".modal button:text-is('Set password')");
    await page.waitForSelector(".modal", { state: "detached" });
    expect(await page.textContent(".studio-team .notice")).toBe(
      "New password set for Nadia Farouk. 1 device signed out — they sign in again with the password you give them. The app will ask them to choose their own password before anything else works.",
    );
    const after = await api(nadia.body.accessToken, "POST", "/api/auth/password", {});
    expect(after.status).toBe(401);
    expect((await login("nadia.farouk@example.com", generated)).status).toBe(200);
    // The password never went anywhere but to the server.
    expect(JSON.stringify(await stored(page))).not.toContain(generated);
  });
});
