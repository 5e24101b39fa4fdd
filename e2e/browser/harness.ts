// What the browser tests stand on: the fixture page built by Vite, a static
// server for it, a second loopback origin that serves artifact bytes with
// CORS (as the catalogue server's media routes do), and Debian's Chromium.
import { spawnSync } from "node:child_process";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext } from "playwright-core";
import { installFocusWatch, type FocusFault } from "../focusWatch";
import { build } from "vite";

const HERE = fileURLToPath(new URL(".", import.meta.url));
const CHROMIUM = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".map": "application/json",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".png": "image/png",
};

/** Builds the fixture page into a fresh folder; answers the folder. */
export async function buildFixture(): Promise<string> {
  const outDir = await mkdtemp(join(tmpdir(), "kelvor-platform-fixture-"));
  await build({
    root: join(HERE, "fixture"),
    base: "/",
    logLevel: "warn",
    configFile: false,
    build: { outDir, emptyOutDir: true, sourcemap: false },
  });
  return outDir;
}

export async function removeFolder(dir: string): Promise<void> {
  await rm(dir, { recursive: true, force: true });
}

export interface Served {
  origin: string;
  /** Every path requested so far, in order. */
  requests: string[];
  close(): Promise<void>;
}

async function listen(
  handler: (req: IncomingMessage, res: ServerResponse) => void | Promise<void>,
): Promise<{ server: Server; origin: string }> {
  const server = createServer((req, res) => {
    Promise.resolve(handler(req, res)).catch(() => {
      if (!res.headersSent) res.writeHead(500);
      res.end();
    });
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  return { server, origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}` };
}

function closer(server: Server): () => Promise<void> {
  return () =>
    new Promise((done) => {
      server.closeAllConnections();
      server.close(() => done());
    });
}

/** Serves a built folder; a path that is not a file answers the folder's index page. */
export async function serveFolder(root: string): Promise<Served> {
  const requests: string[] = [];
  const base = resolve(root);
  const { server, origin } = await listen(async (req, res) => {
    const path = new URL(req.url ?? "/", "http://x").pathname;
    requests.push(path);
    const wanted = normalize(join(base, decodeURIComponent(path)));
    const index = join(base, "index.html");
    let file = wanted.startsWith(base + sep) ? wanted : index;
    const body = await readFile(file).catch(() => {
      file = index;
      return readFile(index);
    });
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(body);
  });
  return { origin, requests, close: closer(server) };
}

export interface MediaFile {
  body: Uint8Array;
  type: string;
}

/** Serves fixed files by path to any origin; anything else answers 404. */
export async function serveMedia(files: Record<string, MediaFile>): Promise<Served> {
  const requests: string[] = [];
  const { server, origin } = await listen((req, res) => {
    const path = new URL(req.url ?? "/", "http://x").pathname;
    requests.push(path);
    const file = files[path];
    const cors = { "access-control-allow-origin": "*" };
    if (!file) {
      res.writeHead(404, cors).end();
      return;
    }
    res.writeHead(200, { ...cors, "content-type": file.type, "content-length": file.body.byteLength });
    res.end(file.body);
  });
  return { origin, requests, close: closer(server) };
}

/** Writes a two-second H.264 test picture to `path`, small enough to upload in a test. */
export function makeTestClip(path: string): void {
  const made = spawnSync(
    "ffmpeg",
    ["-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "2",
      "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart", path],
    { encoding: "utf8" },
  );
  if (made.status !== 0) throw new Error(`could not make the clip: ${made.stderr}`);
}

/**
 * Headless Chromium with the pop-up blocker on, as in a rep's browser: a
 * window opened without a click is refused.
 */
export function launchChromium(): Promise<Browser> {
  return watched(chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    ignoreDefaultArgs: ["--disable-popup-blocking"],
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  }));
}

/**
 * Headless Chromium as a rep runs it who allowed this app's pop-ups: a window
 * the page opens without a click is let through.
 */
export function launchChromiumAllowingPopups(): Promise<Browser> {
  return watched(
    chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
    }),
  );
}

/** What the focus watch of every page saw since the last take (focusWatch.setup.ts takes it after each test). */
const focusFaults: FocusFault[] = [];
export function takeBrowserFocusFaults(): FocusFault[] {
  return focusFaults.splice(0);
}

const FOCUS_REPORT = "__kelvorFocusFault";

/** Every context of the browser, and so every page, runs the focus watch (../focusWatch.ts). */
async function watched(launching: Promise<Browser>): Promise<Browser> {
  const browser = await launching;
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...args: Parameters<Browser["newContext"]>): Promise<BrowserContext> => {
    const context = await newContext(...args);
    await context.exposeBinding(FOCUS_REPORT, (_source, fault: FocusFault) => void focusFaults.push(fault));
    await context.addInitScript(installFocusWatch, FOCUS_REPORT);
    return context;
  };
  return browser;
}

/** Puts two screenshots beside each other, tops aligned, on the page colour; writes the result to `path`. */
export async function sideBySide(browser: Browser, left: Buffer, right: Buffer, path: string): Promise<void> {
  const context = await browser.newContext({ viewport: { width: 400, height: 300 } });
  try {
    const page = await context.newPage();
    const img = (png: Buffer) => `<img src="data:image/png;base64,${png.toString("base64")}">`;
    await page.setContent(
      `<body style="margin:0;background:#000a19"><div id="pair" style="display:inline-flex;gap:24px;padding:24px;align-items:flex-start;background:#000a19">${img(left)}${img(right)}</div></body>`,
    );
    await page.waitForFunction(() => [...document.images].every((i) => i.complete));
    await page.locator("#pair").screenshot({ path });
  } finally {
    await context.close();
  }
}
