// The shipped style sheet laid out by Debian's Chromium at real window widths:
// the breakpoints, the sticky chip bar, the snackbar's bounds, title clamps,
// the run-of-show container rule and the embedded font.
import { mkdtemp, readdir, readFile, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser, Page } from "playwright-core";
import { build } from "vite";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { launchChromium, removeFolder, serveFolder, type Served } from "./harness";

vi.setConfig({ testTimeout: 60_000, hookTimeout: 180_000 });

const HERE = fileURLToPath(new URL(".", import.meta.url));
const INTERFACE = join(HERE, "..", "..", "interface");

let out = "";
let served: Served;
let browser: Browser;

beforeAll(async () => {
  out = await mkdtemp(join(tmpdir(), "kelvor-design-"));
  await build({
    root: INTERFACE,
    configFile: join(INTERFACE, "vite.config.ts"),
    logLevel: "warn",
    build: { outDir: out, emptyOutDir: true, sourcemap: false },
  });
  const sheet = (await readdir(join(out, "assets"))).find((f) => f.endsWith(".css"));
  const fixture = await readFile(join(HERE, "design", "page.html"), "utf8");
  await writeFile(join(out, "design.html"), fixture.replace("STYLESHEET", `/assets/${sheet}`));
  served = await serveFolder(out);
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await served?.close();
  if (out) await removeFolder(out);
});

async function open(width: number, height = 800): Promise<Page> {
  const page = await browser.newPage({ viewport: { width, height } });
  await page.goto(`${served.origin}/design.html`);
  await page.evaluate(() => document.fonts.ready);
  return page;
}

type Box = { top: number; bottom: number; left: number; right: number; width: number; height: number };
const box = (page: Page, selector: string): Promise<Box> =>
  page.$eval(selector, (e) => {
    const r = e.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width, height: r.height };
  });
const style = (page: Page, selector: string, name: string): Promise<string> =>
  page.$eval(selector, (e, n) => getComputedStyle(e).getPropertyValue(n), name);

describe("at window widths", () => {
  it("stacks the item page's side list under the player at 1180px and below", async () => {
    const page = await open(1400);
    for (const [width, columns] of [[1150, 1], [1180, 1], [1200, 2], [1400, 2]] as const) {
      await page.setViewportSize({ width, height: 800 });
      const player = await box(page, "#player");
      const side = await box(page, "#side");
      if (columns === 1) expect(side.top, `${width}px`).toBeGreaterThanOrEqual(player.bottom);
      else expect([side.top, side.left >= player.right], `${width}px`).toEqual([player.top, true]);
    }
    await page.close();
  });

  it("narrows the scrolling column's padding at 720px and hides the scope label at 860px", async () => {
    const cases = [
      { width: 700, padding: "16px 14px 64px", scope: "none" },
      { width: 800, padding: "22px 28px 72px", scope: "none" },
      { width: 900, padding: "22px 28px 72px", scope: "block" },
    ];
    const page = await open(1400);
    for (const c of cases) {
      await page.setViewportSize({ width: c.width, height: 800 });
      const padding = await page.$eval(".main", (e) => {
        const s = getComputedStyle(e);
        return `${s.paddingTop} ${s.paddingRight} ${s.paddingBottom}`;
      });
      expect(padding, `${c.width}px`).toBe(c.padding);
      expect(await style(page, ".appbar__scope", "display"), `${c.width}px`).toBe(c.scope);
    }
    await page.close();
  });

  it("keeps the snackbar within 440px and clear of the window's edges", async () => {
    const page = await open(1400, 600);
    for (const width of [320, 480, 1400]) {
      await page.setViewportSize({ width, height: 600 });
      const bar = await box(page, "#snackbar");
      expect(bar.left, `${width}px`).toBe(20);
      expect(bar.bottom, `${width}px`).toBe(580);
      expect(bar.width, `${width}px`).toBeLessThanOrEqual(Math.min(440, width - 40));
      // A long unbroken word wraps inside the box instead of spilling out of it.
      const spill = await page.$eval("#snackbar .snack", (e) => e.scrollWidth - e.clientWidth);
      expect(spill, `${width}px`).toBe(0);
    }
    await page.close();
  });
});

describe("the library frame", () => {
  it("holds the chip bar flush under the application bar while the grid scrolls", async () => {
    const page = await open(1400);
    const appbar = await box(page, ".appbar");
    expect((await box(page, ".chipbar")).top).toBe(appbar.bottom);
    await page.$eval(".main", (e) => (e.scrollTop = 900));
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect((await box(page, ".chipbar")).top).toBe(appbar.bottom);
    expect((await box(page, ".mediagrid")).top).toBeLessThan(appbar.bottom);
    // Only the column scrolls: the bar and the page stay put.
    expect(await page.evaluate(() => document.scrollingElement?.scrollTop)).toBe(0);
    await page.close();
  });

  it("stops a card title after two lines and a run-of-show title after one, with an ellipsis", async () => {
    const page = await open(1400);
    const card = await page.$eval("#card-title", (e) => ({
      lines: e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight),
      cut: e.scrollHeight > e.clientHeight,
    }));
    expect(card.lines).toBeCloseTo(2, 1);
    expect(card.cut).toBe(true);
    await page.$eval("#runlist", (e) => ((e as HTMLElement).style.width = "400px"));
    const row = await page.$eval("#run-title", (e) => ({
      lines: e.getBoundingClientRect().height / parseFloat(getComputedStyle(e).lineHeight),
      cut: e.scrollWidth > e.clientWidth,
      overflow: getComputedStyle(e).textOverflow,
    }));
    expect(row.lines).toBeCloseTo(1, 1);
    expect(row.cut).toBe(true);
    expect(row.overflow).toBe("ellipsis");
    await page.close();
  });

  it("drops a run-of-show list's thumbnails only when the list is narrower than 320px", async () => {
    const page = await open(1400);
    for (const [width, shown] of [[319, false], [320, true], [500, true]] as const) {
      await page.$eval("#runlist", (e, w) => ((e as HTMLElement).style.width = `${w}px`), width);
      expect(await style(page, "#run-thumb", "display") !== "none", `${width}px`).toBe(shown);
    }
    await page.close();
  });
});

it("keeps a disabled stage page button faintly visible, without a pointer", async () => {
  const page = await open(1400);
  expect(await style(page, "#prev", "opacity")).toBe("0.14");
  expect(await style(page, "#prev", "visibility")).toBe("visible");
  expect(await style(page, "#prev", "display")).not.toBe("none");
  expect(await style(page, "#prev", "cursor")).not.toBe("pointer");
  await page.close();
});

it("draws text in the embedded Manrope, fetched from the page's own origin", async () => {
  const before = served.requests.length;
  const page = await open(1400);
  expect(await page.evaluate(() => document.fonts.check('600 14px "Manrope"'))).toBe(true);
  const loaded = await page.evaluate(() =>
    [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, "")),
  );
  expect(loaded).toEqual(["Manrope"]);
  expect(served.requests.slice(before)).toContain("/fonts/manrope-latin.woff2");
  await page.close();
});
