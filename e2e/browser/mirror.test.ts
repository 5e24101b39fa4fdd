// The mirror in Debian's Chromium on the browser build, against the real
// catalogue server seeded with the ci profile: the launch gate while the
// portfolio arrives, every published item verified in the browser's store,
// three downloads at a time, a destroyed item deleted at the next re-read, and
// a corrupted file reported as failed.
import { spawnSync } from "node:child_process";
import { mkdtemp, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { SERVER_BINARY } from "../../interface/tests/api/consoleServer";
import { launchChromium, removeFolder, type Served } from "./harness";
import {
  loggedMediaGets,
  mostAtOnce,
  publishedArtifacts,
  readManifest,
  startMirrorConsole,
  type MirrorConsole,
  type SeededAccount,
} from "./mirrorConsole";
import { SCREENSHOTS, freshContext, serveInterface, signIn } from "./interfaceSite";

vi.setConfig({ testTimeout: 120_000, hookTimeout: 400_000 });

const STATE_KEY = "kelvor.presenter.state";
/** Slow enough that the gate can be watched and three downloads overlap; the ci catalogue is small. */
const RATE = 48 * 1024;

let console_: MirrorConsole;
let out = "";
let site: Served;
let browser: Browser;
const contexts: BrowserContext[] = [];

beforeAll(async () => {
  console_ = await startMirrorConsole({ binary: SERVER_BINARY, bytesPerSecond: RATE });
  out = await mkdtemp(join(tmpdir(), "kelvor-mirror-"));
  site = await serveInterface(out, console_.origin);
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await site?.close();
  await console_?.stop();
  if (out) await removeFolder(out);
});

afterEach(async () => {
  for (const c of contexts.splice(0)) await c.close();
});

function rep(): SeededAccount {
  const found = console_.accounts.find((a) => a.role === "rep" && a.active && !a.mustChangePassword);
  if (!found) throw new Error("the ci seed has no active rep");
  return found;
}

/** A fresh browser profile (a new laptop) signed in as the rep. */
async function signedIn(): Promise<Page> {
  const context = await freshContext(browser);
  contexts.push(context);
  const page = await context.newPage();
  await page.goto(`${site.origin}/index.html`);
  await page.waitForSelector("#login-email");
  await signIn(page, rep().email, rep().password);
  return page;
}

const screenShown = (page: Page) =>
  page.$eval("[data-screen]", (e) => e.getAttribute("data-screen")).catch(() => null);

/** Every stored file of the browser's store, by key, as base64. */
function storedFiles(page: Page): Promise<Record<string, string>> {
  return page.evaluate(
    () =>
      new Promise<Record<string, string>>((done, fail) => {
        const open = indexedDB.open("kelvor-presenter");
        open.onerror = () => fail(open.error);
        open.onsuccess = () => {
          const db = open.result;
          const all = db.transaction("blobs").objectStore("blobs");
          const keys = all.getAllKeys();
          const values = all.getAll();
          values.onsuccess = async () => {
            const files: Record<string, string> = {};
            for (let i = 0; i < values.result.length; i += 1) {
              const bytes = new Uint8Array(await (values.result[i] as Blob).arrayBuffer());
              let text = "";
              for (const b of bytes) text += String.fromCharCode(b);
              files[String(keys.result[i])] = btoa(text);
            }
            db.close();
            done(files);
          };
          values.onerror = () => fail(values.error);
        };
      }),
  );
}

async function stateDocument(page: Page) {
  const text = await page.evaluate((key) => localStorage.getItem(key), STATE_KEY);
  return JSON.parse(text!) as {
    local: { versions: Record<string, { state: string; versionId: string }> };
    blobs: Record<string, { handle: string; checksumSha256: string; artifactId: string }>;
  };
}

describe("the mirror in the browser build", () => {
  it("copies every published item behind the launch gate, verified, three at a time, and deletes what the studio destroys", async () => {
    const page = await signedIn();

    // The gate stands until the last byte is here, showing how far it got.
    const seen = { gate: false, percents: new Set<number>(), rows: [] as string[], pictured: false };
    const deadline = Date.now() + 90_000;
    for (;;) {
      const screen = await screenShown(page);
      if (screen === "library") break;
      if (screen === "gate") {
        seen.gate = true;
        const look = await page.evaluate(() => ({
          percent: document.querySelector(".gate__bar")?.getAttribute("aria-valuenow") ?? null,
          rows: [...document.querySelectorAll(".gate__list li .mono")].map((e) => e.textContent ?? ""),
        }));
        if (look.percent !== null) seen.percents.add(Number(look.percent));
        seen.rows.push(...look.rows);
        if (!seen.pictured && Number(look.percent) > 0 && look.rows.length > 0) {
          await page.screenshot({ path: join(SCREENSHOTS, "browser-launch-gate.png") });
          seen.pictured = true;
        }
      }
      if (Date.now() > deadline) throw new Error(`the library did not open; last screen ${screen}`);
      await new Promise((done) => setTimeout(done, 100));
    }
    expect(seen.gate).toBe(true);
    expect([...seen.percents].some((p) => p > 0 && p < 100)).toBe(true);
    expect(seen.rows.some((r) => /^(Connecting|Downloading|Checking|Keeping|Waiting)( · .+ \/ .+)?$/.test(r))).toBe(true);

    // Every published item's presentation artifact is in the store with the catalogue's SHA-256.
    const catalogue = await readManifest(console_.origin, rep());
    const published = publishedArtifacts(catalogue.items);
    expect(published.length).toBeGreaterThan(5);
    const files = await storedFiles(page);
    const doc = await stateDocument(page);
    const dir = await mkdtemp(join(tmpdir(), "kelvor-mirror-files-"));
    const checklist: string[] = [];
    for (const { item, artifact } of published) {
      const handle = `${item.itemId}:${item.currentVersionId}:${artifact.id}`;
      expect(doc.blobs[item.itemId]).toMatchObject({ handle, artifactId: artifact.id });
      expect(doc.local.versions[item.itemId]).toMatchObject({ state: "ready", versionId: item.currentVersionId });
      expect(files[handle], `${item.title} is in the store`).toBeDefined();
      await writeFile(join(dir, artifact.id), Buffer.from(files[handle]!, "base64"));
      checklist.push(`${artifact.checksumSha256}  ${artifact.id}`);
    }
    await writeFile(join(dir, "SHA256SUMS"), `${checklist.join("\n")}\n`);
    const check = spawnSync("sha256sum", ["-c", "--strict", "SHA256SUMS"], { cwd: dir, encoding: "utf8" });
    expect(check.stdout.trim().split("\n")).toEqual(published.map(({ artifact }) => `${artifact.id}: OK`));
    expect(check.status).toBe(0);
    await removeFolder(dir);

    // Three at a time, as the client saw them and as the server logged them.
    const presentation = new Set(published.map(({ artifact }) => artifact.id));
    const seenByClient = console_.calls
      .filter((c) => presentation.has(c.artifactId))
      .map((c) => ({ start: c.startMs, end: c.endMs ?? Date.now() }));
    expect(seenByClient).toHaveLength(published.length);
    expect(mostAtOnce(seenByClient)).toBe(3);
    const logged = loggedMediaGets(console_.log()).filter((g) => presentation.has(g.artifactId));
    expect(logged).toHaveLength(published.length);
    expect(mostAtOnce(logged)).toBeLessThanOrEqual(3);

    // The studio destroys a mirrored item; the next re-read deletes its copy and says so.
    const doomed = published.find(({ item }) => item.kind === "image")!.item;
    console_.seed("purge", doomed.itemId);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    const notice = await page.waitForSelector(".snackbar .snack");
    expect(await notice.textContent()).toMatch(
      new RegExp(`^Removed by the studio: \u201c${doomed.title}\u201d\\. [0-9.]+ (B|KB|MB) of local copies deleted\\.✕$`),
    );
    const after = await storedFiles(page);
    expect(Object.keys(after).filter((k) => k.startsWith(`${doomed.itemId}:`))).toEqual([]);
    expect(Object.keys(after)).toHaveLength(published.length - 1);
    const docAfter = await stateDocument(page);
    expect(docAfter.blobs[doomed.itemId]).toBeUndefined();
    expect(docAfter.local.versions[doomed.itemId]).toBeUndefined();
  });

  it("reports an item whose stored file is corrupt as failed, with the gate's sentence and a way on", async () => {
    console_.setRate(null);
    const catalogue = await readManifest(console_.origin, rep());
    const broken = publishedArtifacts(catalogue.items).find(({ item }) => item.kind === "deck")!.item;
    console_.seed("break", broken.itemId);

    const mark = console_.log().length;
    const page = await signedIn();
    await page.waitForSelector(".gate__failures", { timeout: 60_000 });
    expect(await page.textContent(".gate__title")).toBe("Some of the portfolio is missing");
    expect(await page.textContent(".gate__failures .label")).toBe("1 asset could not be fetched");
    expect(await page.$$eval(".gate__failures li", (rows) => rows.map((r) => r.textContent))).toEqual([
      `${broken.title}Checksum mismatch. The download was corrupted in transit and has been discarded rather than shown to a client.`,
    ]);
    // Three attempts, each with a grant of its own. (Two grants in one second
    // are the same address, which the browser may answer from its cache.)
    const grants = console_
      .log()
      .slice(mark)
      .split("\n")
      .filter((line) => line.includes(` GET /api/artifacts/${broken.presentationArtifactId}/download 200 `));
    expect(grants).toHaveLength(3);

    await page.click("text=Continue with 1 missing");
    await page.waitForSelector('[data-screen="library"]');
    expect(await page.textContent(".mirrorchip .chip")).toBe("1 could not be fetched");
  });
});
