// The studio in the real shell: an administrator gives a live item with nothing to play a
// 12-page PDF master. Its pages are counted on this machine under the application's security
// policy (the PDF engine reads the file through slices, never an object address it may not
// fetch), the commit carries 12, and once the laptop has mirrored the deck its cover appears.
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect } from "vitest";
import type { SeededAccount } from "../browser/mirrorConsole.js";
import { desktopTest } from "./harness/desktop.js";
import { numberedPdf } from "./harness/pdf.js";
import { waitFor } from "./harness/processes.js";
import { clickText, submitForm } from "./harness/page.js";
import { SCREENSHOT_FOLDER } from "../screenshotFolder.js";

const SCREENSHOTS = SCREENSHOT_FOLDER;

describe("the studio in the desktop shell", () => {
  desktopTest("an uploaded 12-page PDF commits page count 12 and its cover appears in the library", async (d) => {
    const dir = await mkdtemp(join(tmpdir(), "kelvor-studio-desktop-"));
    try {
      const pdf = join(dir, "Waterfront pitch.pdf");
      await writeFile(pdf, numberedPdf(12));

      const seeded = JSON.parse(await readFile(join(d.server!.dataDir, "seed-accounts.json"), "utf8")) as {
        accounts: SeededAccount[];
      };
      const admin = seeded.accounts.find((a) => a.role === "admin" && a.active && !a.mustChangePassword)!;
      const login = await fetch(`${d.server!.origin}/api/auth/login`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ email: admin.email, password: admin.password, deviceName: "e2e", platform: "linux", appVersion: "0.1.15" }),
      });
      const token = ((await login.json()) as { accessToken: string }).accessToken;
      const get = async (path: string) =>
        (await (await fetch(d.server!.origin + path, { headers: { authorization: `Bearer ${token}` } })).json()) as any;
      const send = async (method: string, path: string, body: unknown) =>
        (await (
          await fetch(d.server!.origin + path, {
            method,
            headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
            body: JSON.stringify(body),
          })
        ).json()) as any;
      const board = await get("/api/publish-board");
      // A live item with a fresh version and a title of 200 characters without a space: it
      // sorts first among the live items with nothing to play.
      const longTitle = ("Atlantic" + "HarbourWaterfrontPitch".repeat(10)).slice(0, 200);
      const long = (await send("POST", "/api/items", { title: longTitle, kind: "video", summary: null, clientName: null })).id as string;
      await send("POST", `/api/items/${long}/versions`, { changelog: "First cut" });
      await send("PATCH", `/api/items/${long}`, { status: "published" });
      const target = (board.unplayable as { id: string; title: string; reason: string }[]).find((r) => r.reason === "no-upload")!;
      expect(target).toBeDefined();

      await d.step("wait for the sign-in form", () =>
        waitFor("the sign-in form", () => d.main.run(() => document.getElementById("login-email") !== null)),
      );
      await d.step("sign in as an administrator", () =>
        submitForm(d.main, { "login-email": admin.email, "login-password": admin.password }),
      );
      await d.step("wait for the library", () =>
        waitFor(
          "the library",
          () => d.main.run(() => document.querySelector("[data-screen=library]") !== null || null),
          120_000,
          500,
        ),
      );
      await d.step("open the attention board", async () => {
        await clickText(d.main, ".rail__item", "Needs attention");
        await waitFor("the board", () => d.main.run(() => document.querySelector(".statgrid") !== null || null));
        await writeFile(join(SCREENSHOTS, "desktop-studio-board.png"), await d.main.screenshot());
      });
      await d.step("the long title wraps before the row's badge", async () => {
        const fits = await d.main.run((title: string) => {
          const card = document.querySelector('section[aria-label="Live but unplayable"]');
          const label = [...(card?.querySelectorAll<HTMLElement>(".listrow__label") ?? [])].find((e) => e.textContent === title);
          const badge = label?.closest("li, .listrow, [role=listitem]")?.querySelector(".badge");
          if (!label || !badge) return null;
          return label.getBoundingClientRect().right <= badge.getBoundingClientRect().left;
        }, longTitle);
        expect(fits).toBe(true);
      });
      await d.step("keep a picture of the board's conversion problems", async () => {
        const shown = await d.main.run(() => {
          const card = document.querySelector('section[aria-label="Conversion problems"]');
          card?.scrollIntoView({ block: "center" });
          return card?.querySelector(".listrow__meta")?.textContent ?? null;
        });
        expect(shown).toMatch(/ — proxy: /);
        await writeFile(join(SCREENSHOTS, "desktop-studio-board-conversion-problems.png"), await d.main.screenshot());
      });
      await d.step("open the item from Live but unplayable", () =>
        waitFor("the item's row", () =>
          d.main.run((title: string) => {
            const card = document.querySelector('section[aria-label="Live but unplayable"]');
            const label = [...(card?.querySelectorAll<HTMLElement>(".listrow__label") ?? [])].find((e) => e.textContent === title);
            label?.click();
            return label ? true : null;
          }, target.title),
        ),
      );
      await d.step("wait for the item", () =>
        waitFor("the item's page", () => d.main.run(() => document.querySelector(".itemeditor input[type=file]") !== null || null)),
      );

      await d.step("choose the PDF", () => d.main.sendKeys(".itemeditor input[type=file]", pdf));
      const notice = await d.step("wait for the upload to finish", () =>
        waitFor(
          "the upload's notice",
          () => d.main.run(() => document.querySelector(".itemeditor__notice")?.textContent ?? null),
          60_000,
          250,
        ),
      );
      expect(notice).toBe(
        "Uploaded as a deck (12 pages). Nothing needs converting: this file is already what a rep reads, so it is in the library now.",
      );
      const detail = await get(`/api/items/${target.id}`);
      expect(detail.kind).toBe("deck");
      const source = (detail.currentVersion.artifacts as any[]).find((a) => a.role === "source");
      expect(source).toMatchObject({ filename: "Waterfront pitch.pdf", mime: "application/pdf", pageCount: 12 });

      // The upload re-read the catalogue; the mirror fetches the deck and its cover is drawn from page 1.
      await d.step("go back to the board", () => clickText(d.main, "button", "Back to needs attention"));
      const cover = await d.step("wait for the deck's cover", () =>
        waitFor(
          "the deck's cover",
          () =>
            d.main.run(async (title: string, itemId: string) => {
              if (!document.querySelector(".mcard")) {
                [...document.querySelectorAll<HTMLElement>(".rail__item")].find((e) => e.textContent?.startsWith("Decks"))?.click();
              }
              const card = [...document.querySelectorAll<HTMLElement>(".mcard")].find((c) => c.getAttribute("aria-label") === title);
              const img = card?.querySelector("img");
              if (!img) {
                // Should it never come, the failure says how far the deck got on this laptop.
                const doc = JSON.parse(((await window.__SHELL_BRIDGE__.invoke("state_read")) as string | null) ?? "{}");
                throw new Error(`no cover yet; on this laptop: ${JSON.stringify(doc.local?.versions?.[itemId] ?? null)}`);
              }
              await img.decode();
              return { src: img.src.slice(0, 5), width: img.naturalWidth, height: img.naturalHeight };
            }, target.title, target.id),
          90_000,
          500,
        ),
      );
      expect(cover).toEqual({ src: "blob:", width: 1280, height: 720 });
      await d.step("keep a picture of the library with the new deck", async () => {
        await d.main.run(async () => {
          for (let i = 0; i < 2; i += 1) await new Promise((done) => requestAnimationFrame(() => done(null)));
        });
        await writeFile(join(SCREENSHOTS, "desktop-studio-deck-cover.png"), await d.main.screenshot());
      });

      // The long title in the editor: it wraps inside the page, and its version just opened asks
      // for a file in the normal colour.
      await d.step("open the long-titled item from the board", async () => {
        await clickText(d.main, ".rail__item", "Needs attention");
        await waitFor("its row", () =>
          d.main.run((title: string) => {
            const card = document.querySelector('section[aria-label="Live but unplayable"]');
            const label = [...(card?.querySelectorAll<HTMLElement>(".listrow__label") ?? [])].find((e) => e.textContent === title);
            label?.click();
            return label ? true : null;
          }, longTitle),
        );
      });
      const editor = await d.step("wait for its editor", () =>
        waitFor("the editor", () =>
          d.main.run(() => {
            const h1 = document.querySelector<HTMLElement>(".itemeditor h1");
            const line = document.querySelector<HTMLElement>(".filebox__line");
            if (!h1 || !line) return null;
            const main = h1.closest(".itemeditor")!.getBoundingClientRect();
            return {
              inside: h1.getBoundingClientRect().right <= main.right + 0.5 && h1.scrollWidth <= h1.clientWidth,
              line: line.textContent,
              warn: line.classList.contains("warn"),
            };
          }),
        ),
      );
      expect(editor).toEqual({ inside: true, line: "v1 has no file yet. Upload the master into it.", warn: false });
      await writeFile(join(SCREENSHOTS, "desktop-studio-editor-long-title.png"), await d.main.screenshot());
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });
});
