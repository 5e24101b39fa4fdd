// The mirror in the real shell: the launch gate while the portfolio arrives,
// the shell killed half way through a pass, right after downloads the page
// has not yet written to its document, and started again (partial files
// resumed with Range, nothing already verified fetched again), every item
// verified on disk with sha256sum, a corrupt file reported as failed, and a
// destroyed item's files deleted when the window next gains focus.
import { spawnSync } from "node:child_process";
import { readdir, readFile, stat, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { describe, expect, inject } from "vitest";
import {
  loggedMediaGets,
  mostAtOnce,
  publishedArtifacts,
  readManifest,
  startMirrorConsole,
  type MirrorConsole,
} from "../browser/mirrorConsole.js";
import { API_PORT, PATHS, desktopTest, type Desktop } from "./harness/desktop.js";
import { waitFor } from "./harness/processes.js";
import type { BrowsingContext } from "./harness/webdriver.js";
import { submitForm } from "./harness/page.js";
import { SCREENSHOT_FOLDER } from "../screenshotFolder.js";

/** Set KELVOR_UPDATE_SCREENSHOTS=1 to keep a picture of the window's launch gate under build/screenshots. */
const SCREENSHOTS = process.env.KELVOR_UPDATE_SCREENSHOTS ? SCREENSHOT_FOLDER : null;

/**
 * Slow enough that the kill lands while the large file is half way. The shell
 * keeps up to 512 KiB of a transfer in memory before writing it, so only a
 * file well past that has bytes on disk to resume from.
 */
const RATE = 256 * 1024;
const WRITE_UNIT = 512 * 1024;
const LARGE_MIB = 3;
/** A second large item, which finishes while the first is still on its way. */
const MEDIUM_MIB = 2;

interface StateDocument {
  local: { versions: Record<string, { state: string; versionId: string }> };
  blobs: Record<string, { handle: string; checksumSha256: string; artifactId: string }>;
}

/** The state document as the shell last committed it (read with the shell stopped). */
function stateDocument(d: Desktop): StateDocument | null {
  const run = spawnSync("sqlite3", [join(d.dataDir, "presenter.db"), "SELECT json FROM app_state WHERE id = 1"], {
    encoding: "utf8",
  });
  if (run.status !== 0) throw new Error(`sqlite3 failed: ${run.stderr}`);
  return run.stdout.trim() === "" ? null : (JSON.parse(run.stdout) as StateDocument);
}

/** The artifacts the shell's blob store has recorded as verified (readable while the shell runs). */
function recordedArtifacts(d: Desktop): Set<string> {
  const run = spawnSync("sqlite3", [join(d.dataDir, "presenter.db"), "SELECT artifact_id FROM blobs"], {
    encoding: "utf8",
  });
  if (run.status !== 0) throw new Error(`sqlite3 failed: ${run.stderr}`);
  return new Set(run.stdout.split("\n").filter((line) => line !== ""));
}

/** The web content processes started under the shell (children, or deeper behind a sandbox). */
async function webProcesses(shellPid: number): Promise<number[]> {
  const parents = new Map<number, number>();
  const names = new Map<number, string>();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, "utf8").catch(() => null);
    const match = stat && /^(\d+) \((.*)\) \S+ (\d+)/.exec(stat);
    if (!match) continue;
    parents.set(Number(match[1]), Number(match[3]));
    names.set(Number(match[1]), match[2]!);
  }
  const under = (pid: number): boolean => {
    for (let p = parents.get(pid); p !== undefined && p > 1; p = parents.get(p)) if (p === shellPid) return true;
    return false;
  };
  return [...names].filter(([pid, name]) => name.startsWith("WebKitWebProces") && under(pid)).map(([pid]) => pid);
}

/** The blobs folder's files by name with their sizes. */
async function blobFiles(d: Desktop): Promise<Map<string, number>> {
  const dir = join(d.dataDir, "blobs");
  const files = new Map<string, number>();
  for (const name of await readdir(dir).catch(() => [] as string[])) {
    const info = await stat(join(dir, name)).catch(() => null);
    if (info?.isFile()) files.set(name, info.size);
  }
  return files;
}

const screenShown = (page: BrowsingContext) =>
  page.run(() => document.querySelector("[data-screen]")?.getAttribute("data-screen") ?? null);

describe("the mirror in the desktop shell", () => {
  desktopTest(
    "resumes a pass cut off by SIGKILL with Range requests, verifies every item and deletes a destroyed one",
    async (d) => {
      let mc: MirrorConsole | null = null;
      let passed = false;
      try {
        mc = await d.step("start the catalogue server behind a slow proxy", () =>
          startMirrorConsole({
            binary: PATHS.server,
            seededFrom: inject("kelvorDesktopSeed"),
            port: API_PORT,
            bytesPerSecond: RATE,
          }),
        );
        const server = mc;
        await d.step("add two large items to the catalogue", async () => {
          await server.seed("enlarge", "--items", "1", "--large-file-mb", String(LARGE_MIB));
          await server.seed("enlarge", "--items", "1", "--large-file-mb", String(MEDIUM_MIB));
        });
        const rep = server.accounts.find((a) => a.role === "rep" && a.active && !a.mustChangePassword)!;
        const catalogue = await readManifest(server.origin, rep);
        const published = publishedArtifacts(catalogue.items);
        const presentation = new Set(published.map(({ artifact }) => artifact.id));
        // The smallest deck's stored file is corrupted at the server: it can never be verified.
        const broken = published
          .filter(({ item }) => item.kind === "deck")
          .sort((a, b) => a.artifact.sizeBytes - b.artifact.sizeBytes)[0]!;
        await d.step("corrupt one stored file at the server", () => server.seed("break", broken.item.itemId));

        await d.step("wait for the sign-in form", () =>
          waitFor("the sign-in form", () => d.main.run(() => document.getElementById("login-email") !== null)),
        );
        await d.step("sign in as a rep", () =>
          submitForm(d.main, { "login-email": rep.email, "login-password": rep.password }),
        );

        const gateSeen = await d.step("watch the launch gate until some items are verified and the large one half fetched", () =>
          waitFor(
            "two verified files and a partial one",
            async () => {
              const percent = await d.main.run(
                () => document.querySelector(".gate__bar")?.getAttribute("aria-valuenow") ?? null,
              );
              const files = await blobFiles(d);
              const verified = [...files.keys()].filter((n) => n.endsWith(".bin")).length;
              // Well under way and far from done, so that it is still partial when the kill lands.
              const partial = [...files.entries()].some(([name, size]) => {
                const artifact = published.find((p) => name.endsWith(`-${p.artifact.id}.part`))?.artifact;
                return artifact !== undefined && size >= WRITE_UNIT && artifact.sizeBytes - size >= 2 * WRITE_UNIT;
              });
              return verified >= 2 && partial && percent !== null ? Number(percent) : null;
            },
            60_000,
            50,
          ),
        );
        expect(gateSeen).toBeGreaterThan(0);
        expect(gateSeen).toBeLessThan(100);
        if (SCREENSHOTS) await d.x.screenshot(join(SCREENSHOTS, "desktop-launch-gate.png"));

        // The page stops while the shell goes on: the downloads in flight are
        // verified and recorded by the blob store, and no document write can
        // follow them. The kill then lands between the two.
        const pid = await d.shell.pid();
        const pages = await webProcesses(pid);
        expect(pages.length, "the page's process").toBeGreaterThan(0);
        const listedBefore = new Set(Object.values(stateDocument(d)?.blobs ?? {}).map((b) => b.artifactId));
        for (const page of pages) process.kill(page, "SIGSTOP");
        await d.step("wait for a download the document does not list to be recorded, another still partial", () =>
          waitFor(
            "a recorded download missing from the document beside a partial one",
            async () => {
              const recorded = [...recordedArtifacts(d)].some((id) => presentation.has(id) && !listedBefore.has(id));
              const partial = [...(await blobFiles(d))].some(
                ([name, size]) => size > 0 && [...presentation].some((id) => name.endsWith(`-${id}.part`)),
              );
              return recorded && partial;
            },
            60_000,
            50,
          ),
        );
        await d.step("kill the shell with SIGKILL", async () => {
          process.kill(pid, "SIGKILL");
          for (const page of pages) process.kill(page, "SIGKILL");
          await d.shell.waitForExit(15_000);
        });

        const atKill = stateDocument(d);
        const listedAtKill = new Set(Object.values(atKill?.blobs ?? {}).map((b) => b.artifactId));
        const verifiedAtKill = recordedArtifacts(d);
        expect(listedAtKill.size).toBeGreaterThan(0);
        const unlisted = [...verifiedAtKill].filter((id) => presentation.has(id) && !listedAtKill.has(id));
        expect(unlisted.length, "verified downloads the last document write did not list").toBeGreaterThan(0);
        const partials = new Map<string, number>();
        for (const [name, size] of await blobFiles(d)) {
          const artifact = [...presentation].find((id) => name.endsWith(`-${id}.part`));
          if (artifact && size > 0) partials.set(artifact, size);
        }
        expect(partials.size, "a download was half way when the shell was killed").toBeGreaterThan(0);

        const mark = server.calls.length;
        server.setRate(null);
        const page = await d.step("start the shell again", () => d.restartShell());

        await d.step("wait for the gate to give up on the corrupt file", () =>
          waitFor(
            "the gate's failure block",
            () => page.run(() => document.querySelector(".gate__failures") !== null),
            90_000,
            200,
          ),
        );
        const gate = await page.run(() => ({
          title: document.querySelector(".gate__title")?.textContent,
          label: document.querySelector(".gate__failures .label")?.textContent,
          rows: [...document.querySelectorAll(".gate__failures li")].map((li) => li.textContent),
          buttons: [...document.querySelectorAll(".gate__actions button")].map((b) => b.textContent),
        }));
        expect(gate.title).toBe("Some of the portfolio is missing");
        expect(gate.label).toBe("1 asset could not be fetched");
        expect(gate.rows).toHaveLength(1);
        expect(gate.rows[0]).toMatch(new RegExp(`^${broken.item.title}checksum mismatch: expected [0-9a-f]{64}, got [0-9a-f]{64}$`));
        expect(gate.buttons).toEqual(["Try again", "Continue with 1 missing"]);

        // Resumed: each half-fetched file's first request after the restart asks for the rest.
        const since = server.calls.slice(mark).filter((c) => presentation.has(c.artifactId));
        for (const [artifact, size] of partials) {
          const first = since.find((c) => c.artifactId === artifact);
          expect(first, `a request for ${artifact} after the restart`).toBeDefined();
          expect({ artifact, range: first!.range, status: first!.status }).toEqual({
            artifact,
            range: `bytes=${size}-`,
            status: 206,
          });
        }
        // Nothing verified before the kill was fetched again, listed by the document or not.
        expect(since.filter((c) => verifiedAtKill.has(c.artifactId)).map((c) => c.artifactId)).toEqual([]);

        // Every other published item lies in the blobs folder with the catalogue's SHA-256.
        const doc = stateDocument(d)!;
        const checklist: string[] = [];
        for (const { item, artifact } of published) {
          if (item.itemId === broken.item.itemId) continue;
          const blob = doc.blobs[item.itemId];
          expect(blob, `${item.title} is recorded`).toMatchObject({ artifactId: artifact.id, checksumSha256: artifact.checksumSha256 });
          checklist.push(`${artifact.checksumSha256}  ${blob!.handle}`);
        }
        const sums = join(d.tmp, "SHA256SUMS");
        await writeFile(sums, `${checklist.join("\n")}\n`);
        const check = spawnSync("sha256sum", ["-c", "--strict", sums], { encoding: "utf8" });
        expect(check.status, check.stdout + check.stderr).toBe(0);
        expect(check.stdout.trim().split("\n")).toHaveLength(published.length - 1);
        expect([...(await blobFiles(d)).keys()].filter((n) => n.endsWith(".part"))).toEqual([]);

        // Never more than three at a time, before and after the restart.
        const byClient = server.calls
          .filter((c) => presentation.has(c.artifactId))
          .map((c) => ({ start: c.startMs, end: c.endMs ?? Date.now() }));
        expect(mostAtOnce(byClient)).toBe(3);
        const logged = loggedMediaGets(server.log()).filter((g) => presentation.has(g.artifactId));
        expect(logged.length).toBeGreaterThanOrEqual(published.length);
        expect(mostAtOnce(logged)).toBeLessThanOrEqual(3);

        await d.step("continue to the library", () =>
          page.run(() =>
            [...document.querySelectorAll<HTMLButtonElement>(".gate__actions button")]
              .find((b) => b.textContent === "Continue with 1 missing")!
              .click(),
          ),
        );
        await d.step("wait for the library", () =>
          waitFor("the library", async () => (await screenShown(page)) === "library", 20_000, 200),
        );

        // The studio destroys a mirrored item; the window regaining focus re-reads the catalogue.
        const doomed = published.find(({ item }) => item.kind === "video" && !item.title.startsWith("Benchmark"))!.item;
        await d.step("destroy a mirrored item at the server", () => server.seed("purge", doomed.itemId));
        const main = await d.mainWindow();
        await d.step("switch to another program and back", async () => {
          await d.openOtherWindow();
          await d.x.activate(main.id);
        });
        const notice = await d.step("wait for the removal notice", () =>
          waitFor(
            "the removal notice",
            () => page.run(() => document.querySelector(".snackbar .snack span")?.textContent ?? null),
            20_000,
            200,
          ),
        );
        expect(notice).toMatch(
          new RegExp(`^Removed by the studio: \u201c${doomed.title}\u201d\\. [0-9.]+ (B|KB|MB) of local copies deleted\\.$`),
        );
        const left = [...(await blobFiles(d)).keys()].filter((n) => n.startsWith(`${doomed.itemId}-`));
        expect(left).toEqual([]);
        passed = true;
      } finally {
        // The shell goes first, so that it closes its connections to the
        // proxy's fixed port: a port whose connections the proxy closed
        // lingers, and the next test's server could not listen on it. After a
        // failure the shell stays for the harness to keep its pictures.
        if (passed && d.session) {
          await d.session.delete().catch(() => undefined);
          d.session = null;
          await d.shell.waitForExit(15_000).catch(() => undefined);
        }
        await mc?.stop();
      }
    },
    { server: false, timeout: 300_000 },
  );
});
