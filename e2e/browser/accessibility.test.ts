// Accessibility of the browser build in Debian's Chromium, against the real
// catalogue server seeded with the ci profile: axe-core over every screen and
// dialog a rep and an administrator reach, and the same tasks from the
// keyboard alone, where a dialog keeps the focus inside and gives it back,
// and every change of screen leaves the focus on the new one.
import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import type { SeededAccount } from "../../interface/tests/api/consoleServer";
import { audit, contrastRatio, describe as list, type Audit, type Finding } from "./accessibility";
import { freshContext, openSeededSite, SCREENSHOTS, signIn, type SeededSite } from "./interfaceSite";

vi.setConfig({ testTimeout: 240_000, hookTimeout: 400_000 });

const GOOD = "Quiet harbour lantern 2025!";

let opened: SeededSite;
const contexts: BrowserContext[] = [];

beforeAll(async () => {
  opened = await openSeededSite("accessibility");
});

afterEach(async () => {
  for (const c of contexts.splice(0)) await c.close();
});

afterAll(async () => {
  await opened?.close();
});

function account(role: string, mustChangePassword = false): SeededAccount {
  const found = opened.server.accounts.find(
    (a) => a.role === role && a.active && a.mustChangePassword === mustChangePassword,
  );
  if (!found) throw new Error(`the ci seed has no such ${role}`);
  return found;
}

async function freshPage(): Promise<Page> {
  const context = await freshContext(opened.browser);
  contexts.push(context);
  const page = await context.newPage();
  await page.goto(`${opened.site.origin}/index.html`);
  await page.waitForSelector("#login-email");
  return page;
}

/** Signs in and waits for the library with everything mirrored. */
async function signedIn(role: string): Promise<Page> {
  const page = await freshPage();
  const who = account(role);
  await signIn(page, who.email, who.password);
  await page.waitForSelector("[data-screen=library]");
  await page.waitForSelector("text=Everything in the catalogue is here");
  return page;
}

/** Collects the audits of one walk; `check` fails with every fault of every screen at once. */
function auditor() {
  const faults: Finding[] = [];
  const allowed: Audit["allowed"] = [];
  const screens: string[] = [];
  return {
    async run(page: Page, screen: string) {
      await page.evaluate(() => document.fonts.ready);
      const found = await audit(page, screen);
      screens.push(screen);
      faults.push(...found.faults);
      allowed.push(...found.allowed);
    },
    check() {
      console.log(`axe: ${screens.length} screens (${screens.join(", ")})`);
      console.log(`axe: ${allowed.length} findings the design fixes, let through:\n${list(allowed)}`);
      expect(faults, `axe found faults:\n${list(faults)}`).toEqual([]);
    },
  };
}

const rail = (page: Page, label: string) =>
  page.click(`nav[aria-label="Sections"] button:has(.label:text-is("${label}"))`);

describe("axe on every screen", () => {
  it("finds nothing but the design's own choices on the screens and dialogs a rep reaches", async () => {
    const axe = auditor();
    const page = await freshPage();
    const rep = account("rep");
    await axe.run(page, "sign-in");
    await signIn(page, rep.email, "not the password");
    await page.waitForSelector(".banner.error");
    await axe.run(page, "sign-in refused");

    // The launch gate stands while the files are held back.
    let release!: () => void;
    const held = new Promise<void>((done) => (release = done));
    await page.route(`${opened.server.baseUrl}/media/**`, async (route) => {
      await held;
      await route.continue();
    });
    await signIn(page, rep.email, rep.password);
    await page.waitForSelector("[data-screen=gate] .gate__bar");
    await axe.run(page, "launch gate");
    release();
    await page.waitForSelector("[data-screen=library]");
    await page.waitForSelector("text=Everything in the catalogue is here");
    await page.unroute(`${opened.server.baseUrl}/media/**`);
    await page.waitForFunction(() =>
      [...document.querySelectorAll<HTMLImageElement>(".mcard__cover img")].every((i) => i.complete),
    );
    await axe.run(page, "library");

    await page.focus(".mirrorchip button");
    await page.waitForSelector(".mirrorpanel");
    await axe.run(page, "mirror panel");

    await page.click('.chipbar button:has-text("More")');
    await page.waitForSelector(".filterpanel");
    await axe.run(page, "filter panel");
    await page.click('.chipbar button:has-text("More")');

    await page.fill('input[type="search"]', "nothing is called this");
    await page.waitForSelector(".empty-state");
    await axe.run(page, "nothing matches");
    await page.click("text=Clear filters and search");

    await rail(page, "Video");
    await page.click(".mcard-wrap .mcard");
    await page.waitForSelector(".watch");
    await axe.run(page, "item page");
    await page.click(".watch__actions button:has-text('Queue')");

    await rail(page, "Decks");
    await page.click(".mcard-wrap .mcard");
    await page.waitForSelector(".watch");
    await page.click(".watch__actions button:has-text('Queue')");

    await rail(page, "Run of show");
    await page.waitForSelector(".runrow");
    await page.click(".guided__actions button:has-text('Suggest')");
    await page.waitForSelector(".guided__slots .slot");
    await axe.run(page, "run of show and suggestion");
    await page.click(".runrow__main");
    await page.waitForSelector("dialog .modal");
    await axe.run(page, "preview dialog");
    await page.keyboard.press("Escape");

    await page.click(".appbar__user");
    await page.waitForSelector("dialog .modal");
    await axe.run(page, "password-change dialog");
    await page.keyboard.press("Escape");

    // Presenting the queue: the cockpit here, the stage in its own window, a video then a deck.
    const [stage] = await Promise.all([
      page.context().waitForEvent("page"),
      page.click(".runrow button[aria-label^='Present from']"),
    ]);
    await page.waitForSelector("[data-screen=presenting]");
    await stage.waitForSelector("[data-screen=stage]");
    await axe.run(page, "presenting");
    await axe.run(stage, "stage: video");
    await page.click(".cockpit__foot button:has-text('Next')");
    await stage.waitForSelector(".deck-scroll canvas");
    await axe.run(stage, "stage: deck");
    await page.click(".cockpit button:has-text('Stop')");
    await page.waitForSelector("[data-screen=library]");

    // A stage page opened on its own says what it is for.
    const alone = await page.context().newPage();
    await alone.goto(`${opened.site.origin}/index.html?stage=1`);
    await alone.waitForSelector("[data-explanation]");
    await axe.run(alone, "stage page on its own");

    // An account on an administrator-set password, whose catalogue cannot be read at first.
    const first = await freshPage();
    const lena = account("rep", true);
    await signIn(first, lena.email, lena.password);
    await first.waitForSelector("#first-password-current");
    await axe.run(first, "first password");
    await first.route("**/api/sync/manifest", (route) =>
      route.fulfill({ status: 503, contentType: "application/json", body: '{"error":"busy"}' }),
    );
    await first.fill("#first-password-current", lena.password);
    await first.fill("#first-password-new", GOOD);
    await first.fill("#first-password-again", GOOD);
    await first.click("button[type=submit]");
    await first.waitForSelector("text=could not be re-read");
    await axe.run(first, "catalogue wait");

    axe.check();
  });

  it("finds nothing but the design's own choices on the screens and dialogs an administrator reaches", async () => {
    const axe = auditor();
    const page = await signedIn("admin");
    await axe.run(page, "library (administrator)");
    await page.click('.chipbar button:has-text("More")');
    await page.click('.facet[aria-label="Sector"] button:has-text("＋ Add")');
    await axe.run(page, "filter panel with a value being added");
    await page.keyboard.press("Escape");

    await rail(page, "Needs attention");
    await page.waitForSelector("h1:has-text('Needs attention')");
    await axe.run(page, "attention board");
    await page.click('section[aria-label="Waiting on judgement"] .listrow__label');
    await page.waitForSelector("dialog .modal .hint:has-text('Pressing a score again')");
    await axe.run(page, "judge dialog");
    await page.keyboard.press("Escape");

    await rail(page, "Catalogue");
    await page.waitForSelector(".studio-catalogue .mcard");
    await axe.run(page, "studio catalogue");
    await page.click("button:text-is('Add an item')");
    await page.waitForSelector("dialog .modal");
    await axe.run(page, "new-item dialog");
    await page.keyboard.press("Escape");

    await page.click(".studio-catalogue .mcard");
    await page.waitForSelector(".itemeditor h1");
    await axe.run(page, "item editor");
    await page.click(".itemeditor button:text-is('Delete for ever')");
    await page.waitForSelector('[role=group][aria-label="Delete for ever"]');
    await axe.run(page, "item editor, deleting");
    await page.keyboard.press("Escape");

    await rail(page, "Team");
    await page.waitForSelector("h1:has-text('Team')");
    await axe.run(page, "team");
    await page.click("button:text-is('Reset password'):enabled");
    await page.waitForSelector("dialog .modal");
    await axe.run(page, "reset-password dialog");
    await page.keyboard.press("Escape");

    axe.check();
  });
});

/** The element that has the focus, as a short description. */
function focused(page: Page): Promise<string> {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    const name = el.getAttribute("aria-label") ?? el.textContent?.trim().slice(0, 40) ?? "";
    return `${el.tagName.toLowerCase()}${el.className ? `.${String(el.className).split(" ").join(".")}` : ""} "${name}"`;
  });
}

/** Whether the focus is on an element that `selector` (a Playwright selector) finds. */
const isFocused = (page: Page, selector: string) =>
  page.locator(selector).evaluateAll((els) => els.some((e) => e === document.activeElement));

/** Presses Tab until the focus is on an element matching `selector`; fails after `most` presses. */
async function tabTo(page: Page, selector: string, most = 150): Promise<void> {
  for (let i = 0; i < most; i += 1) {
    if (await isFocused(page, selector)) return;
    await page.keyboard.press("Tab");
  }
  throw new Error(`Tab never reached ${selector}; the focus is on ${await focused(page)}`);
}

const railEntry = (label: string) => `nav[aria-label="Sections"] button:has(.label:text-is("${label}"))`;

/**
 * Opens a dialog from the control the focus is on, walks it with Tab and
 * Shift+Tab well past its last control both ways, and closes it with Escape:
 * the focus never reaches the page behind, and comes back to the opener.
 * Past the dialog's last control the browser may take the focus into its
 * own toolbar (nothing in the page has it then) before the dialog's first.
 */
async function walkDialog(page: Page, opener: string, label: string): Promise<void> {
  await tabTo(page, opener);
  await page.keyboard.press("Enter");
  await page.waitForSelector("dialog[open] .modal");
  const where = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return "browser";
      return el.closest("dialog[open]") ? "dialog" : "page";
    });
  expect(await where(), `${label}: the focus starts inside`).toBe("dialog");
  let previous = "dialog";
  for (const key of [...Array(14).fill("Tab"), ...Array(14).fill("Shift+Tab")]) {
    await page.keyboard.press(key);
    const now = await where();
    expect(now, `${label}: ${key} took the focus to ${await focused(page)}`).not.toBe("page");
    expect([previous, now], `${label}: ${key} did not come back into the dialog`).not.toEqual(["browser", "browser"]);
    previous = now;
  }
  if (previous !== "dialog") await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Escape");
  await page.waitForSelector("dialog", { state: "detached" });
  expect(await isFocused(page, opener), `${label}: the focus went to ${await focused(page)}`).toBe(true);
}

describe("from the keyboard alone", () => {
  it("a rep's dialogs keep the focus and give it back, and each new screen takes it", async () => {
    const page = await signedIn("rep");

    // An item page, and back to the card it was opened from.
    await tabTo(page, railEntry("Video"));
    await page.keyboard.press("Enter");
    await tabTo(page, ".mcard-wrap .mcard");
    const opened = await page.evaluate(() => document.activeElement?.closest(".mcard-wrap")?.getAttribute("data-card"));
    await page.keyboard.press("Enter");
    await page.waitForSelector(".watch");
    expect(await isFocused(page, ".watch h1"), `on the item page: ${await focused(page)}`).toBe(true);
    await page.keyboard.press("Shift+Tab");
    await tabTo(page, ".watch__back");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".mcard-wrap");
    expect(await isFocused(page, `.mcard-wrap[data-card="${opened}"] .mcard`), `back: ${await focused(page)}`).toBe(true);

    // Queue it, then the run of show's preview and the password change.
    await page.keyboard.press("Enter");
    await page.waitForSelector(".watch");
    await tabTo(page, ".watch__actions button[aria-pressed]");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".watch__actions button[aria-pressed=true]");
    await tabTo(page, railEntry("Run of show"));
    await page.keyboard.press("Enter");
    await page.waitForSelector(".runrow");
    await walkDialog(page, ".runrow__main", "preview");
    await walkDialog(page, ".appbar__user", "password change");

    // Present and Stop.
    await tabTo(page, ".runrow button[aria-label^='Present from']");
    const [stage] = await Promise.all([page.context().waitForEvent("page"), page.keyboard.press("Enter")]);
    await stage.waitForSelector("[data-screen=stage]");
    await page.waitForSelector("[data-screen=presenting]");
    expect(await isFocused(page, "[data-screen=presenting] h1"), `presenting: ${await focused(page)}`).toBe(true);
    await tabTo(page, ".cockpit button:text-is('Stop')");
    await page.keyboard.press("Enter");
    await page.waitForSelector("[data-screen=library]");
    expect(await isFocused(page, "main h1"), `after stopping: ${await focused(page)}`).toBe(true);

    // A button reached by the keyboard shows a ring that stands out from the bar; one clicked shows none.
    await tabTo(page, ".appbar__user");
    const ring = (selector: string) =>
      page.$eval(selector, (el) => {
        const style = getComputedStyle(el);
        return {
          style: style.outlineStyle,
          width: parseFloat(style.outlineWidth),
          colour: style.outlineColor,
          ground: getComputedStyle(document.querySelector(".appbar")!).backgroundColor,
        };
      });
    const keyboard = await ring(".appbar__user");
    expect([keyboard.style, keyboard.width >= 2]).toEqual(["solid", true]);
    expect(contrastRatio(keyboard.colour, keyboard.ground)).toBeGreaterThanOrEqual(3);
    await page.screenshot({ path: join(SCREENSHOTS, "browser-focused-button.png"), clip: { x: 900, y: 0, width: 500, height: 80 } });
    await page.click(railEntry("Video"));
    expect(await isFocused(page, railEntry("Video"))).toBe(true);
    expect((await ring(railEntry("Video"))).style).toBe("none");
  });

  it("an administrator's dialogs and confirmations keep the focus and give it back", async () => {
    const page = await signedIn("admin");
    await tabTo(page, railEntry("Needs attention"));
    await page.keyboard.press("Enter");
    await page.waitForSelector("h1:has-text('Needs attention')");
    await walkDialog(page, 'section[aria-label="Waiting on judgement"] .listrow__label', "judge");

    await tabTo(page, railEntry("Catalogue"));
    await page.keyboard.press("Enter");
    await page.waitForSelector(".studio-catalogue .mcard");
    await walkDialog(page, ".pagehead button:text-is('Add an item')", "new item");

    await tabTo(page, ".studio-catalogue .mcard");
    await page.keyboard.press("Enter");
    await page.waitForSelector(".itemeditor h1");
    await tabTo(page, ".itemeditor button:text-is('Delete for ever')");
    await page.keyboard.press("Enter");
    expect(await isFocused(page, '[role=group][aria-label="Delete for ever"] input'), await focused(page)).toBe(true);
    await page.keyboard.press("Escape");
    expect(await isFocused(page, ".itemeditor button:text-is('Delete for ever')"), await focused(page)).toBe(true);

    await tabTo(page, railEntry("Team"));
    await page.keyboard.press("Enter");
    await page.waitForSelector("h1:has-text('Team')");
    await walkDialog(page, "button:text-is('Reset password'):enabled", "reset password");
  });
});

describe("at 200 % zoom", () => {
  it("keeps the application bar and the team table inside a 1280-pixel window", async () => {
    // A 1280 × 800 window at 200 %: half as many CSS pixels, each drawn twice as large.
    const context = await opened.browser.newContext({ viewport: { width: 640, height: 400 }, deviceScaleFactor: 2 });
    contexts.push(context);
    const page = await context.newPage();
    await page.goto(`${opened.site.origin}/index.html`);
    const admin = account("admin");
    await signIn(page, admin.email, admin.password);
    await page.waitForSelector("[data-screen=library]");
    await page.waitForSelector("text=Everything in the catalogue is here");
    // Covers further down load lazily, when scrolled to.
    await page.waitForFunction(() =>
      [...document.querySelectorAll<HTMLImageElement>(".mcard__cover img")]
        .filter((i) => i.getBoundingClientRect().top < window.innerHeight)
        .every((i) => i.complete),
    );
    await page.evaluate(() => document.fonts.ready);

    /** What sticks out sideways: the page, the application bar, the scrolling column, and where Sign out ends. */
    const overflow = () =>
      page.evaluate(() => {
        const wider = (el: Element | null) => (el ? el.scrollWidth - el.clientWidth : 0);
        const signOut = document.querySelector('button[aria-label="Sign out"]')!.getBoundingClientRect();
        // The outermost elements that reach past the window's right edge, outside any scrolling box.
        const past = [...document.querySelectorAll("body *")]
          .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 1)
          .filter((el) => !el.parentElement?.closest(".team__scroll, .chipbar__scroll"))
          .filter((el) => el.parentElement!.getBoundingClientRect().right <= window.innerWidth + 1)
          .map((el) => `${el.tagName.toLowerCase()}.${[...el.classList].join(".")}`);
        return {
          page: wider(document.scrollingElement),
          appbar: wider(document.querySelector(".appbar")),
          main: wider(document.querySelector(".main")),
          signOutInside: signOut.right <= window.innerWidth && signOut.width > 0,
          past,
        };
      });
    const inside = { page: 0, appbar: 0, main: 0, signOutInside: true, past: [] };
    expect(await overflow(), "the library").toEqual(inside);
    await page.mouse.move(0, 399);
    await page.screenshot({ path: join(SCREENSHOTS, "browser-library-zoom-200.png") });

    await rail(page, "Team");
    await page.waitForSelector(".team__people tbody tr");
    await page.screenshot({ path: join(SCREENSHOTS, "browser-team-zoom-200.png") });
    expect(await overflow(), "the team").toEqual(inside);
    // The table keeps its columns and scrolls inside its own card.
    const table = await page.$eval(".team__people", (t) => {
      const box = t.parentElement!;
      return { scrolls: getComputedStyle(box).overflowX, wider: t.scrollWidth > box.clientWidth };
    });
    expect(table).toEqual({ scrolls: "auto", wider: true });

    await page.click("button:text-is('Reset password'):enabled");
    await page.waitForSelector("dialog .modal");
    expect(await overflow(), "the reset-password dialog").toEqual(inside);
  });
});
