// The studio's new-item path in the real shell: an administrator names an item in the
// catalogue, opens its first version, uploads a 12-page PDF into it and publishes it; the
// library on this laptop then shows the deck with the cover drawn from its first page and its
// page count.
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect } from "vitest";
import type { SeededAccount } from "../browser/mirrorConsole.js";
import { desktopTest } from "./harness/desktop.js";
import { numberedPdf } from "./harness/pdf.js";
import { waitFor } from "./harness/processes.js";
import type { BrowsingContext } from "./harness/webdriver.js";
import { SCREENSHOT_FOLDER } from "../screenshotFolder.js";

const SCREENSHOTS = SCREENSHOT_FOLDER;
const TITLE = "Waterfront leasing deck";

/** Types into a React field the way a keyboard would end up: the value, then an input event. */
function type(page: BrowsingContext, selector: string, value: string): Promise<boolean> {
  return page.run(
    (s: string, v: string) => {
      const input = document.querySelector<HTMLInputElement>(s);
      if (!input) return false;
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, v);
      input.dispatchEvent(new Event("input", { bubbles: true }));
      return true;
    },
    selector,
    value,
  );
}

/** Clicks the first enabled element matching `selector` whose text is `text`; null while there is none. */
function clickText(page: BrowsingContext, selector: string, text: string): Promise<true | null> {
  return page.run(
    (s: string, t: string) => {
      const el = [...document.querySelectorAll<HTMLButtonElement>(s)].find(
        (e) => e.textContent?.trim() === t && !e.disabled && e.getAttribute("aria-disabled") !== "true",
      );
      el?.click();
      return el ? true : null;
    },
    selector,
    text,
  );
}

const text = (page: BrowsingContext, selector: string) =>
  page.run((s: string) => document.querySelector(s)?.textContent ?? null, selector);

describe("the studio's catalogue in the desktop shell", () => {
  desktopTest("a new item given a version, a 12-page PDF and publication shows in the library with its cover and page count", async (d) => {
    const dir = await mkdtemp(join(tmpdir(), "kelvor-studio-catalogue-desktop-"));
    try {
      const pdf = join(dir, "Waterfront leasing.pdf");
      await writeFile(pdf, numberedPdf(12));
      const seeded = JSON.parse(await readFile(join(d.server!.dataDir, "seed-accounts.json"), "utf8")) as {
        accounts: SeededAccount[];
      };
      const admin = seeded.accounts.find((a) => a.role === "admin" && a.active && !a.mustChangePassword)!;

      await d.step("sign in as an administrator", async () => {
        await waitFor("the sign-in form", () => d.main.run(() => document.getElementById("login-email") !== null));
        await type(d.main, "#login-email", admin.email);
        await type(d.main, "#login-password", admin.password);
        await d.main.run(() => (document.getElementById("login-email") as HTMLInputElement).form!.requestSubmit());
        await waitFor("the library", () => d.main.run(() => document.querySelector("[data-screen=library]") !== null || null), 120_000, 500);
      });

      await d.step("name a new item in the catalogue", async () => {
        await waitFor("the catalogue entry", () => clickText(d.main, ".rail__item", "Catalogue"));
        await waitFor("the catalogue's cards", () => d.main.run(() => document.querySelector(".studio-catalogue .mcard") !== null || null));
        await clickText(d.main, "button", "Add an item");
        await waitFor("the dialog", () => type(d.main, ".modal input", TITLE));
        await waitFor("the create button", () => clickText(d.main, ".modal button", "Create and open"));
        await waitFor("the editor", () => d.main.run((t: string) => document.querySelector(".itemeditor h1")?.textContent === t || null, TITLE));
        expect(await text(d.main, ".filebox__line")).toBe("Nothing uploaded yet, so this cannot be published.");
      });

      await d.step("open its first version", async () => {
        await type(d.main, "input[aria-label='What changed, in one line']", "Leasing pitch, first draft");
        await waitFor("the version button", () => clickText(d.main, "button", "Open a new version"));
        await waitFor("the file chooser", () =>
          d.main.run(
            () => document.querySelector(".filebox input[type=file]")?.getAttribute("aria-disabled") === "false" || null,
          ),
        );
      });

      await d.step("upload the PDF", async () => {
        await d.main.sendKeys(".filebox input[type=file]", pdf);
        const notice = await waitFor(
          "the upload's notice",
          () => d.main.run(() => document.querySelector(".itemeditor__notice")?.textContent?.startsWith("Uploaded") ? document.querySelector(".itemeditor__notice")!.textContent : null),
          60_000,
          250,
        );
        expect(notice).toBe(
          "Uploaded as a deck (12 pages). Nothing needs converting: this file is already what a rep reads, so it is in the library now.",
        );
        expect(await text(d.main, ".filebox .thumbfallback__kind")).toBe("DECK");
      });

      await d.step("publish it", async () => {
        await waitFor("the publish button", () => clickText(d.main, "button", "Publish to reps"));
        await waitFor("the published item", () => d.main.run(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Unpublish") || null));
        expect(await text(d.main, ".itemeditor .pagehead .hint")).toMatch(/^Live for reps · v1 · updated/);
      });

      const card = await d.step("wait for the deck in the library with its cover", async () => {
        await clickText(d.main, "button", "Back to the catalogue");
        return waitFor(
          "the deck's card",
          () =>
            d.main.run(async (title: string) => {
              if (document.querySelector(".studio-catalogue")) {
                [...document.querySelectorAll<HTMLElement>(".rail__item")].find((e) => e.textContent?.startsWith("Decks"))?.click();
                return null;
              }
              const found = [...document.querySelectorAll<HTMLElement>(".mcard")].find(
                (c) => c.getAttribute("aria-label") === title,
              );
              const img = found?.querySelector("img");
              if (!found || !img) return null;
              await img.decode();
              return {
                note: found.querySelector(".mcard__pill")?.textContent ?? null,
                src: img.src.slice(0, 5),
                width: img.naturalWidth,
                height: img.naturalHeight,
              };
            }, TITLE),
          90_000,
          500,
        );
      });
      expect(card).toEqual({ note: "12 pages", src: "blob:", width: 1280, height: 720 });
      await d.step("keep a picture of the library with the new deck", async () => {
        await d.main.run(async () => {
          await Promise.all([...document.querySelectorAll<HTMLImageElement>(".mcard img")].map((img) => img.decode().catch(() => undefined)));
          for (let i = 0; i < 2; i += 1) await new Promise((done) => requestAnimationFrame(() => done(null)));
        });
        await writeFile(join(SCREENSHOTS, "desktop-studio-new-deck.png"), await d.main.screenshot());
      });
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });
});
