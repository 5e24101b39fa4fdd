// Presenting in Debian's Chromium on the browser build, against the real
// catalogue server seeded with the ci profile: the stage in its own pop-up
// showing the asset and nothing of the cockpit, without a word before the
// asset, black when blanked, closed by hand and opened again; the inline
// layout when the pop-up is blocked, run by keys; and a stage page opened on
// its own.
//
// The library's run-of-show controls are another screen's; the session is
// started through the page handle that this test's build carries
// (KELVOR_AUTOMATION=1), which release builds never do.
import { mkdir, mkdtemp, readFile, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { startConsoleServer, type ConsoleServer } from "../../interface/tests/api/consoleServer";
import {
  launchChromium,
  launchChromiumAllowingPopups,
  removeFolder,
  sideBySide,
  type Served,
} from "./harness";
import { freshContext, SCREENSHOTS, serveInterface, signIn } from "./interfaceSite";
import { ITEM_ON_STAGE, readStageText, recorderScript, wordsIn } from "../stageText";

vi.setConfig({ testTimeout: 120_000, hookTimeout: 400_000 });

interface PageItem {
  itemId: string;
  title: string;
  kind: "video" | "image" | "deck";
  clientName: string | null;
  tags: { signals: { showWhen: string | null; avoidWhen: string | null } };
  artifacts: Array<{ id: string; pageCount: number | null }>;
  presentationArtifactId: string;
}
interface PageState {
  status: string;
  notice: string | null;
  error: string | null;
  sync: { running: boolean };
  manifest: { items: PageItem[] } | null;
  blobs: Record<string, unknown>;
  presenting: { active: boolean; index: number; blank: boolean; deckPage: number; queue: string[] };
}

let server: ConsoleServer;
/** When the rep's last click was: the browser lets a pop-up through for a few seconds after one. */
let signedInAt = 0;
let out = "";
let site: Served;
const browsers: Browser[] = [];
const contexts: BrowserContext[] = [];

beforeAll(async () => {
  server = await startConsoleServer("ci");
  out = await mkdtemp(join(tmpdir(), "kelvor-presenting-"));
  site = await serveInterface(out, server.baseUrl, { automation: true, production: true });
  // Every stage page Present opens is watched for words from its first script
  // on: the served page carries the recorder itself (it does nothing outside a
  // stage page). Neither an init script (Chromium runs it in the pop-up's
  // first, blank document) nor intercepting the pop-up's request (its first
  // request can start before the interception is in place) would see every one.
  const index = join(out, "index.html");
  const html = await readFile(index, "utf8");
  if (!html.includes("<head>")) throw new Error("the built page has no <head> for the stage recorder");
  await writeFile(index, html.replace("<head>", `<head>${recorderScript(ITEM_ON_STAGE)}`));
  await mkdir(SCREENSHOTS, { recursive: true });
});

afterEach(async () => {
  for (const c of contexts.splice(0)) await c.close();
});

afterAll(async () => {
  for (const b of browsers.splice(0)) await b.close();
  await site?.close();
  await server?.stop();
  if (out) await removeFolder(out);
});

async function open(browser: Browser, query = ""): Promise<{ context: BrowserContext; page: Page }> {
  const context = await freshContext(browser);
  contexts.push(context);
  const page = await context.newPage();
  await page.goto(`${site.origin}/index.html${query}`);
  return { context, page };
}

/**
 * Runs an expression in the page as no user gesture would: Playwright's own
 * evaluation counts as one, and a gesture lets a pop-up through.
 */
async function evaluateQuietly<T>(page: Page, expression: string): Promise<T> {
  const cdp = await page.context().newCDPSession(page);
  try {
    const answer = await cdp.send("Runtime.evaluate", {
      expression,
      returnByValue: true,
      awaitPromise: true,
      userGesture: false,
    });
    if (answer.exceptionDetails) throw new Error(answer.exceptionDetails.text);
    return answer.result.value as T;
  } finally {
    await cdp.detach();
  }
}

const pageState = (page: Page) => evaluateQuietly<PageState>(page, "window.__KELVOR_AUTOMATION__.state()");

async function stateUntil(page: Page, ready: (s: PageState) => boolean, timeout = 20_000): Promise<PageState> {
  let last: PageState | null = null;
  await expect
    .poll(
      async () => {
        last = await pageState(page);
        return ready(last);
      },
      { timeout, interval: 100 },
    )
    .toBe(true);
  return last!;
}

function present(page: Page, itemIds: string[]): Promise<void> {
  return evaluateQuietly(page, `void window.__KELVOR_AUTOMATION__.presenting.present(${JSON.stringify(itemIds)}, 0)`);
}

/** Signs the rep in and waits for one mirrored item of each kind. */
async function signedInAndMirrored(page: Page) {
  const rep = server.accounts.find((a) => a.role === "rep" && a.active && !a.mustChangePassword)!;
  await page.waitForSelector("#login-email");
  await signIn(page, rep.email, rep.password);
  signedInAt = Date.now();
  const state = await stateUntil(
    page,
    (s) =>
      s.status === "ready" &&
      !s.sync.running &&
      ["video", "image", "deck"].every((kind) => s.manifest?.items.some((i) => i.kind === kind && s.blobs[i.itemId])),
    90_000,
  );
  const pick = (kind: PageItem["kind"]) => state.manifest!.items.find((i) => i.kind === kind && state.blobs[i.itemId])!;
  const deck = pick("deck");
  const pages = deck.artifacts.find((a) => a.id === deck.presentationArtifactId)?.pageCount ?? 0;
  return { state, video: pick("video"), image: pick("image"), deck, pages };
}

/** Every text of the catalogue a client must never read off the shared screen. */
function privateTexts(state: PageState): string[] {
  return state.manifest!.items
    .flatMap((i) => [i.title, i.clientName ?? "", i.tags.signals.showWhen ?? "", i.tags.signals.avoidWhen ?? ""])
    .filter((t) => t.length > 3);
}

/**
 * Waits until the stage page shows the deck's first page painted, with no
 * words over it: what a stage pop-up that never got the state would not do.
 */
async function drawsTheDeck(stage: Page): Promise<void> {
  await stage.waitForSelector("[data-page='1'] canvas[data-drawn-width]", { timeout: 15_000 });
  const inked = await stage.$eval("[data-page='1'] canvas", (canvas) => {
    const c = canvas as HTMLCanvasElement;
    const px = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
    let ink = 0;
    for (let i = 0; i < px.length; i += 4) if (px[i]! < 200 || px[i + 1]! < 200 || px[i + 2]! < 200) ink += 1;
    return ink / (px.length / 4);
  });
  expect(inked).toBeGreaterThan(0.01);
  expect(await stage.$("[data-explanation]")).toBeNull();
}

/**
 * The pop-up's text, sampled from its first script to the item's first
 * paint, held no word: the client's screen was black until the item came.
 */
async function noWordBeforeTheItem(stage: Page): Promise<void> {
  await stage.waitForSelector(ITEM_ON_STAGE);
  const log = await stage.evaluate(readStageText);
  expect(log).toMatchObject({ itemSeen: true });
  expect(log!.samples.length).toBeGreaterThan(0);
  expect(wordsIn(log!)).toEqual([]);
}

/** Where the cockpit's Stop sits: on the first control's row, and flush with the foot's far end. */
function footLayout(foot: Element) {
  const buttons = [...foot.querySelectorAll("button")];
  const stop = buttons.find((b) => b.textContent === "Stop")!.getBoundingClientRect();
  const first = buttons[0]!.getBoundingClientRect();
  const box = foot.getBoundingClientRect();
  const end = box.right - parseFloat(getComputedStyle(foot).paddingRight);
  return { stopOnRow: Math.abs(stop.top - first.top) < 1, stopAtEnd: Math.abs(stop.right - end) < 1 };
}

describe("presenting in the browser build", () => {
  it("with pop-ups allowed, shows the asset alone in the stage pop-up and the preview card beside the cockpit", async () => {
    const browser = await launchChromiumAllowingPopups();
    browsers.push(browser);
    const { context, page } = await open(browser);
    const { state, video, image, deck, pages } = await signedInAndMirrored(page);
    expect(pages).toBeGreaterThan(1);

    const opened = context.waitForEvent("page");
    await present(page, [deck.itemId, video.itemId, image.itemId]);
    const stage = await opened;
    await noWordBeforeTheItem(stage);
    expect(new URL(stage.url()).search).toBe("?stage=present");
    await drawsTheDeck(stage);
    await page.waitForSelector('[data-layout="two-window"]');

    const card = await page.textContent(".present-preview__card");
    expect(card).toContain("Sharing in a separate Stage window");
    expect(card).toContain(deck.title);
    expect(card).toContain(
      "Share the separate Stage pop-up window — not this one. That window contains only the asset, so nothing on this cockpit is ever seen by the client.",
    );
    expect(card).toContain(`page 1 of ${pages}`);

    // The rep pages in the shared window; the cockpit follows.
    await stage.keyboard.press("PageDown");
    await stateUntil(page, (s) => s.presenting.deckPage === 2);
    await page.waitForSelector(`text=2 / ${pages}`);

    // Nothing of the cockpit, the catalogue's words or the plan is on the shared page.
    const shared = await stage.evaluate(() => document.body.innerText);
    for (const secret of [...privateTexts(state), "Stop", "Blank screen", "Up next", "Share the", "Sharing"]) {
      expect({ secret, shown: shared.includes(secret) }).toEqual({ secret, shown: false });
    }
    expect(await stage.title()).toBe("Kelvor Zuzozeviz");

    await page.evaluate(() => document.fonts.ready);
    await sideBySide(browser, await page.screenshot(), await stage.screenshot(), join(SCREENSHOTS, "browser-presenting.png"));

    // The deck column scrolls without a bar: nothing but the asset is on the shared page.
    expect(await stage.$eval(".deck-scroll", (el) => (el as HTMLElement).offsetWidth - el.clientWidth)).toBe(0);

    // Blank from the cockpit: the shared page goes plain black, without a word.
    await page.click("text=Blank screen");
    await stage.waitForSelector('[data-blank="true"]');
    expect(await stage.evaluate(() => document.body.innerText.trim())).toBe("");
    expect(await stage.$("[data-explanation]")).toBeNull();
    // Stop stays at the far end of the cockpit's foot, on the row of the other controls.
    expect(await page.$eval(".cockpit__foot", footLayout)).toEqual({ stopOnRow: true, stopAtEnd: true });
    await page.click("text=Resume screen");
    await stage.waitForSelector("canvas[data-drawn-width]");

    // The rep closes the pop-up by hand: the cockpit says so, and opens it again on the same item.
    await stage.close();
    await page.waitForSelector('[data-stage-window="closed"]');
    expect(await page.textContent(".present-preview__card")).not.toContain("Sharing in a separate Stage window");
    await page.evaluate(() => document.fonts.ready);
    await page.screenshot({ path: join(SCREENSHOTS, "browser-presenting-stage-closed.png") });
    const reopened = context.waitForEvent("page");
    await page.click("text=Open the Stage window");
    const again = await reopened;
    await noWordBeforeTheItem(again);
    await drawsTheDeck(again);
    await page.waitForSelector(".present-preview__card:not([data-stage-window])");

    // Closed by hand once more, Stop ends the session without a word about other copies.
    await again.close();
    await page.waitForSelector('[data-stage-window="closed"]');
    // Stopped through the page handle, so that the test waits for the stop's own look at the windows.
    await evaluateQuietly(page, "window.__KELVOR_AUTOMATION__.presenting.stopPresenting()");
    await page.waitForSelector('[data-screen="library"]');
    expect(await pageState(page)).toMatchObject({ notice: null, error: null });
  });

  it("with pop-ups blocked, presents inline and runs a deck by keys from its first page into the next item", async () => {
    const browser = await launchChromium();
    browsers.push(browser);
    const { page } = await open(browser);
    const { video, deck, pages } = await signedInAndMirrored(page);

    // Past the sign-in click's activation, so that nothing but the blocker decides.
    await new Promise((done) => setTimeout(done, Math.max(0, signedInAt + 5500 - Date.now())));
    await present(page, [deck.itemId, video.itemId]);
    await page.waitForSelector('[data-layout="inline"]');
    const started = await stateUntil(page, (s) => s.presenting.active && s.notice !== null);
    expect(started.notice).toBe("The browser blocked the stage window. Allow pop-ups for this app, then press Present again.");
    await page.waitForSelector(".present-stage canvas[data-drawn-width]");
    expect(await page.textContent(".present-stage__caption")).toBe(
      "browser mode · the cockpit is on the same screen and will be shared with the client",
    );

    for (let p = 2; p <= pages; p += 1) {
      await page.keyboard.press("ArrowRight");
      await stateUntil(page, (s) => s.presenting.deckPage === p);
      if (p === 2) {
        await page.waitForSelector(`text=2 / ${pages}`);
        await page.evaluate(() => document.fonts.ready);
        await page.screenshot({ path: join(SCREENSHOTS, "browser-presenting-inline.png") });
      }
    }
    // PageDown never moves an item; the next ArrowRight does.
    await page.keyboard.press("PageDown");
    expect((await pageState(page)).presenting).toMatchObject({ index: 0, deckPage: pages });
    await page.keyboard.press("ArrowRight");
    await stateUntil(page, (s) => s.presenting.index === 1);
    await page.waitForSelector(".present-stage video");

    await page.keyboard.press("ArrowLeft");
    await stateUntil(page, (s) => s.presenting.index === 0 && s.presenting.deckPage === 1);
    await page.keyboard.press("Escape");
    await stateUntil(page, (s) => s.presenting.blank);
    await page.keyboard.press("Control+b");
    await stateUntil(page, (s) => !s.presenting.blank);
    await page.waitForSelector(".present-stage canvas[data-drawn-width]");
  });

  it("shows a stage page opened on its own as the window to share, not as black", async () => {
    const browser = await launchChromium();
    browsers.push(browser);
    const { page } = await open(browser, "?stage=1");
    await page.waitForSelector("text=Nothing on the Stage yet.");
    expect(await page.evaluate(() => document.body.innerText.trim())).toBe(
      "Nothing on the Stage yet.\n\nPress Present in the main window. This is the window to share.",
    );
    const look = await page.$eval("[data-explanation]", (e) => {
      const css = getComputedStyle(e);
      return { background: css.backgroundColor, pointer: css.pointerEvents };
    });
    expect(look).toEqual({ background: "rgb(0, 0, 0)", pointer: "none" });
  });
});
