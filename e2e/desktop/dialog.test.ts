// The in-page dialog in the real shell's WebKit, from the keyboard alone:
// Tab and Shift+Tab never reach the library behind it, and Escape hands the
// focus back to the button that opened it.
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { describe, expect } from "vitest";
import { desktopTest } from "./harness/desktop.js";
import { waitFor } from "./harness/processes.js";
import { submitForm } from "./harness/page.js";

interface Account {
  email: string;
  password: string;
  role: string;
  active: boolean;
  mustChangePassword: boolean;
}

describe("the password-change dialog", () => {
  desktopTest(
    "keeps Tab inside and gives the focus back to its button on Escape",
    async (d) => {
      const { accounts } = JSON.parse(await readFile(join(d.server!.dataDir, "seed-accounts.json"), "utf8")) as {
        accounts: Account[];
      };
      const rep = accounts.find((a) => a.role === "rep" && a.active && !a.mustChangePassword)!;
      const page = d.main;
      const until = (what: string, check: () => Promise<boolean>) =>
        waitFor(what, async () => ((await check()) ? true : null), 20_000, 100);

      await d.step("wait for the sign-in form", () =>
        until("the sign-in form", () => page.run(() => document.getElementById("login-email") !== null)),
      );
      await d.step("sign in", () => submitForm(page, { "login-email": rep.email, "login-password": rep.password }));
      await d.step("wait for the library", () =>
        until("the library", () => page.run(() => document.querySelector("[data-screen=library]") !== null)),
      );
      await d.step("open the dialog from its button", () =>
        page.run(() => {
          const opener = document.querySelector<HTMLElement>(".appbar__user")!;
          opener.focus();
          opener.click();
        }),
      );
      await d.step("wait for the dialog", () =>
        until("the dialog", () => page.run(() => document.querySelector("dialog[open] .modal") !== null)),
      );

      const where = () =>
        page.run(() => {
          const el = document.activeElement;
          if (!el || el === document.body) return "nowhere";
          const name = `${el.tagName} ${el.id || el.getAttribute("aria-label") || el.textContent?.trim() || ""}`;
          return el.closest("dialog[open]") ? `dialog: ${name}` : `behind: ${name} ${el.className}`;
        }) as Promise<string>;
      const seen: string[] = [];
      for (const key of [...Array(12).fill("Tab"), ...Array(12).fill("shift+Tab")]) {
        await d.pressKeys(key);
        seen.push(await where());
      }
      expect(seen.filter((s) => !s.startsWith("dialog: "))).toEqual([]);
      // The keys did move the focus, round the dialog's fields and buttons.
      expect(new Set(seen).size).toBeGreaterThanOrEqual(4);

      await d.pressKeys("Escape");
      await d.step("wait for the dialog to close", () =>
        until("the dialog to close", () => page.run(() => document.querySelector("dialog") === null)),
      );
      expect(await page.run(() => document.activeElement?.className ?? "")).toBe("appbar__user");
    },
    { timeout: 180_000 },
  );
});
