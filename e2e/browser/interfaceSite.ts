// The real interface as the browser tests open it: built by Vite against a
// given catalogue server, served from a folder, and signed in the way a user does.
import { mkdir, mkdtemp } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { build } from "vite";
import {
  SERVER_BINARY,
  seedCatalogue,
  serveCatalogue,
  startConsoleServer,
  stopChild,
  type ConsoleServer,
  type SeededAccount,
  type ServedCatalogue,
} from "../../interface/tests/api/consoleServer";
import { launchChromium, makeTestClip, removeFolder, serveFolder, type Served } from "./harness";
import { SCREENSHOT_FOLDER } from "../screenshotFolder";

const INTERFACE = fileURLToPath(new URL("../../interface", import.meta.url));

/** The window size every browser test lays the interface out in. */
export const WINDOW = { width: 1400, height: 900 };

/** Where the browser tests leave their pictures. */
export const SCREENSHOTS = SCREENSHOT_FOLDER;

/**
 * Builds the interface into `outDir` and serves it. The catalogue server's
 * address is fixed when the interface is built; `automation` adds the page
 * handle the automation build carries. `production` builds React as a release
 * does: under the test runner (NODE_ENV "test") it is otherwise its
 * development build, whose strict mode runs every mount effect twice and so
 * hides faults in the order effects run in.
 */
export async function serveInterface(
  outDir: string,
  apiBaseUrl: string,
  options: { automation?: boolean; production?: boolean } = {},
): Promise<Served> {
  process.env.API_BASE_URL = apiBaseUrl;
  if (options.automation) process.env.KELVOR_AUTOMATION = "1";
  const nodeEnv = process.env.NODE_ENV;
  if (options.production) process.env.NODE_ENV = "production";
  try {
    await build({
      root: INTERFACE,
      configFile: join(INTERFACE, "vite.config.ts"),
      logLevel: "warn",
      build: { outDir, emptyOutDir: true, sourcemap: false },
    });
  } finally {
    if (options.automation) delete process.env.KELVOR_AUTOMATION;
    if (options.production) process.env.NODE_ENV = nodeEnv;
  }
  return serveFolder(outDir);
}

/** A catalogue server seeded with the ci profile, the interface built against it, and Chromium. */
export interface SeededSite {
  server: ConsoleServer;
  site: Served;
  browser: Browser;
  /** Closes the browser and the site, stops the server and removes the build. */
  close(): Promise<void>;
}

/**
 * Starts what most browser tests run against. `name` tells the build's
 * scratch folder apart; `items` enlarges the ci catalogue to that many.
 * Whatever came up before a failure is put away again.
 */
export async function openSeededSite(name: string, items?: number): Promise<SeededSite> {
  let server: ConsoleServer | undefined;
  let out = "";
  let site: Served | undefined;
  let browser: Browser | undefined;
  const close = async () => {
    await browser?.close();
    await site?.close();
    await server?.stop();
    if (out) await removeFolder(out);
  };
  try {
    server = await startConsoleServer("ci", items);
    out = await mkdtemp(join(tmpdir(), `kelvor-${name}-`));
    site = await serveInterface(out, server.baseUrl);
    browser = await launchChromium();
    await mkdir(SCREENSHOTS, { recursive: true });
    return { server, site, browser, close };
  } catch (e) {
    await close();
    throw e;
  }
}

/** A fresh browser profile (a new laptop) at the standard window size. */
export function freshContext(browser: Browser): Promise<BrowserContext> {
  return browser.newContext({ viewport: WINDOW });
}

/** Fills the sign-in form and submits it. */
export async function signIn(page: Page, email: string, password: string): Promise<void> {
  await page.fill("#login-email", email);
  await page.fill("#login-password", password);
  await page.click("button[type=submit]");
}

/** What the studio tests run against: a ci seed of their own, with conversions on. */
export interface StudioSite {
  /** A scratch folder of the test's own, removed by `close`. */
  work: string;
  /** A short H.264 clip in `work`, to upload. */
  clip: string;
  server: ServedCatalogue;
  site: Served;
  browser: Browser;
  /** A seeded account of the role that can sign in as it is. */
  account(role: string): SeededAccount;
  /** The sign-in route's answer for these credentials. */
  login(email: string, password: string): Promise<{ status: number; body: { accessToken: string } }>;
  /** One call of the catalogue server's API with a bearer token. */
  api(token: string, method: string, path: string, body?: unknown): Promise<{ status: number; body: Record<string, any> | null }>;
  /** A fresh browser profile (a new laptop) signed in, with the library open. */
  signedIn(who: { email: string; password: string }): Promise<Page>;
  close(): Promise<void>;
}

/**
 * Seeds a catalogue in a scratch folder, serves it with conversions on and
 * with `env` (made from the folder), builds the interface against it and
 * launches Chromium. Whatever came up before a failure is put away again.
 */
export async function openStudioSite(
  name: string,
  env: (work: string) => Promise<Record<string, string>> = async () => ({}),
): Promise<StudioSite> {
  const work = await mkdtemp(join(tmpdir(), `kelvor-${name}-`));
  let server: ServedCatalogue | undefined;
  let site: Served | undefined;
  let browser: Browser | undefined;
  const contexts: BrowserContext[] = [];
  const close = async () => {
    for (const c of contexts.splice(0)) await c.close();
    await browser?.close();
    await site?.close();
    if (server) await stopChild(server.child);
    await removeFolder(work);
  };
  try {
    const data = join(work, "data");
    const accounts = await seedCatalogue(data);
    const clip = join(work, "harbour-teaser.mp4");
    makeTestClip(clip);
    server = await serveCatalogue(SERVER_BINARY, data, { DERIVATIONS: "on", ...(await env(work)) });
    site = await serveInterface(join(work, "site"), server.baseUrl);
    browser = await launchChromium();
    await mkdir(SCREENSHOTS, { recursive: true });
    const baseUrl = server.baseUrl;
    const { origin } = site;
    const chromium = browser;
    return {
      work,
      clip,
      server,
      site,
      browser,
      account(role) {
        const found = accounts.find((a) => a.role === role && a.active && !a.mustChangePassword);
        if (!found) throw new Error(`the ci seed has no usable ${role}`);
        return found;
      },
      async login(email, password) {
        const res = await fetch(`${baseUrl}/api/auth/login`, {
          method: "POST",
          headers: { "content-type": "application/json" },
          body: JSON.stringify({ email, password, deviceName: "e2e", platform: "web", appVersion: "0.1.15" }),
        });
        return { status: res.status, body: (await res.json()) as { accessToken: string } };
      },
      async api(token, method, path, body) {
        const res = await fetch(baseUrl + path, {
          method,
          headers: { authorization: `Bearer ${token}`, ...(body ? { "content-type": "application/json" } : {}) },
          body: body ? JSON.stringify(body) : undefined,
        });
        const text = await res.text();
        return { status: res.status, body: text ? (JSON.parse(text) as Record<string, any>) : null };
      },
      async signedIn(who) {
        const context = await freshContext(chromium);
        contexts.push(context);
        const page = await context.newPage();
        await page.goto(`${origin}/index.html`);
        await signIn(page, who.email, who.password);
        await page.waitForSelector("[data-screen=library]", { timeout: 120_000 });
        return page;
      },
      close,
    };
  } catch (e) {
    await close();
    throw e;
  }
}
