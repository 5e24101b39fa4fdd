// Signing in, the first password, the password change and signing out, in
// Debian's Chromium on the browser build, against the real catalogue server
// seeded with the ci profile.
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { ConsoleServer, SeededAccount } from "../../interface/tests/api/consoleServer";
import type { Served } from "./harness";
import { freshContext, openSeededSite, SCREENSHOTS, signIn, type SeededSite } from "./interfaceSite";

vi.setConfig({ testTimeout: 90_000, hookTimeout: 400_000 });

const STATE_KEY = "kelvor.presenter.state";
const SECRET_PREFIX = "kelvor.presenter.secret.";
const GOOD = "Quiet harbour lantern 2025!";

let opened: SeededSite | undefined;
let server: ConsoleServer;
let site: Served;
let browser: Browser;
let context: BrowserContext;
let page: Page;

beforeAll(async () => {
  opened = await openSeededSite("session");
  ({ server, site, browser } = opened);
});

afterAll(async () => {
  await opened?.close();
});

beforeEach(async () => {
  context = await freshContext(browser);
  page = await context.newPage();
});

afterEach(async () => {
  await context?.close();
});

function account(role: string, mustChange = false): SeededAccount {
  const found = server.accounts.find((a) => a.role === role && a.active && a.mustChangePassword === mustChange);
  if (!found) throw new Error(`the ci seed has no active ${role} (must change: ${mustChange})`);
  return found;
}

/** The paths of the requests the server has logged since `mark` (a length of its log). */
function requestsSince(mark: number): string[] {
  return server
    .log()
    .slice(mark)
    .split("\n")
    .map((line) => /^\S+ \S+ [A-Z]+ (\S+) \d+ /.exec(line)?.[1])
    .filter((path): path is string => path !== undefined);
}

async function open(target: Page = page, query = ""): Promise<void> {
  await target.goto(`${site.origin}/index.html${query}`);
}

function screenShown(target: Page = page): Promise<string | null> {
  return target.$eval("[data-screen]", (e) => e.getAttribute("data-screen")).catch(() => null);
}

async function waitForScreen(name: string): Promise<void> {
  await page.waitForSelector(`[data-screen="${name}"]`);
}

function storage(target: Page = page): Promise<Record<string, string>> {
  return target.evaluate(() => {
    const all: Record<string, string> = {};
    for (let i = 0; i < localStorage.length; i += 1) {
      const key = localStorage.key(i)!;
      all[key] = localStorage.getItem(key)!;
    }
    return all;
  });
}

describe("signing in on the browser build", () => {
  it("takes a rep to the library, reporting the browser build and the device", async () => {
    const rep = account("rep");
    await open();
    await page.waitForSelector("#login-email");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("login-email");

    const login = page.waitForRequest((r) => r.url() === `${server.baseUrl}/api/auth/login` && r.method() === "POST");
    await signIn(page, rep.email, rep.password);
    expect(JSON.parse((await login).postData()!)).toEqual({
      email: rep.email,
      password: rep.password,
      deviceName: "Linux desktop",
      platform: "web",
      appVersion: "0.1.15",
    });
    await waitForScreen("library");

    const stored = Object.keys(await storage()).filter((k) => k.startsWith(SECRET_PREFIX));
    expect(stored.sort()).toEqual(
      ["pendingDevice", "pendingUser", "token.accessToken", "token.refreshToken"].map((k) => SECRET_PREFIX + k),
    );
    // Sealed, not in the clear.
    const values = Object.values(await storage()).join("\n");
    expect(values).not.toContain(rep.email);
  });

  it("answers a wrong password with the error banner over an empty form", async () => {
    const rep = account("rep");
    await open();
    await page.waitForSelector("#login-email");
    await signIn(page, rep.email, "definitely not the password");

    const banner = await page.waitForSelector("button.banner.error");
    expect((await banner.textContent())!.length).toBeGreaterThan(0);
    expect(await page.inputValue("#login-email")).toBe("");
    expect(await page.inputValue("#login-password")).toBe("");
    await banner.click();
    expect(await page.$("button.banner.error")).toBeNull();
  });

  it("keeps the focus and the caret in the password field across the reveal button", async () => {
    await open();
    await page.click("#login-password");
    await page.keyboard.type("abc");
    await page.click("#login-password + .field__reveal");
    await page.keyboard.type("def");

    expect(await page.inputValue("#login-password")).toBe("abcdef");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("login-password");
    expect(await page.getAttribute("#login-password", "type")).toBe("text");
    expect(await page.getAttribute(".field__reveal", "aria-label")).toBe("Hide the password");
  });
});

describe("an account on an administrator-set password", () => {
  it("sees only the first-password screen, with no catalogue request, until it chooses a password", async () => {
    const lena = account("rep", true);
    await open();
    await page.waitForSelector("#login-email");
    await page.evaluate(() => document.fonts.ready);
    await page.waitForFunction(() => document.querySelector<HTMLImageElement>("img.login__logo")?.complete);
    await page.screenshot({ path: join(SCREENSHOTS, "browser-sign-in.png") });

    const mark = server.log().length;
    await signIn(page, lena.email, lena.password);
    await page.waitForSelector("#first-password-current");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("first-password-current");
    expect(await page.textContent("p.hint")).toContain(`${lena.name}, an administrator set the password`);
    await page.waitForFunction(() => document.querySelector<HTMLImageElement>("img.login__logo")?.complete);
    await page.screenshot({ path: join(SCREENSHOTS, "browser-first-password.png") });
    expect(requestsSince(mark)).toContain("/api/auth/login");
    expect(requestsSince(mark)).not.toContain("/api/sync/manifest");

    // The catalogue cannot be read at first: no empty library, but the gate and a way to try again.
    await page.route("**/api/sync/manifest", (route) =>
      route.fulfill({ status: 503, contentType: "application/json", body: '{"error":"busy"}' }),
    );
    await page.fill("#first-password-current", lena.password);
    await page.fill("#first-password-new", GOOD);
    await page.fill("#first-password-again", GOOD);
    await page.click("button[type=submit]");
    await waitForScreen("gate");
    await page.waitForSelector("text=could not be re-read");
    await page.screenshot({ path: join(SCREENSHOTS, "browser-catalogue-wait.png") });
    await page.unroute("**/api/sync/manifest");
    await page.click("button:has-text('Try again')");
    await waitForScreen("library");
    await vi.waitFor(() => expect(requestsSince(mark)).toContain("/api/sync/manifest"));
  });

  it("lays the screens out as the design says: centred panel, brand colours, the logo and its caption", async () => {
    await open();
    await page.waitForSelector("#login-email");
    await page.evaluate(() => document.fonts.ready);
    await page.waitForFunction(() => document.querySelector<HTMLImageElement>("img.login__logo")?.complete);
    const look = await page.evaluate(() => {
      const panel = document.querySelector(".center > .panel")!;
      const box = panel.getBoundingClientRect();
      const logo = document.querySelector<HTMLImageElement>("img.login__logo")!;
      const caption = logo.nextElementSibling!;
      const submit = document.querySelector("button[type=submit]")!;
      const css = (e: Element) => getComputedStyle(e);
      return {
        centredX: Math.abs(box.left + box.width / 2 - innerWidth / 2) < 1,
        centredY: Math.abs(box.top + box.height / 2 - innerHeight / 2) < 1,
        width: box.width,
        page: css(document.body).backgroundColor,
        panel: css(panel).backgroundColor,
        logo: [logo.alt, logo.getBoundingClientRect().height, logo.naturalWidth > 0],
        caption: [caption.textContent, css(caption).fontSize, css(caption).textTransform, css(caption).marginTop, css(caption).marginBottom],
        submit: [css(submit).backgroundColor, css(submit).color, Math.round(submit.getBoundingClientRect().width)],
        font: document.fonts.check("14px Manrope"),
      };
    });
    expect(look).toEqual({
      centredX: true,
      centredY: true,
      width: 420,
      page: "rgb(0, 10, 25)",
      panel: "rgb(4, 14, 28)",
      logo: ["Kelvor Studios", 34, true],
      caption: ["Portfolio", "11px", "uppercase", "10px", "22px"],
      submit: ["rgb(0, 99, 255)", "rgb(255, 255, 255)", 420 - 2 * 24 - 2],
      font: true,
    });
  });
});

describe("the password-change dialog", () => {
  it("checks the current password, the policy and the repeat in that order, then changes it", async () => {
    const operator = account("operator");
    await open();
    await page.waitForSelector("#login-email");
    await signIn(page, operator.email, operator.password);
    await waitForScreen("library");
    await page.click(".appbar__user");
    await page.waitForSelector("dialog");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("current-password");

    const submit = () => page.click("dialog button[type=submit]");
    const errorLine = () => page.textContent("dialog .error-banner");
    await submit();
    expect(await errorLine()).toBe("Enter your current password");
    await page.fill("#current-password", operator.password);
    await page.fill("#new-password", "short");
    await submit();
    expect(await errorLine()).toBe("A password must be at least 12 characters");
    await page.fill("#new-password", GOOD);
    await page.fill("#confirm-password", GOOD + "x");
    await submit();
    expect(await errorLine()).toBe(
      `The two new passwords do not match — ${GOOD.length} characters in New password, ${GOOD.length + 1} in New password again`,
    );
    await page.fill("#confirm-password", GOOD);
    await submit();
    await page.waitForSelector("dialog", { state: "detached" });
    expect(await page.textContent(".snackbar")).toMatch(/^Password changed\./);

    // The new password is the one that signs in now.
    await page.click('button[title="Sign out"]');
    await page.waitForSelector("#login-email");
    await signIn(page, operator.email, GOOD);
    await waitForScreen("library");
  });
});

describe("signing out and the stage window", () => {
  const DOCUMENT = JSON.stringify({
    version: 1,
    local: {
      catalogContentHash: "h",
      catalogRevision: 1,
      versions: { "item-1": { versionId: "v1", state: "ready" } },
      pinned: [],
      lastSyncAt: null,
    },
    blobs: {},
    planned: ["item-1", "item-2"],
    telemetry: { pending: [], droppedCount: 0 },
  });

  it("keeps the laptop's run of show and local copies when somebody signs out", async () => {
    const rep = account("rep");
    await open();
    await page.evaluate(([key, text]) => localStorage.setItem(key!, text!), [STATE_KEY, DOCUMENT]);
    await page.reload();
    await page.waitForSelector("#login-email");
    await signIn(page, rep.email, rep.password);
    await waitForScreen("library");
    // Signing in applies the catalogue and mirrors it; signing out writes nothing more.
    await page.waitForSelector("text=Everything in the catalogue is here");
    const before = (await storage())[STATE_KEY];
    expect(JSON.parse(before!).planned).toEqual(["item-1", "item-2"]);
    await page.click('button[title="Sign out"]');
    await page.waitForSelector("#login-email");

    const after = await storage();
    expect(after[STATE_KEY]).toBe(before);
    expect(Object.keys(after).filter((k) => k.startsWith(SECRET_PREFIX))).toEqual([]);
  });

  it("makes no request to the server and writes nothing in the stage window, with a sign-in stored", async () => {
    const rep = account("rep");
    await open();
    await page.evaluate(([key, text]) => localStorage.setItem(key!, text!), [STATE_KEY, DOCUMENT]);
    await page.reload();
    await page.waitForSelector("#login-email");
    await signIn(page, rep.email, rep.password);
    await waitForScreen("library");
    const before = await storage();

    const stage = await context.newPage();
    const asked: string[] = [];
    stage.on("request", (r) => asked.push(r.url()));
    const mark = server.log().length;
    await open(stage, "?stage=1");
    await stage.waitForSelector('[data-screen="stage"]');
    await stage.waitForTimeout(1500);

    expect(await screenShown(stage)).toBe("stage");
    expect(asked.filter((url) => !url.startsWith(site.origin))).toEqual([]);
    expect(requestsSince(mark)).toEqual([]);
    expect(await storage(stage)).toEqual(before);
  });
});
