// The library in the real shell: after the gate it shows every published item
// with its cover; a newer Linux package published on the server is offered in
// the app bar (never the Mac disk image beside it), and "Update now" downloads
// it, checks it against the published digest and hands it to the desktop's
// handler for Debian packages (a harmless one here); without a handler the rep
// is told how to install it by hand; a digest that does not match shows the
// shell's sentence and leaves nothing installed. Every sentence stays inside
// its box.
import { spawnSync } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { chmod, mkdir, readdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { describe, expect } from "vitest";
import { readManifest, type SeededAccount } from "../browser/mirrorConsole.js";
import { PATHS, desktopTest, type Desktop } from "./harness/desktop.js";
import { waitFor } from "./harness/processes.js";
import type { BrowsingContext } from "./harness/webdriver.js";
import { submitForm } from "./harness/page.js";
import { SCREENSHOT_FOLDER } from "../screenshotFolder.js";

/** Set KELVOR_UPDATE_SCREENSHOTS=1 to keep the visual reference under build/screenshots. */
const SCREENSHOTS = process.env.KELVOR_UPDATE_SCREENSHOTS ? SCREENSHOT_FOLDER : null;

const NEWER = "0.1.17";
const NOTES = "Covers draw faster, and the library remembers less of nothing.";

/** Clicks the first button whose text is exactly `text` (optionally inside `within`). */
function clickButton(page: BrowsingContext, text: string, within = "body"): Promise<void> {
  return page.run(
    (label: string, scope: string) => {
      const button = [...document.querySelectorAll<HTMLButtonElement>(`${scope} button`)].find(
        (b) => b.textContent?.trim() === label,
      );
      if (!button) throw new Error(`no button "${label}"`);
      button.click();
    },
    text,
    within,
  );
}

const textOf = (page: BrowsingContext, selector: string) =>
  page.run((s: string) => document.querySelector(s)?.textContent ?? null, selector);

function waitForText(page: BrowsingContext, selector: string, what: string, test: (text: string) => boolean) {
  return waitFor(
    what,
    async () => {
      const text = await textOf(page, selector);
      return text !== null && test(text) ? text : null;
    },
    60_000,
    200,
  );
}

async function keepScreenshot(page: BrowsingContext, name: string): Promise<void> {
  if (!SCREENSHOTS) return;
  await mkdir(SCREENSHOTS, { recursive: true });
  await page.run(async () => {
    await document.fonts.ready;
    await Promise.all([...document.images].map((img) => img.decode().catch(() => undefined)));
    for (let i = 0; i < 2; i += 1) await new Promise((done) => requestAnimationFrame(() => done(null)));
  });
  await writeFile(join(SCREENSHOTS, name), await page.screenshot());
}

const PACKAGE_TYPE = "application/vnd.debian.binary-package";

/** A handler for Debian packages that only notes what it was asked to open. */
async function harmlessOpener(d: Desktop): Promise<string> {
  const opened = join(d.tmp, "opened.txt");
  const script = join(d.tmp, "open-package.sh");
  await writeFile(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  await chmod(script, 0o755);
  const apps = join(d.env.XDG_DATA_HOME!, "applications");
  await mkdir(apps, { recursive: true });
  await writeFile(
    join(apps, "kelvor-test-open.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test opener\nExec=${script} %f\nMimeType=${PACKAGE_TYPE};\nNoDisplay=true\n`,
  );
  await mkdir(d.env.XDG_CONFIG_HOME!, { recursive: true });
  await writeFile(
    join(d.env.XDG_CONFIG_HOME!, "mimeapps.list"),
    `[Default Applications]\n${PACKAGE_TYPE}=kelvor-test-open.desktop\n`,
  );
  return opened;
}

/** Whether the update panel's failure text fits inside its box, however long its words. */
const problemFits = (page: BrowsingContext) =>
  page.run(() => {
    const box = document.querySelector<HTMLElement>(".updatepanel__problem")!;
    const panel = document.querySelector<HTMLElement>(".updatepanel")!.getBoundingClientRect();
    const own = box.getBoundingClientRect();
    return box.scrollWidth <= box.clientWidth && own.right <= panel.right && panel.right <= window.innerWidth;
  });

const linesOf = async (path: string) =>
  (await readFile(path, "utf8").catch(() => "")).split("\n").filter((line) => line !== "");

describe("the library in the desktop shell", () => {
  desktopTest(
    "shows the mirrored catalogue with covers, and installs a newer build only when its digest matches",
    async (d) => {
      const server = d.server!;
      const { accounts } = JSON.parse(await readFile(join(server.dataDir, "seed-accounts.json"), "utf8")) as {
        accounts: SeededAccount[];
      };
      const rep = accounts.find((a) => a.role === "rep" && a.active && !a.mustChangePassword)!;
      const operator = accounts.find((a) => a.role === "operator" && a.active)!;
      const catalogue = (await readManifest(server.origin, operator)).items;
      const publish = (file: string, version: string, platform: string) => {
        const run = spawnSync(
          PATHS.server,
          ["publish-build", "--file", file, "--version", version, "--platform", platform, "--notes", NOTES, "--data", server.dataDir],
          { encoding: "utf8" },
        );
        if (run.status !== 0) throw new Error(`publish-build failed: ${run.stderr}`);
      };
      await d.step(`publish ${NEWER} for Linux, and a newer disk image for the Mac`, async () => {
        // A real package of that version: the server reads a package's own version and refuses a mismatch.
        const root = join(d.tmp, "presenter-next");
        await mkdir(join(root, "DEBIAN"), { recursive: true });
        await mkdir(join(root, "opt", "kelvor-next"), { recursive: true });
        await writeFile(
          join(root, "DEBIAN", "control"),
          `Package: kelvor-presenter\nVersion: ${NEWER}\nArchitecture: amd64\nMaintainer: Kelvor <it@example.com>\nDescription: the next build\n`,
        );
        await writeFile(join(root, "opt", "kelvor-next", "build"), randomBytes(256 * 1024));
        const pkg = join(d.tmp, "presenter-next.deb");
        const built = spawnSync("dpkg-deb", ["--root-owner-group", "-Znone", "--build", root, pkg], { encoding: "utf8" });
        if (built.status !== 0) throw new Error(`dpkg-deb failed: ${built.stderr}`);
        publish(pkg, NEWER, "linux");
        const image = join(d.tmp, "presenter-later.dmg");
        // A disk image is known by its 512-byte trailer: "koly", version 4, the trailer's size.
        const trailer = Buffer.alloc(512);
        trailer.write("koly", 0, "latin1");
        trailer.writeUInt32BE(4, 4);
        trailer.writeUInt32BE(512, 8);
        await writeFile(image, Buffer.concat([Buffer.alloc(1024, "a disk image "), trailer]));
        publish(image, "0.9.0", "macos");
      });
      const published = JSON.parse(await readFile(join(server.dataDir, "downloads", "latest-linux.json"), "utf8")) as {
        sha256: string;
      };
      const packageName = `presenter-${NEWER}.deb`;

      await d.step("sign in as a rep", async () => {
        await waitFor("the sign-in form", () => d.main.run(() => document.getElementById("login-email") !== null), 20_000);
        await submitForm(d.main, { "login-email": rep.email, "login-password": rep.password });
      });
      await d.step("wait for the library past the gate", () =>
        waitForText(d.main, ".mirrorchip", "everything mirrored", (t) => t.includes("Everything in the catalogue is here")),
      );

      await d.step("see every published item, each with its cover where the studio made one", async () => {
        const cards = await waitFor(
          "every cover to load",
          async () => {
            const seen = await d.main.run(() =>
              [...document.querySelectorAll(".mcard")].map((card) => {
                const img = card.querySelector<HTMLImageElement>(".mcard__cover img");
                return {
                  title: card.querySelector(".mcard__title")!.textContent!,
                  cover: img ? img.complete && img.naturalWidth > 0 : null,
                };
              }),
            );
            return seen.every((c) => c.cover !== false) ? seen : null;
          },
          60_000,
          250,
        );
        expect(cards.map((c) => c.title).sort()).toEqual(catalogue.map((i) => i.title).sort());
        // Every item the studio made a cover for shows it.
        for (const item of catalogue.filter((i) => i.artifacts.some((a) => a.role === "thumbnail" || a.role === "poster"))) {
          expect(cards.find((c) => c.title === item.title)?.cover, item.title).toBe(true);
        }
        expect(cards.filter((c) => c.cover === true).length).toBeGreaterThan(0);
      });

      await d.step(`see ${NEWER} offered beside the mirror chip`, async () => {
        const chip = await waitForText(d.main, ".updatechip button", "the update chip", (t) => t.includes(NEWER));
        expect(chip).toBe(`Update ${NEWER}`);
        const order = await d.main.run(() =>
          [...document.querySelector(".appbar__actions")!.children].map((c) => c.className),
        );
        expect(order.slice(0, 2)).toEqual(["mirrorchip", "updatechip"]);
      });
      await d.step("keep pictures of the grid, the filter panel and an empty state", async () => {
        await keepScreenshot(d.main, "desktop-library-grid.png");
        await clickButton(d.main, "More", ".chipbar");
        await keepScreenshot(d.main, "desktop-library-filters.png");
        await clickButton(d.main, "Done", ".filterpanel");
        await d.main.run(() => {
          const input = document.querySelector<HTMLInputElement>('input[type="search"]')!;
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, "no such thing");
          input.dispatchEvent(new Event("input", { bubbles: true }));
        });
        await waitForText(d.main, ".empty-state h2", "the empty state", (t) => t === "Nothing matches these filters");
        await keepScreenshot(d.main, "desktop-library-empty.png");
        await clickButton(d.main, "Clear filters and search");
      });

      await d.step("update now without a handler: the rep is told how to install the package", async () => {
        await clickButton(d.main, `Update ${NEWER}`);
        expect(await textOf(d.main, ".updatepanel__note")).toBe(NOTES);
        await clickButton(d.main, "Update now", ".updatepanel");
        const problem = await waitForText(d.main, ".updatepanel__problem", "the sentence", () => true);
        expect(problem).toBe(
          `The update is downloaded and verified as ${packageName}, but no program on this computer is set up to install packages. ` +
            `To install it, open a terminal in ${join(d.dataDir, "updates")} and run: sudo apt install ./${packageName}`,
        );
        expect(await problemFits(d.main)).toBe(true);
        expect(await readdir(join(d.dataDir, "updates"))).toEqual([packageName]);
        await keepScreenshot(d.main, "desktop-update-no-installer.png");
      });

      const opened = await d.step("set up a harmless handler for Debian packages", () => harmlessOpener(d));
      await d.step("update now: downloaded, verified and handed to the handler", async () => {
        // The desktop's handlers are read when the shell starts.
        await d.restartShell();
        await waitForText(d.main, ".updatechip button", "the update chip", (t) => t.includes(NEWER));
        await clickButton(d.main, `Update ${NEWER}`);
        await clickButton(d.main, "Update now", ".updatepanel");
        const note = await waitForText(d.main, ".updatepanel", "the install to finish", (t) => t.includes("software installer"));
        expect(note).toContain(
          "The package is open in your software installer. Install it there, replacing the old version, then reopen Kelvor Zuzozeviz.",
        );
        const path = join(d.dataDir, "updates", packageName);
        await waitFor("the handler to be started", async () => ((await linesOf(opened)).length > 0 ? true : null), 15_000);
        expect(await linesOf(opened)).toEqual([path]);
        expect(createHash("sha256").update(await readFile(path)).digest("hex")).toBe(published.sha256);
        await keepScreenshot(d.main, "desktop-update-installed.png");
      });

      await d.step("a wrong digest: what to do next, inside its box, and nothing installed", async () => {
        await d.restartShell(() => d.restartServer({ BROKEN_UPDATE: "on" }));
        await waitForText(d.main, ".updatechip button", "the update chip again", (t) => t.includes(NEWER));
        await clickButton(d.main, `Update ${NEWER}`);
        await clickButton(d.main, "Update now", ".updatepanel");
        const problem = await waitForText(d.main, ".updatepanel__problem", "the refusal", () => true);
        expect(problem).toBe(
          "The update that arrived was not the one published, so nothing was installed. It may have been replaced since it was offered: choose Update now to get the current one, and if this happens again, tell your IT team.",
        );
        expect(await problemFits(d.main)).toBe(true);
        // Both buttons stay for another try.
        expect(await d.main.run(() => [...document.querySelectorAll(".updatepanel__actions button")].map((b) => b.textContent))).toEqual([
          "Update now",
          "Not now",
        ]);
        expect(await readdir(join(d.dataDir, "updates"))).toEqual([]);
        expect(await linesOf(opened)).toHaveLength(1);
        await keepScreenshot(d.main, "desktop-update-digest-refused.png");
      });
    },
    { timeout: 240_000 },
  );
});
