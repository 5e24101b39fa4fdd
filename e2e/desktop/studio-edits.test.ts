// Two administrators on one item in the real shell: one edits the summary in the item editor
// while its master waits to be converted (this server converts nothing, so it waits for as long
// as the test needs), the other saves a summary and a title through the server. The editor's
// own re-read brings the title in silently, names their summary, and sends no save over it
// until "Load their changes" has been pressed.
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect } from "vitest";
import type { SeededAccount } from "../browser/mirrorConsole.js";
import { desktopTest } from "./harness/desktop.js";
import { waitFor } from "./harness/processes.js";
import { clickText, submitForm } from "./harness/page.js";
import { SCREENSHOT_FOLDER } from "../screenshotFolder.js";

const SCREENSHOTS = SCREENSHOT_FOLDER;

const CLASH =
  "Someone else changed Summary since you opened this item, and so did you. Nothing is saved until you load their changes; your edits stay here.";

describe("the item editor in the desktop shell", () => {
  desktopTest(
    "a re-read while converting takes their title and holds the saves back over their summary until it is loaded",
    async (d) => {
      const dir = await mkdtemp(join(tmpdir(), "kelvor-studio-edits-"));
      try {
        const seeded = JSON.parse(await readFile(join(d.server!.dataDir, "seed-accounts.json"), "utf8")) as {
          accounts: SeededAccount[];
        };
        const usable = (role: string) => seeded.accounts.find((a) => a.role === role && a.active && !a.mustChangePassword)!;
        const here = usable("admin");
        const other = usable("super_admin");
        const login = await fetch(`${d.server!.origin}/api/auth/login`, {
          method: "POST",
          headers: { "content-type": "application/json" },
          body: JSON.stringify({ email: other.email, password: other.password, deviceName: "e2e", platform: "linux", appVersion: "0.1.15" }),
        });
        const token = ((await login.json()) as { accessToken: string }).accessToken;
        const call = async (method: string, path: string, body?: unknown) => {
          const res = await fetch(d.server!.origin + path, {
            method,
            headers: { authorization: `Bearer ${token}`, ...(body ? { "content-type": "application/json" } : {}) },
            body: body ? JSON.stringify(body) : undefined,
          });
          return { status: res.status, body: (await res.json()) as any };
        };

        // An item whose video master is committed and waits for its conversion.
        const title = "Harbour teaser, converting";
        const id = (await call("POST", "/api/items", { title, kind: "video" })).body.id as string;
        const version = (await call("POST", `/api/items/${id}/versions`, { changelog: "First cut" })).body.id as string;
        const clip = join(dir, "harbour-teaser.mp4");
        const made = spawnSync("ffmpeg", [
          "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "1",
          "-c:v", "libx264", "-pix_fmt", "yuv420p", clip,
        ]);
        expect(made.status).toBe(0);
        const bytes = await readFile(clip);
        const ticket = (
          await call("POST", "/api/artifacts/upload", {
            itemId: id,
            versionId: version,
            role: "source",
            filename: "harbour-teaser.mp4",
            mime: "video/mp4",
            sizeBytes: bytes.length,
            checksumSha256: createHash("sha256").update(bytes).digest("hex"),
          })
        ).body;
        expect((await fetch(ticket.uploadUrl, { method: "PUT", headers: { "content-type": "video/mp4" }, body: bytes })).status).toBe(200);
        const nothingMeasured = { durationMs: null, width: null, height: null, pageCount: null };
        expect((await call("POST", `/api/artifacts/${ticket.artifactId}/commit`, nothingMeasured)).status).toBe(200);
        expect((await call("GET", `/api/items/${id}`)).body.converting).toBe(true);

        await d.step("wait for the sign-in form", () =>
          waitFor("the sign-in form", () => d.main.run(() => document.getElementById("login-email") !== null)),
        );
        await d.step("sign in as an administrator", () =>
          submitForm(d.main, { "login-email": here.email, "login-password": here.password }),
        );
        await d.step("wait for the library", () =>
          waitFor("the library", () => d.main.run(() => document.querySelector("[data-screen=library]") !== null || null), 120_000, 500),
        );
        await d.step("open the item from the catalogue", async () => {
          await clickText(d.main, ".rail__item", "Catalogue");
          await waitFor("its card", () =>
            d.main.run((t: string) => {
              const card = [...document.querySelectorAll<HTMLElement>(".mcard")].find(
                (c) => c.querySelector(".mcard__title")?.textContent === t,
              );
              card?.click();
              return card ? true : null;
            }, title),
          );
          await waitFor("the editor", () =>
            d.main.run((t: string) => document.querySelector(".itemeditor h1")?.textContent === t || null, title),
          );
        });
        await d.step("type a summary", () =>
          d.main.sendKeys('.itemeditor section[aria-label="What it is"] textarea', "Mine, for the spring pitch"),
        );
        const theirTitle = `${title} (final)`;
        expect((await call("PATCH", `/api/items/${id}`, { title: theirTitle, summary: "Theirs, for the autumn pitch" })).status).toBe(200);

        const shown = await d.step("wait for the re-read to name their summary", () =>
          waitFor(
            "the banner",
            () =>
              d.main.run(() => {
                const banner = document.querySelector(".itemeditor__conflict p")?.textContent;
                const card = document.querySelector('.itemeditor section[aria-label="What it is"]')!;
                if (!banner) return null;
                return {
                  banner,
                  title: card.querySelector("input")!.value,
                  summary: card.querySelector("textarea")!.value,
                };
              }),
            30_000,
            250,
          ),
        );
        expect(shown).toEqual({ banner: CLASH, title: theirTitle, summary: "Mine, for the spring pitch" });
        await writeFile(join(SCREENSHOTS, "desktop-studio-changed-while-converting.png"), await d.main.screenshot());

        await d.step("press Save and Publish: nothing is sent", async () => {
          expect(await clickText(d.main, "button", "Save changes")).toBe(true);
          expect(await clickText(d.main, "button", "Publish to reps")).toBe(true);
        });
        await d.step("load their changes", async () => {
          await clickText(d.main, "button", "Load their changes");
          const notice = await waitFor("the notice", () =>
            d.main.run(() => document.querySelector(".itemeditor__notice")?.textContent ?? null),
          );
          expect(notice).toBe("Their changes are loaded. Where you both changed a field (Summary), yours is on screen; save to keep it.");
        });
        const held = (await call("GET", `/api/items/${id}`)).body;
        expect([held.title, held.summary, held.status]).toEqual([theirTitle, "Theirs, for the autumn pitch", "draft"]);

        await d.step("save", async () => {
          await clickText(d.main, "button", "Save changes");
          await waitFor("the saved notice", () =>
            d.main.run(
              () => document.querySelector(".itemeditor__notice")?.textContent === "Saved. Reps pick this up on their next sync." || null,
            ),
          );
        });
        const saved = (await call("GET", `/api/items/${id}`)).body;
        expect([saved.title, saved.summary]).toEqual([theirTitle, "Mine, for the spring pitch"]);
      } finally {
        await rm(dir, { recursive: true, force: true });
      }
    },
    { timeout: 180_000 },
  );
});
