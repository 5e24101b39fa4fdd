// Signing in in the real shell: the tokens go to the keyring and nowhere in
// the data folder, the first-password screen holds an account on an
// administrator-set password, and a restart signs in by itself.
import { mkdir, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { describe, expect } from "vitest";
import { APP_IDENTIFIER, desktopTest, type Desktop } from "./harness/desktop.js";
import { waitFor } from "./harness/processes.js";
import { BrowsingContext } from "./harness/webdriver.js";
import { submitForm } from "./harness/page.js";
import { SCREENSHOT_FOLDER } from "../screenshotFolder.js";

/** Set KELVOR_UPDATE_SCREENSHOTS=1 to keep the visual reference under build/screenshots. */
const SCREENSHOTS = process.env.KELVOR_UPDATE_SCREENSHOTS ? SCREENSHOT_FOLDER : null;

interface Account {
  email: string;
  name: string;
  password: string;
  role: string;
  active: boolean;
  mustChangePassword: boolean;
}

async function seededAccounts(d: Desktop): Promise<Account[]> {
  const text = await readFile(join(d.server!.dataDir, "seed-accounts.json"), "utf8");
  return (JSON.parse(text) as { accounts: Account[] }).accounts;
}

/** What the keyring holds for this application under `key`, or null. */
async function keyring(d: Desktop, key: string): Promise<string | null> {
  const out = await d.x
    .run("secret-tool", ["lookup", "service", APP_IDENTIFIER, "account", key])
    .catch(() => null);
  return out === null || out === "" ? null : out;
}

/** Every file below `dir`, with its bytes. */
async function filesBelow(dir: string): Promise<Array<{ path: string; bytes: Buffer }>> {
  const found: Array<{ path: string; bytes: Buffer }> = [];
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile()) continue;
    const path = join(entry.parentPath, entry.name);
    found.push({ path, bytes: await readFile(path) });
  }
  return found;
}

function screenShown(page: BrowsingContext): Promise<string | null> {
  return page.run(() => document.querySelector("[data-screen]")?.getAttribute("data-screen") ?? null);
}

function waitForElement(page: BrowsingContext, id: string): Promise<true> {
  return waitFor(
    `#${id} in the page`,
    async () => ((await page.run((i: string) => document.getElementById(i) !== null, id)) ? true : null),
    20_000,
    200,
  );
}

function waitForScreen(page: BrowsingContext, name: string): Promise<true> {
  return waitFor(`the ${name} screen`, async () => ((await screenShown(page)) === name ? true : null), 20_000, 200);
}

async function keepScreenshot(page: BrowsingContext, name: string): Promise<void> {
  if (!SCREENSHOTS) return;
  await mkdir(SCREENSHOTS, { recursive: true });
  // Let the logo and the font settle before the picture is taken.
  await page.run(async () => {
    await document.fonts.ready;
    await Promise.all([...document.images].map((img) => img.decode().catch(() => undefined)));
    // Two frames: the page as laid out above has then been painted.
    for (let i = 0; i < 2; i += 1) await new Promise((done) => requestAnimationFrame(() => done(null)));
  });
  await writeFile(join(SCREENSHOTS, name), await page.screenshot());
}

describe("the session in the desktop shell", () => {
  desktopTest(
    "signs in with the tokens in the keyring only, and a restart signs in by itself",
    async (d) => {
      const accounts = await seededAccounts(d);
      const rep = accounts.find((a) => a.role === "rep" && a.active && !a.mustChangePassword)!;
      const lena = accounts.find((a) => a.role === "rep" && a.active && a.mustChangePassword)!;

      await d.step("wait for the sign-in form", () => waitForElement(d.main, "login-email"));
      await d.step("keep a picture of the sign-in screen", () => keepScreenshot(d.main, "desktop-sign-in.png"));

      await d.step("sign in as an account on an administrator-set password", () =>
        submitForm(d.main, { "login-email": lena.email, "login-password": lena.password }),
      );
      await d.step("wait for the first-password screen", () => waitForElement(d.main, "first-password-current"));
      await d.step("keep a picture of the first-password screen", () =>
        keepScreenshot(d.main, "desktop-first-password.png"),
      );
      await d.step("sign in as somebody else", () =>
        d.main.run(() =>
          [...document.querySelectorAll("button")].find((b) => b.textContent === "Sign in as somebody else")!.click(),
        ),
      );
      await d.step("wait for the sign-in form again", () => waitForElement(d.main, "login-email"));
      expect(await keyring(d, "token.refreshToken")).toBeNull();

      await d.step("sign in as a rep", () =>
        submitForm(d.main, { "login-email": rep.email, "login-password": rep.password }),
      );
      await d.step("wait for the library", () => waitForScreen(d.main, "library"));

      const refreshToken = await d.step("read the tokens from the keyring", () => keyring(d, "token.refreshToken"));
      const accessToken = await keyring(d, "token.accessToken");
      expect(refreshToken).toMatch(/^\S{20,}$/);
      expect(accessToken).toMatch(/^\S{20,}$/);
      // This desktop names itself at the server as a Linux desktop.
      expect(JSON.parse((await keyring(d, "pendingDevice"))!)).toMatchObject({
        name: "Linux desktop",
        platform: "linux",
      });
      expect(JSON.parse((await keyring(d, "pendingUser"))!)).toMatchObject({ email: rep.email });

      const files = await d.step("look through the data folder", () => filesBelow(d.dataDir));
      expect(files.length).toBeGreaterThan(0);
      for (const file of files) {
        for (const token of [refreshToken!, accessToken!]) {
          expect({ file: file.path, holdsToken: file.bytes.includes(token) }).toEqual({
            file: file.path,
            holdsToken: false,
          });
        }
      }

      await d.step("close the main window", async () => d.closeWindow(await d.mainWindow()));
      expect(await d.step("wait for the shell to end", () => d.shell.waitForExit(15_000))).toBe(0);

      const restarted = await d.step("start the shell again", async () => {
        await d.session?.delete().catch(() => undefined);
        for (const name of ["pid", "status"]) await rm(join(d.tmp, "shell", name), { force: true });
        d.session = await d.driver.newSession(d.shellCapabilities());
        await d.shell.pid();
        return new BrowsingContext(d.session, await d.session.currentHandle());
      });
      await d.step("wait for the library without a sign-in", () => waitForScreen(restarted, "library"));
      expect(await restarted.run(() => document.getElementById("login-email"))).toBeNull();
      // Nobody signed in again: the refresh token is the one the first sign-in stored.
      expect(await keyring(d, "token.refreshToken")).toBe(refreshToken);
    },
    { timeout: 180_000 },
  );
});
