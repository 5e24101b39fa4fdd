// Decks in the real shell: the covers the provider draws once the decks are
// mirrored (on the test page, read back pixel by pixel, and on the library's
// cards), a seeded deck in the viewer on the test page (page 1 drawn, page
// 99 showing the last page, a link annotation calling back with its address
// and opening the linked player), an outside page framed by the player:
// sandboxed, still playing its video, and unable to reach a shell command; and
// a deck of mixed page shapes, every page drawn in its own shape.
import { execFile } from "node:child_process";
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:https";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { describe, expect } from "vitest";
import type { SeededAccount } from "../browser/mirrorConsole.js";
import { desktopTest, type Desktop } from "./harness/desktop.js";
import { MIXED_SHAPES, mixedShapesPdf } from "./harness/pdf.js";
import { decodePng, tally } from "./harness/png.js";
import { waitFor } from "./harness/processes.js";
import type { BrowsingContext } from "./harness/webdriver.js";
import { submitForm } from "./harness/page.js";
import { SCREENSHOT_FOLDER } from "../screenshotFolder.js";

const run = promisify(execFile);
const TEST_PAGE = "app://localhost/test-pages/deck.html";
const LINKED_DECK = "Stadium experience proposal with video links";
const REFUSAL = "the shell refused the call: it did not come from the application's own page";
/** Set KELVOR_UPDATE_SCREENSHOTS=1 to keep the pictures of the viewer and the player under build/screenshots. */
const SCREENSHOTS = process.env.KELVOR_UPDATE_SCREENSHOTS ? SCREENSHOT_FOLDER : null;

interface StateDocument {
  local: { versions: Record<string, { state: string }> };
  blobs: Record<string, { handle: string }>;
}

/** The rectangle of `selector` in the viewport's pixels, or null. */
function rectOf(page: BrowsingContext, selector: string) {
  return page.run((s: string) => {
    const el = document.querySelector(s);
    if (!el) return null;
    const r = el.getBoundingClientRect();
    const k = window.devicePixelRatio || 1;
    const top = Math.max(0, r.top);
    const bottom = Math.min(window.innerHeight, r.bottom);
    return { x: r.left * k, y: top * k, width: r.width * k, height: Math.max(0, bottom - top) * k, top: r.top };
  }, selector);
}

/** Pixels of what the window shows inside `selector`. */
async function shownIn(page: BrowsingContext, selector: string) {
  // Two frames: what was drawn into the canvas has then reached the screen.
  await page.run(async () => {
    for (let i = 0; i < 2; i += 1) await new Promise((done) => requestAnimationFrame(() => done(null)));
  });
  const rect = await rectOf(page, selector);
  if (!rect) throw new Error(`nothing matches ${selector}`);
  return tally(decodePng(await page.screenshot()), rect);
}

async function keepScreenshot(page: BrowsingContext, name: string) {
  if (!SCREENSHOTS) return;
  await mkdir(SCREENSHOTS, { recursive: true });
  await page.run(async () => {
    for (let i = 0; i < 2; i += 1) await new Promise((done) => requestAnimationFrame(() => done(null)));
  });
  await writeFile(join(SCREENSHOTS, name), await page.screenshot());
}

/** An https page on loopback (self-signed) that plays a video and reports what its script could do. */
async function outsidePage(dir: string) {
  await run("openssl", [
    "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", join(dir, "key.pem"), "-out", join(dir, "cert.pem"),
  ]);
  await run("ffmpeg", [
    "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=6",
    "-c:v", "libvpx", "-b:v", "400k", "-an", join(dir, "reel.webm"),
  ], { timeout: 120_000 });
  const video = await readFile(join(dir, "reel.webm"));
  const page = `<!doctype html><html><body style="margin:0;background:#123">
<video id="reel" src="/reel.webm" autoplay muted loop playsinline style="width:100%;height:100%"></video>
<script>window.ranScript = true;</script></body></html>`;
  const requests: string[] = [];
  const server = createServer(
    { key: await readFile(join(dir, "key.pem")), cert: await readFile(join(dir, "cert.pem")) },
    (req, res) => {
      requests.push(req.url ?? "");
      if (req.url === "/reel.webm") {
        res.writeHead(200, { "content-type": "video/webm", "content-length": video.length });
        res.end(video);
      } else {
        res.writeHead(200, { "content-type": "text/html" });
        res.end(page);
      }
    },
  );
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  return {
    origin: `https://127.0.0.1:${(server.address() as AddressInfo).port}`,
    requests,
    close: () =>
      new Promise<void>((done) => {
        server.close(() => done());
        server.closeAllConnections();
      }),
  };
}

/**
 * Signs a rep in and waits for the library, which opens once everything is
 * mirrored. The accounts come from the seed's file and everything else from
 * the shell: a connection of this process to the catalogue server would be
 * closed by the server first and hold its port for the next test.
 */
async function signInAndMirror(d: Desktop): Promise<StateDocument> {
  const seeded = JSON.parse(await readFile(join(d.server!.dataDir, "seed-accounts.json"), "utf8")) as {
    accounts: SeededAccount[];
  };
  const rep = seeded.accounts.find((a) => a.role === "rep" && a.active && !a.mustChangePassword)!;
  await d.step("wait for the sign-in form", () =>
    waitFor("the sign-in form", () => d.main.run(() => document.getElementById("login-email") !== null)),
  );
  await d.step("sign in as a rep", () => submitForm(d.main, { "login-email": rep.email, "login-password": rep.password }));
  await d.step("wait for the library, once everything is mirrored", () =>
    waitFor(
      "the library",
      () => d.main.run(() => document.querySelector("[data-screen='library']") !== null || null),
      90_000,
      500,
    ),
  );
  const text = (await d.main.run(() => window.__SHELL_BRIDGE__.invoke("state_read"))) as string;
  return JSON.parse(text) as StateDocument;
}

describe("decks in the desktop shell", () => {
  desktopTest(
    "draws deck covers and pages, follows the asked page, opens links on the stage and frames an outside page in a sandbox",
    async (d) => {
      const state = await signInAndMirror(d);

      await d.step("open the covers on the test page", () => d.main.navigate(`${TEST_PAGE}?covers`));
      const decks = await d.step("wait for the catalogue's decks on the test page", () =>
        waitFor("the decks listed", () =>
          d.main.run(() => {
            const rows = [...document.querySelectorAll("li[data-item]")];
            return rows.length > 0
              ? rows.map((li) => ({ itemId: li.getAttribute("data-item")!, title: li.querySelector("span")!.textContent! }))
              : null;
          }),
        ),
      );
      expect(decks.length).toBeGreaterThan(1);
      for (const deck of decks) expect(state.local.versions[deck.itemId]?.state).toBe("ready");
      // A cover is read back through an image bitmap once its picture has been
      // decoded and a frame has passed: read at once, a picture can come out
      // black. One read that is all white or black is read again.
      const covers = await d.step("wait for a drawn cover on every mirrored deck", () =>
        waitFor(
          "a drawn cover on every deck",
          () =>
            d.main.run(async (count: number) => {
              const images = [...document.querySelectorAll<HTMLImageElement>("li[data-item] img")];
              if (images.length < count) return null;
              const read = await Promise.all(
                images.map(async (img) => {
                  await img.decode();
                  await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(null))));
                  const bitmap = await createImageBitmap(img);
                  const canvas = document.createElement("canvas");
                  canvas.width = bitmap.width;
                  canvas.height = bitmap.height;
                  const g = canvas.getContext("2d")!;
                  g.drawImage(bitmap, 0, 0);
                  const px = g.getImageData(0, 0, canvas.width, canvas.height).data;
                  let plain = 0;
                  for (let i = 0; i < px.length; i += 4) {
                    const [r, gr, b] = [px[i]!, px[i + 1]!, px[i + 2]!];
                    if ((r > 245 && gr > 245 && b > 245) || (r < 10 && gr < 10 && b < 10)) plain += 1;
                  }
                  return {
                    title: img.closest("li")!.querySelector("span")!.textContent,
                    src: img.src.slice(0, 5),
                    width: bitmap.width,
                    plainShare: plain / (px.length / 4),
                  };
                }),
              );
              const plain = read.filter((cover) => cover.plainShare >= 0.9);
              if (plain.length > 0) throw new Error(`covers all white or black: ${JSON.stringify(plain)}`);
              return read;
            }, decks.length),
          60_000,
          500,
        ),
      );
      for (const cover of covers) expect(cover).toMatchObject({ src: "blob:", width: 1280 });

      await d.step("open the library again", () => d.main.navigate("app://localhost/index.html"));
      await d.step("wait for the library's deck cards to show their drawn covers", () =>
        waitFor(
          "a drawn cover on every deck card",
          () =>
            d.main.run((titles: string[]) => {
              const cards = [...document.querySelectorAll<HTMLElement>("button.mcard")];
              return titles.every((title) =>
                cards.some((c) => c.getAttribute("aria-label") === title && c.querySelector("img[src^='blob:']")),
              ) || null;
            }, decks.map((deck) => deck.title)),
          60_000,
          500,
        ),
      );

      const linked = decks.find((deck) => deck.title === LINKED_DECK)!;
      const handle = state.blobs[linked.itemId]!.handle;
      await d.step("open the linked deck in the viewer", () =>
        d.main.navigate(`${TEST_PAGE}?handle=${encodeURIComponent(handle)}&page=1`),
      );
      await d.step("wait for page 1 to be drawn", () =>
        waitFor("page 1 drawn", () => d.main.run(() => document.querySelector("[data-page='1'] canvas[data-drawn-width]") !== null)),
      );
      expect(await d.main.run(() => window.__deckProbe.loaded)).toEqual([8]);
      const first = await d.step("read page 1 from a screenshot", () => shownIn(d.main, "[data-page='1']"));
      expect(first.other / first.total).toBeGreaterThan(0.5);
      await d.step("keep a picture of the viewer", () => keepScreenshot(d.main, "desktop-deck-viewer.png"));

      await d.step("ask for page 99", () => d.main.run(() => window.__deckProbe.setPage(99)));
      await d.step("wait for the last page at the top of the view", () =>
        waitFor("page 8 shown and drawn", async () => {
          const top = (await rectOf(d.main, "[data-page='8']"))?.top;
          const drawn = await d.main.run(() => document.querySelector("[data-page='8'] canvas[data-drawn-width]") !== null);
          return drawn && top !== undefined && Math.abs(top) < 2 ? true : null;
        }),
      );
      expect((await d.main.run(() => window.__deckProbe.pages)).at(-1)).toBe(8);
      const last = await shownIn(d.main, "[data-page='8']");
      expect(last.other / last.total).toBeGreaterThan(0.5);

      await d.step("go to page 2, which links a film on YouTube", () => d.main.run(() => window.__deckProbe.setPage(2)));
      await d.step("wait for the link area", () =>
        waitFor("the link area on page 2", () =>
          d.main.run(() => document.querySelector("[data-page='2'] button[aria-label='Open YouTube link']") !== null),
        ),
      );
      await d.step("click the link area", () => d.main.click("[data-page='2'] button[aria-label='Open YouTube link']"));
      expect(await d.main.run(() => window.__deckProbe.links)).toEqual(["https://www.youtube.com/watch?v=aqz-KE-bpKQ"]);
      const player = await d.main.run(() => {
        const frame = document.querySelector<HTMLIFrameElement>(".stage-player iframe");
        return { title: frame?.title, src: frame?.getAttribute("src"), sandbox: frame?.getAttribute("sandbox") ?? null };
      });
      expect(player).toEqual({
        title: "YouTube player",
        src: "https://www.youtube.com/embed/aqz-KE-bpKQ?autoplay=1&rel=0&modestbranding=1",
        sandbox: null,
      });
      await d.step("go back to the deck", () => d.main.click(".stage-player__bar button:last-child"));
      expect(await d.main.run(() => document.querySelector(".stage-player") === null)).toBe(true);

      const dir = await mkdtemp(join(tmpdir(), "kelvor-outside-"));
      const outside = await d.step("serve an outside page over https", () => outsidePage(dir));
      try {
        await d.step("open the outside page in the player", () =>
          d.main.navigate(`${TEST_PAGE}?player=${encodeURIComponent(`${outside.origin}/reel`)}`),
        );
        const sandbox = await d.step("wait for the player's frame", () =>
          waitFor("the player's frame", () =>
            d.main.run(() => document.querySelector(".stage-player iframe")?.getAttribute("sandbox") ?? null),
          ),
        );
        expect(sandbox).toBe("allow-scripts allow-same-origin allow-presentation allow-popups");
        const playing = await d.step("wait for the framed video to play", () =>
          waitFor(
            "the framed page's video playing",
            () =>
              d.main.inFrame(".stage-player iframe", () => {
                const video = document.getElementById("reel") as HTMLVideoElement | null;
                return video && video.currentTime > 1 && !video.paused
                  ? { ran: (window as unknown as { ranScript?: boolean }).ranScript === true, time: video.currentTime }
                  : null;
              }),
            30_000,
            500,
          ),
        );
        expect(playing.ran).toBe(true);
        await d.step("keep a picture of the player", () => keepScreenshot(d.main, "desktop-stage-player.png"));

        const tried = await d.step("try every way to a command from the framed page", () =>
          d.main.inFrame(".stage-player iframe", async (refusal: string) => {
            const out: Record<string, unknown> = { origin: window.origin, hasBridge: "__SHELL_BRIDGE__" in window };
            try {
              out.parentBridge = typeof (parent as unknown as Window).__SHELL_BRIDGE__;
            } catch {
              out.parentBridge = "blocked";
            }
            try {
              (top as Window).location.href = `${window.origin}/elsewhere`;
              out.topNavigation = "allowed";
            } catch {
              out.topNavigation = "blocked";
            }
            const channel = (window as unknown as {
              webkit?: { messageHandlers?: Record<string, { postMessage(m: string): Promise<unknown> }> };
            }).webkit?.messageHandlers?.kelvorBridge;
            out.hasChannel = !!channel;
            if (channel) {
              const attempt = (message: Record<string, unknown>) =>
                channel.postMessage(JSON.stringify(message)).then(
                  (reply) => {
                    const r = reply as { ok?: boolean; error?: string };
                    return r && r.ok === false && r.error === refusal ? "refused" : JSON.stringify(reply);
                  },
                  (e) => `rejected: ${String(e)}`,
                );
              out.write = await attempt({ kind: "command", name: "state_write", args: { json: "from the frame" } });
              out.guessed = await attempt({
                kind: "command",
                name: "state_write",
                args: { json: "from the frame" },
                secret: "0".repeat(64),
              });
            }
            return out;
          }, REFUSAL),
        );
        // The frame reaches the shell's message channel, as every frame does, and is refused there.
        expect(tried).toEqual({
          origin: outside.origin,
          hasBridge: false,
          parentBridge: "blocked",
          topNavigation: "blocked",
          hasChannel: true,
          write: "refused",
          guessed: "refused",
        });
        expect(await d.main.url()).toContain(TEST_PAGE);
        expect(outside.requests).not.toContain("/elsewhere");
        const stored = (await d.main.run(() => window.__SHELL_BRIDGE__.invoke("state_read"))) as string;
        expect(stored).not.toContain("from the frame");
      } finally {
        await outside.close();
        await rm(dir, { recursive: true, force: true });
      }
    },
    { timeout: 240_000, capabilities: { acceptInsecureCerts: true } },
  );

  desktopTest("draws every page of a deck of mixed shapes in its own shape, at the deck's width", async (d) => {
    // A stored file of the laptop's own, so the shell's media server serves it like a mirrored deck.
    const file = join(d.dataDir, "mixed-shapes.pdf");
    await mkdir(d.dataDir, { recursive: true });
    await writeFile(file, mixedShapesPdf());
    await d.step("open the deck in the viewer", () =>
      d.main.navigate(`${TEST_PAGE}?handle=${encodeURIComponent(file)}&page=1`),
    );
    // The viewer gives far pages' bitmaps back, so each page is measured while it is in view.
    const shapes: Array<{ page: number; widthShare: number; bitmap: number; shown: number }> = [];
    for (const { page } of MIXED_SHAPES) {
      shapes.push(
        await d.step(`show page ${page} and measure it once drawn`, async () => {
          await d.main.run((p: number) => window.__deckProbe.setPage(p), page);
          return waitFor(`page ${page} drawn`, () =>
            d.main.run((p: number) => {
              const slot = document.querySelector<HTMLElement>(`[data-page='${p}']`)!;
              const canvas = slot.querySelector<HTMLCanvasElement>("canvas[data-drawn-width]");
              if (!canvas) return null;
              const box = slot.getBoundingClientRect();
              const column = document.querySelector(".deck-scroll")!.getBoundingClientRect();
              return {
                page: p,
                widthShare: Math.round((box.width / column.width) * 100) / 100,
                bitmap: canvas.width / canvas.height,
                shown: box.width / box.height,
              };
            }, page) as Promise<{ page: number; widthShare: number; bitmap: number; shown: number } | null>,
          );
        }),
      );
    }

    // Nothing but the pages shows at the column's right edge while it scrolls: no scroll bar.
    const scrolled = await d.step("scroll and look at the column's right edge at once", async () => {
      await d.main.run(() => {
        document.querySelector<HTMLElement>(".deck-scroll")!.scrollTop -= 300;
      });
      return decodePng(await d.main.screenshot());
    });
    let barRows = 0;
    for (let y = 0; y < scrolled.height; y += 1) {
      const at = (x: number) => (y * scrolled.width + x) * 4;
      const [edge, inside] = [at(scrolled.width - 5), at(scrolled.width - 95)];
      let diff = 0;
      for (let c = 0; c < 3; c += 1) diff += Math.abs(scrolled.rgba[edge + c]! - scrolled.rgba[inside + c]!);
      if (diff > 40) barRows += 1;
    }
    expect(barRows).toBe(0);

    // The bitmap has the page's own proportions (within a pixel's rounding), and the slot shows it unstretched.
    const near = (ratio: number, width: number, height: number) => Math.abs(ratio / (width / height) - 1) < 0.01;
    expect(
      shapes.map(({ page, widthShare, bitmap, shown }) => {
        const own = MIXED_SHAPES.find((p) => p.page === page)!;
        return { page, widthShare, bitmap: near(bitmap, own.width, own.height), shown: near(shown, own.width, own.height) };
      }),
    ).toEqual(MIXED_SHAPES.map(({ page }) => ({ page, widthShare: 1, bitmap: true, shown: true })));
    await d.step("park on the landscape page 2 for a picture", async () => {
      await d.main.run(() => window.__deckProbe.setPage(2));
      await waitFor("page 2 at the top of the view", async () => {
        const top = (await rectOf(d.main, "[data-page='2']"))?.top;
        return top !== undefined && Math.abs(top) < 2 ? true : null;
      });
    });
    // The white square on page 2 is still a square on the screen.
    const square = await d.step("measure page 2's square on the screen", async () => {
      await d.main.run(async () => {
        for (let i = 0; i < 2; i += 1) await new Promise((done) => requestAnimationFrame(() => done(null)));
      });
      const rect = (await rectOf(d.main, "[data-page='2']"))!;
      return whiteBox(decodePng(await d.main.screenshot()), rect);
    });
    expect(square.width).toBeGreaterThan(50);
    expect(Math.abs(square.width / square.height - 1)).toBeLessThan(0.05);
    // The picture shows where the portrait page 1 gives way to the landscape page 2.
    await d.main.run(() => {
      const column = document.querySelector<HTMLElement>(".deck-scroll")!;
      column.scrollTop = document.querySelector<HTMLElement>("[data-page='2']")!.offsetTop - 150;
    });
    await keepScreenshot(d.main, "desktop-deck-mixed-shapes.png");
  });
});

/** The bounding box of the white pixels inside `rect` of a picture. */
function whiteBox(picture: ReturnType<typeof decodePng>, rect: { x: number; y: number; width: number; height: number }) {
  let [left, top, right, bottom] = [Infinity, Infinity, -Infinity, -Infinity];
  const x1 = Math.min(picture.width, Math.floor(rect.x + rect.width));
  const y1 = Math.min(picture.height, Math.floor(rect.y + rect.height));
  for (let y = Math.max(0, Math.floor(rect.y)); y < y1; y += 1) {
    for (let x = Math.max(0, Math.floor(rect.x)); x < x1; x += 1) {
      const i = (y * picture.width + x) * 4;
      if (picture.rgba[i]! > 245 && picture.rgba[i + 1]! > 245 && picture.rgba[i + 2]! > 245) {
        [left, top, right, bottom] = [Math.min(left, x), Math.min(top, y), Math.max(right, x), Math.max(bottom, y)];
      }
    }
  }
  return { width: right - left + 1, height: bottom - top + 1 };
}
