// The walks of the accessibility tests: a seeded site of their own per test
// file, accounts of the ci seed, axe over each screen of a walk, and the
// keyboard's way through pages and dialogs.
import type { BrowserContext, BrowserContextOptions, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, expect } from "vitest";
import type { SeededAccount } from "../../interface/tests/api/consoleServer";
import { audit, describe as list, type Audit, type Finding } from "./accessibility";
import { freshContext, openSeededSite, signIn, type SeededSite } from "./interfaceSite";

export const GOOD = "Quiet harbour lantern 2025!";

/** Opens a seeded site for the test file (its hooks close it and every context opened on it). */
export function accessibilitySite(name: string) {
  let opened: SeededSite | undefined;
  const contexts: BrowserContext[] = [];
  beforeAll(async () => {
    opened = await openSeededSite(name);
  });
  afterEach(async () => {
    for (const c of contexts.splice(0)) await c.close();
  });
  afterAll(async () => {
    await opened?.close();
  });

  const site = (): SeededSite => {
    if (!opened) throw new Error("the seeded site is not open");
    return opened;
  };

  function account(role: string, mustChangePassword = false): SeededAccount {
    const found = site().server.accounts.find(
      (a) => a.role === role && a.active && a.mustChangePassword === mustChangePassword,
    );
    if (!found) throw new Error(`the ci seed has no such ${role}`);
    return found;
  }

  /** A browser context closed after the test; the tests' usual one unless `options` are given. */
  async function newContext(options?: BrowserContextOptions): Promise<BrowserContext> {
    const context = options ? await site().browser.newContext(options) : await freshContext(site().browser);
    contexts.push(context);
    return context;
  }

  async function freshPage(): Promise<Page> {
    const page = await (await newContext()).newPage();
    await page.goto(`${site().site.origin}/index.html`);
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

  return { site, account, newContext, freshPage, signedIn };
}

/** Collects the audits of one walk; `check` fails with every fault of every screen at once. */
export function auditor() {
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

export const rail = (page: Page, label: string) =>
  page.click(`nav[aria-label="Sections"] button:has(.label:text-is("${label}"))`);

/** The element that has the focus, as a short description. */
export function focused(page: Page): Promise<string> {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    const name = el.getAttribute("aria-label") ?? el.textContent?.trim().slice(0, 40) ?? "";
    return `${el.tagName.toLowerCase()}${el.className ? `.${String(el.className).split(" ").join(".")}` : ""} "${name}"`;
  });
}

/** Whether the focus is on an element that `selector` (a Playwright selector) finds. */
export const isFocused = (page: Page, selector: string) =>
  page.locator(selector).evaluateAll((els) => els.some((e) => e === document.activeElement));

/** Presses Tab until the focus is on an element matching `selector`; fails after `most` presses. */
export async function tabTo(page: Page, selector: string, most = 150): Promise<void> {
  for (let i = 0; i < most; i += 1) {
    if (await isFocused(page, selector)) return;
    await page.keyboard.press("Tab");
  }
  throw new Error(`Tab never reached ${selector}; the focus is on ${await focused(page)}`);
}

/** How far the keyboard's ring reaches beyond a control: its 2-pixel outline 2 pixels out. */
const RING = 4;

/**
 * Where the focused control, with its ring, cannot be seen whole: clipped by
 * the chip row's own scroller, or (in the scrolling column) under the sticky
 * chip bar. Null when it can, or when it is elsewhere.
 */
export function focusHidden(page: Page): Promise<string | null> {
  return page.evaluate((ring) => {
    const el = document.activeElement;
    const bar = document.querySelector(".main .chipbar");
    if (!el || el === document.body || !bar || !el.closest(".main")) return null;
    const r = el.getBoundingClientRect();
    const name = el.getAttribute("aria-label") ?? el.textContent?.trim().slice(0, 40) ?? "";
    const scroller = el.closest(".chipbar__scroll");
    if (scroller) {
      const s = scroller.getBoundingClientRect();
      const inside = r.left - ring >= s.left && r.right + ring <= s.right && r.top - ring >= s.top && r.bottom + ring <= s.bottom;
      return inside ? null : `"${name}" is clipped by the chip row`;
    }
    if (bar.contains(el)) return null;
    const b = bar.getBoundingClientRect();
    const under = r.top - ring < b.bottom && r.bottom + ring > b.top;
    return under ? `"${name}" (${Math.round(r.top)}–${Math.round(r.bottom)}) is under the chip bar (to ${Math.round(b.bottom)})` : null;
  }, RING);
}

export const railEntry = (label: string) => `nav[aria-label="Sections"] button:has(.label:text-is("${label}"))`;

/**
 * Opens a dialog from the control the focus is on, walks it with Tab and
 * Shift+Tab well past its last control both ways, and closes it with Escape:
 * the focus never reaches the page behind, and comes back to the opener.
 * Past the dialog's last control the browser may take the focus into its
 * own toolbar (nothing in the page has it then) before the dialog's first.
 * The focus never rests on the page's body.
 */
export async function walkDialog(page: Page, opener: string, label: string): Promise<void> {
  await tabTo(page, opener);
  await page.keyboard.press("Enter");
  await page.waitForSelector("dialog[open] .modal");
  // The focus is in the browser once the page has given it up: the page learns that a moment
  // after the key, and a key pressed before then would start from the control it left.
  const where = async () => {
    await page.waitForFunction(() => {
      const el = document.activeElement;
      return (el && el !== document.body) || !document.hasFocus();
    }, undefined, { timeout: 10_000 }).catch(() => undefined);
    return page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return document.hasFocus() ? "the page's body" : "browser";
      return el.closest("dialog[open]") ? "dialog" : "page";
    });
  };
  expect(await where(), `${label}: the focus starts inside`).toBe("dialog");
  let previous = "dialog";
  for (const key of [...Array(14).fill("Tab"), ...Array(14).fill("Shift+Tab")]) {
    await page.keyboard.press(key);
    const now = await where();
    expect(now, `${label}: ${key} took the focus to ${await focused(page)}`).not.toMatch(/page/);
    expect([previous, now], `${label}: ${key} did not come back into the dialog`).not.toEqual(["browser", "browser"]);
    previous = now;
  }
  if (previous !== "dialog") await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Escape");
  await page.waitForSelector("dialog", { state: "detached" });
  expect(await isFocused(page, opener), `${label}: the focus went to ${await focused(page)}`).toBe(true);
}
