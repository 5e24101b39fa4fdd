// The real interface as the browser tests open it: built by Vite against a
// given catalogue server, served from a folder, and signed in the way a user does.
import { mkdir, mkdtemp } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { build } from "vite";
import { startConsoleServer, type ConsoleServer } from "../../interface/tests/api/consoleServer";
import { launchChromium, removeFolder, serveFolder, type Served } from "./harness";

const INTERFACE = fileURLToPath(new URL("../../interface", import.meta.url));

/** The window size every browser test lays the interface out in. */
export const WINDOW = { width: 1400, height: 900 };

/**
 * Where the browser tests leave their pictures: a scratch folder, or with
 * KELVOR_UPDATE_SCREENSHOTS=1 the committed ones, to refresh them.
 */
export const SCREENSHOTS = process.env.KELVOR_UPDATE_SCREENSHOTS
  ? fileURLToPath(new URL("../screenshots", import.meta.url))
  : join(tmpdir(), "kelvor-screenshots");

/**
 * Builds the interface into `outDir` and serves it. The catalogue server's
 * address is fixed when the interface is built; `automation` adds the page
 * handle the automation build carries.
 */
export async function serveInterface(
  outDir: string,
  apiBaseUrl: string,
  options: { automation?: boolean } = {},
): Promise<Served> {
  process.env.API_BASE_URL = apiBaseUrl;
  if (options.automation) process.env.KELVOR_AUTOMATION = "1";
  try {
    await build({
      root: INTERFACE,
      configFile: join(INTERFACE, "vite.config.ts"),
      logLevel: "warn",
      build: { outDir, emptyOutDir: true, sourcemap: false },
    });
  } finally {
    if (options.automation) delete process.env.KELVOR_AUTOMATION;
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
 * scratch folder apart. Whatever came up before a failure is put away again.
 */
export async function openSeededSite(name: string): Promise<SeededSite> {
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
    server = await startConsoleServer("ci");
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
