// Where the focus goes in the real shell's WebKit after each action of the item editor and the
// judge dialog, pressed with the keyboard while every answer of the catalogue server comes
// later than a few frames: the walk lists each action and where the focus ended, and fails when
// it ended on the page's body or fell there while the action ran.
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect } from "vitest";
import type { SeededAccount } from "../browser/mirrorConsole.js";
import { desktopTest } from "./harness/desktop.js";
import { numberedPdf } from "./harness/pdf.js";
import { waitFor } from "./harness/processes.js";
import { clickText, submitForm } from "./harness/page.js";

/** Longer than two frames: a control disabled while its request runs would lose the focus. */
const ANSWER_DELAY_MS = 150;

describe("the focus in the desktop shell", () => {
  desktopTest(
    "stays off the page's body through every action of the item editor and the judge dialog",
    async (d) => {
      const dir = await mkdtemp(join(tmpdir(), "kelvor-focus-desktop-"));
      try {
        const pdf = join(dir, "Focus walk.pdf");
        await writeFile(pdf, numberedPdf(2));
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
        const send = async (method: string, path: string, body: unknown) =>
          (await (
            await fetch(d.server!.origin + path, {
              method,
              headers: { authorization: `Bearer ${token}`, "content-type": "application/json" },
              body: JSON.stringify(body),
            })
          ).json()) as any;
        const title = "Focus walk deck";
        const id = (await send("POST", "/api/items", { title, kind: "video", summary: null, clientName: null })).id as string;

        const page = d.main;
        const until = (what: string, check: () => Promise<boolean>, timeoutMs = 30_000) =>
          waitFor(what, async () => ((await check()) ? true : null), timeoutMs, 100);
        const present = (selector: string) => page.run((s: string) => document.querySelector(s) !== null, selector);
        const withText = (selector: string, text: string) =>
          page.run(
            (s: string, t: string) => [...document.querySelectorAll(s)].some((e) => e.textContent?.trim() === t),
            selector,
            text,
          );

        await d.step("wait for the sign-in form", () => until("the sign-in form", () => present("#login-email")));
        await d.step("sign in as an administrator", () =>
          submitForm(page, { "login-email": admin.email, "login-password": admin.password }),
        );
        await d.step("wait for the library", () => until("the library", () => present("[data-screen=library]"), 120_000));
        // Every answer comes late, and the focus is looked at every 5 ms.
        await page.run((delay: number) => {
          const w = window as unknown as { fellToBody: boolean };
          const plain = window.fetch.bind(window);
          window.fetch = (...args: Parameters<typeof fetch>) =>
            new Promise<void>((done) => setTimeout(done, delay)).then(() => plain(...args));
          w.fellToBody = false;
          const trail = ((window as unknown as { trail: string[] }).trail = [] as string[]);
          let last = "";
          setInterval(() => {
            const el = document.activeElement;
            if (el === null || el === document.body) w.fellToBody = true;
            const now = !el || el === document.body ? "body" : `${el.tagName} ${(el.textContent ?? "").trim().slice(0, 30)}`;
            if (now !== last) trail.push(`${Math.round(performance.now())} ${now}`);
            last = now;
          }, 5);
        }, ANSWER_DELAY_MS);

        const lines: string[] = [];
        const faults: string[] = [];
        /** Puts the focus on the control `selector` and `text` find, presses Return, waits for `ended`, notes the focus. */
        const action = async (label: string, selector: string, text: string, ended: () => Promise<boolean>) => {
          await d.step(label, async () => {
            const found = await page.run(
              (s: string, t: string) => {
                (window as unknown as { fellToBody: boolean }).fellToBody = false;
                (window as unknown as { trail: string[] }).trail.length = 0;
                const el = [...document.querySelectorAll<HTMLElement>(s)].find((e) => e.textContent?.trim() === t);
                el?.focus();
                return el !== undefined && document.activeElement === el
                  ? true
                  : [...document.querySelectorAll<HTMLElement>(s)].map((e) => e.textContent?.trim()).join(" | ");
              },
              selector,
              text,
            );
            expect(found, `${label}: ${selector} "${text}"`).toBe(true);
            await d.pressKeys("Return");
            await until(label, ended, 60_000);
            const seen = await page.run(
              () =>
                new Promise<{ where: string; fell: boolean; trail: string }>((done) =>
                  requestAnimationFrame(() =>
                    requestAnimationFrame(() => {
                      const el = document.activeElement;
                      const where =
                        !el || el === document.body
                          ? "body"
                          : `${el.tagName.toLowerCase()} "${(el.getAttribute("aria-label") ?? el.textContent ?? "").trim().slice(0, 40)}"`;
                      done({
                        where,
                        fell: (window as unknown as { fellToBody: boolean }).fellToBody,
                        trail: (window as unknown as { trail: string[] }).trail.join(" → "),
                      });
                    }),
                  ),
                ),
            );
            lines.push(`${label} → ${seen.where}${seen.fell ? " (fell to the body meanwhile)" : ""}`);
            if (seen.where === "body") faults.push(`${label}: the focus ended on the body`);
            if (seen.fell) faults.push(`${label}: the focus fell to the body while it ran (${seen.trail})`);
          });
        };

        // The judge dialog, from the board.
        await d.step("open the attention board", async () => {
          await clickText(page, ".rail__item", "Needs attention");
          await until("the board", () => present('section[aria-label="Waiting on judgement"] .listrow__label'));
        });
        const judged = await page.run(
          () => document.querySelector('section[aria-label="Waiting on judgement"] .listrow__label')!.textContent!.trim(),
        );
        await action("open the judge dialog", 'section[aria-label="Waiting on judgement"] .listrow__label', judged, () =>
          present("dialog .modal .hint"),
        );
        await until("the item in the dialog", () => withText("dialog .modal .hint", "Pressing a score again clears it back to unjudged."));
        await action("a score", 'dialog [role=group][aria-label="Crowd pleaser"] button', "4", () =>
          present('dialog [role=group][aria-label="Crowd pleaser"] button[aria-pressed=true]'),
        );
        await action("a judgement saved without a clash", "dialog button", "Save judgement", async () =>
          !(await withText('section[aria-label="Waiting on judgement"] .listrow__label', judged)),
        );

        // The item editor.
        await d.step("open the item in the editor", async () => {
          await clickText(page, ".rail__item", "Catalogue");
          await until("the catalogue", () => withText(".studio-catalogue .mcard__title", title));
          await clickText(page, ".studio-catalogue .mcard__title", title);
          await until("the editor", () => withText(".itemeditor h1", title));
        });
        const actions = ".itemeditor__actions button";
        await page.run(() => {
          const field = document.querySelector<HTMLInputElement>('input[aria-label="What changed, in one line"]')!;
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, "First cut");
          field.dispatchEvent(new Event("input", { bubbles: true }));
        });
        await action("Open a new version", ".itemeditor__version button", "Open a new version", () =>
          present(".itemeditor__notice"),
        );
        await d.step("an upload started from the keyboard", async () => {
          await page.run(() => {
            (window as unknown as { fellToBody: boolean }).fellToBody = false;
            document.querySelector<HTMLElement>(".itemeditor input[type=file]")!.focus();
          });
          await page.sendKeys(".itemeditor input[type=file]", pdf);
          await until("the upload", async () => (await page.run(() => document.querySelector(".itemeditor__notice")?.textContent ?? "")).startsWith("Uploaded"), 60_000);
          const seen = await page.run(() => ({
            where: document.activeElement === document.body ? "body" : `${document.activeElement?.tagName.toLowerCase()} file chooser`,
            fell: (window as unknown as { fellToBody: boolean }).fellToBody,
          }));
          lines.push(`an upload started from the keyboard → ${seen.where}${seen.fell ? " (fell to the body meanwhile)" : ""}`);
          if (seen.where === "body" || seen.fell) faults.push("an upload started from the keyboard");
        });
        await action("Publish", actions, "Publish to reps", () => withText(actions, "Unpublish"));
        await action("Unpublish", actions, "Unpublish", () => withText(actions, "Publish to reps"));
        await action("Remove from catalogue", actions, "Remove from catalogue", () =>
          present("[role=group][aria-label='Remove from the catalogue']"),
        );
        await action('"Remove it"', "[role=group][aria-label='Remove from the catalogue'] button", "Remove it", () =>
          withText(actions, "Put back in the catalogue"),
        );
        await action('"Put back in the catalogue"', actions, "Put back in the catalogue", () =>
          withText(actions, "Publish to reps"),
        );
        await page.run(() => {
          const field = document.querySelector<HTMLTextAreaElement>(".itemeditor textarea")!;
          Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(field, "Edited here");
          field.dispatchEvent(new Event("input", { bubbles: true }));
        });
        expect((await send("PATCH", `/api/items/${id}`, { title: `${title} (theirs)`, summary: "Theirs" })).id).toBe(id);
        await action("Save changes, refused as changed since", actions, "Save changes", () => present(".itemeditor__conflict"));
        await action('"Load their changes"', ".itemeditor__conflict button", "Load their changes", async () =>
          !(await present(".itemeditor__conflict")),
        );
        await action("Delete for ever", actions, "Delete for ever", () => present("[role=group][aria-label='Delete for ever'] input"));
        await page.run((typed: string) => {
          const field = document.querySelector<HTMLInputElement>("[role=group][aria-label='Delete for ever'] input")!;
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, typed);
          field.dispatchEvent(new Event("input", { bubbles: true }));
        }, `${title} (theirs)`);
        await action('"Delete for ever", confirmed', "[role=group][aria-label='Delete for ever'] button", "Delete for ever", () =>
          withText(".itemeditor h1", "Deleted for ever"),
        );

        console.log(`the editor and the judge dialog, where the focus ended:\n  ${lines.join("\n  ")}`);
        expect(faults).toEqual([]);
      } finally {
        await rm(dir, { recursive: true, force: true });
      }
    },
    { timeout: 300_000 },
  );
});
