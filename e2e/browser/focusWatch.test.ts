// The focus watch every browser test runs with (../focusWatch.ts): it names the key or click
// after which the focus came to rest where a keyboard user has lost their place, and lets be
// what the person did themselves.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchChromium, takeBrowserFocusFaults } from "./harness";

let browser: Browser;
let page: Page;

beforeAll(async () => {
  browser = await launchChromium();
  page = await browser.newPage();
});
afterAll(async () => {
  await browser?.close();
});

const PAGE = `<!doctype html><title>focus</title>
<style>.visually-hidden{position:absolute;width:1px;height:1px;overflow:hidden;clip-path:inset(50%)}</style>
<h1 class="visually-hidden" tabindex="-1">Heading</h1>
<p>Some words</p>
<button id="leaves" onclick="setTimeout(() => this.remove(), 20)">Leaves</button>
<button id="hands-on" onclick="document.querySelector('h1').focus()">Hands on</button>
<button id="stays">Stays</button>`;

/** The faults the watch has reported once it has had time to see a focus rest. */
async function faultsAfter(act: () => Promise<void>) {
  await page.goto(`data:text/html,${encodeURIComponent(PAGE)}`);
  takeBrowserFocusFaults();
  await act();
  await page.waitForTimeout(600);
  return takeBrowserFocusFaults().map((f) => `${f.action} → ${f.where}`);
}

describe("the focus watch", () => {
  it.each([
    ["a click on a control that leaves", () => page.click("#leaves"), ['click on button "Leaves" → the page\'s body']],
    ["Enter on a control that leaves", async () => {
      await page.focus("#leaves");
      await page.keyboard.press("Enter");
    }, ['key Enter on button "Leaves" → the page\'s body']],
    ["Enter on a control that hands the focus to a hidden heading", async () => {
      await page.focus("#hands-on");
      await page.keyboard.press("Enter");
    }, ['key Enter on button "Hands on" → h1 "Heading", which is drawn too small to see']],
    ["a click that hands the focus to a hidden heading", () => page.click("#hands-on"), []],
    ["a click on the page's words", () => page.click("p"), []],
    ["a key pressed on a page with the focus on its body", () => page.keyboard.press("PageDown"), []],
    ["Enter on a control that stays", async () => {
      await page.focus("#stays");
      await page.keyboard.press("Enter");
    }, []],
  ] as const)("%s", async (_name, act, expected) => {
    expect(await faultsAfter(act)).toEqual(expected);
  });
});
