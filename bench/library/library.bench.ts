// Library benchmark: a catalogue of many items (`seed enlarge`) in the browser
// build in Chromium. Three figures, each printed beside its goal:
//   1. one search keystroke, from the key to the grid's update (layout included);
//   2. selectRows + browseChips + three selectFacetOptions over 5,000 items;
//   3. the main-thread time of one download-progress event with 1,000 cards drawn.
// Run through bench/library/run.
import { spawnSync } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "playwright-core";
import { build } from "vite";
import { describe, it } from "vitest";
import { launchChromium, serveFolder } from "../../e2e/browser/harness";
import { SERVER_BINARY, serveCatalogue } from "../../interface/tests/api/consoleServer";

const ITEMS = Number(process.env.BENCH_ITEMS ?? 10_000);
const SELECTOR_ITEMS = 5_000;
const CARDS = 1_000;
const GOAL = { keystroke: 16, selectors: 5, progress: 1 };
const HERE = fileURLToPath(new URL(".", import.meta.url));
const INTERFACE = join(HERE, "..", "..", "interface");
const STATE_KEY = "kelvor.presenter.state";
/** Typed into the search, one key at a time; with copies named "… (copy n)" it narrows to about 1,100 items. */
const QUERY = "copy 1";

interface Account {
  email: string;
  password: string;
  role: string;
  active: boolean;
  mustChangePassword: boolean;
}

interface Item {
  itemId: string;
  title: string;
  currentVersionId: string;
}

interface Manifest {
  revision: number;
  contentHash: string;
  items: Item[];
}

const median = (xs: number[]) => {
  const s = [...xs].sort((a, b) => a - b);
  const mid = Math.floor(s.length / 2);
  return s.length % 2 ? s[mid]! : (s[mid - 1]! + s[mid]!) / 2;
};
const ms = (x: number) => `${x.toFixed(2)} ms`;
function report(what: string, value: number, goal: number, more = ""): void {
  const verdict = value <= goal ? "within" : "OVER";
  console.log(`${what}: ${ms(value)}   goal ≤ ${goal} ms (${verdict})${more ? `   ${more}` : ""}`);
}

function run(args: string[]): void {
  const done = spawnSync(SERVER_BINARY, args, { encoding: "utf8", timeout: 900_000 });
  if (done.status !== 0) throw new Error(`catalogue-server ${args.join(" ")} failed: ${done.stderr}`);
}

async function signIn(origin: string, a: Account): Promise<string> {
  const res = await fetch(`${origin}/api/auth/login`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ email: a.email, password: a.password, deviceName: "Benchmark", platform: "web", appVersion: "0.1.15" }),
  });
  if (!res.ok) throw new Error(`sign-in failed: ${res.status}`);
  return ((await res.json()) as { accessToken: string }).accessToken;
}

/** Waits until no request matching `pattern` has started for `quietMs`. */
async function quiet(page: Page, pattern: RegExp, quietMs: number): Promise<void> {
  let last = Date.now();
  const seen = (r: { url(): string }) => {
    if (pattern.test(r.url())) last = Date.now();
  };
  page.on("request", seen);
  while (Date.now() - last < quietMs) await page.waitForTimeout(250);
  page.off("request", seen);
}

describe("library benchmark", () => {
  it(`measures the library over ${ITEMS} items`, async () => {
    const data = await mkdtemp(join(tmpdir(), "kelvor-bench-library-"));
    const out = await mkdtemp(join(tmpdir(), "kelvor-bench-library-page-"));
    const cleanups: Array<() => Promise<unknown>> = [
      () => rm(data, { recursive: true, force: true }),
      () => rm(out, { recursive: true, force: true }),
    ];
    try {
      run(["seed", "--profile", "ci", "--data", data]);
      run(["seed", "enlarge", "--items", String(ITEMS), "--data", data]);
      const served = await serveCatalogue(SERVER_BINARY, data);
      cleanups.unshift(async () => {
        served.child.kill("SIGTERM");
      });
      const origin = served.baseUrl;
      const { accounts } = JSON.parse(await readFile(join(data, "seed-accounts.json"), "utf8")) as { accounts: Account[] };
      const rep = accounts.find((a) => a.role === "rep" && a.active && !a.mustChangePassword)!;
      const operator = accounts.find((a) => a.role === "operator" && a.active)!;
      const token = await signIn(origin, operator);
      const manifest = (await (
        await fetch(`${origin}/api/sync/manifest`, { headers: { authorization: `Bearer ${token}` } })
      ).json()) as Manifest;
      // Every figure below is named for the catalogue's size: a smaller one measured something else.
      if (manifest.items.length < ITEMS) {
        throw new Error(`the manifest lists ${manifest.items.length} items, not the ${ITEMS} seeded`);
      }

      // Everything is on this laptop at its current version but three items
      // the search below finds, which the mirror pass then fetches.
      const missing = manifest.items.filter((i) => i.title.includes(`(${QUERY}`)).slice(-3).map((i) => i.itemId);
      const versions: Record<string, { versionId: string; state: string }> = {};
      for (const item of manifest.items) {
        if (!missing.includes(item.itemId)) versions[item.itemId] = { versionId: item.currentVersionId, state: "ready" };
      }
      const local = {
        catalogContentHash: manifest.contentHash,
        catalogRevision: manifest.revision,
        versions,
        pinned: [],
        lastSyncAt: null,
      };
      const documentText = JSON.stringify({
        version: 1,
        local,
        blobs: {},
        planned: [],
        telemetry: { pending: [], droppedCount: 0 },
      });

      // The build a rep gets, whatever the test runner set.
      process.env.NODE_ENV = "production";
      await build({
        root: join(HERE, "page"),
        mode: "production",
        base: "/",
        logLevel: "warn",
        configFile: false,
        publicDir: join(INTERFACE, "public"),
        define: { __API_BASE_URL__: JSON.stringify(origin), __KELVOR_AUTOMATION__: "false" },
        build: { outDir: out, emptyOutDir: true, sourcemap: false, chunkSizeWarningLimit: 4096 },
      });
      const site = await serveFolder(out);
      cleanups.unshift(() => site.close());
      const browser = await launchChromium();
      cleanups.unshift(() => browser.close());
      const page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
      // Covers are not measured here: their grants are refused at once.
      await page.route("**/api/artifacts/*/download", (r) => r.abort());

      page.on("pageerror", (e) => console.log(`page error: ${e.message}`));
      await page.goto(`${site.origin}/index.html`);
      await page.evaluate(([key, text]) => localStorage.setItem(key!, text!), [STATE_KEY, documentText]);
      await page.reload();
      await page.fill("#login-email", rep.email);
      await page.fill("#login-password", rep.password);
      await page.click("button[type=submit]");
      const onward = await page.waitForSelector("button:has-text('Continue with 3 missing')", { timeout: 300_000 });
      await onward.click();
      await page.waitForSelector(".mediagrid");
      await quiet(page, /\/api\/artifacts\//, 3000);
      console.log(`catalogue: ${manifest.items.length} items; the grid draws ${await page.$$eval(".mcard", (c) => c.length)} cards at first`);

      // 1. Keystrokes: from the key (captured first, at the window) to the
      // moment the input event has left React, the grid is committed and laid out.
      await page.evaluate(() => {
        const w = window as unknown as { __keys: number[] };
        w.__keys = [];
        let t0 = 0;
        window.addEventListener("keydown", () => (t0 = performance.now()), true);
        window.addEventListener("input", () => {
          void document.body.offsetHeight;
          w.__keys.push(performance.now() - t0);
        });
      });
      const search = 'input[type="search"]';
      for (let round = 0; round < 5; round += 1) {
        await page.click(search);
        await page.keyboard.type(QUERY, { delay: 40 });
        if (round < 4) {
          await page.click('button[title="Clear search"]');
          await page.waitForTimeout(200);
        }
      }
      const keys = await page.evaluate(() => (window as unknown as { __keys: number[] }).__keys);
      const rows = await page.evaluate(() => document.querySelector(".chipbar .ghostchip")?.textContent ?? "");
      report(`search keystroke, key to grid (${manifest.items.length} items)`, median(keys), GOAL.keystroke, `max ${ms(Math.max(...keys))} over ${keys.length} keys; the query leaves "${rows}"`);

      // 2. The queries themselves, on the first 5,000 items.
      const selectors = await page.evaluate(
        async ({ origin, token, local, count }) => {
          const b = (window as unknown as { __bench: any }).__bench;
          const m = await (await fetch(`${origin}/api/sync/manifest`, { headers: { authorization: `Bearer ${token}` } })).json();
          const state = { ...b.initialState(), status: "ready", manifest: { ...m, items: m.items.slice(0, count) }, local };
          const q = b.queries;
          const times: number[] = [];
          let rowsSeen = 0;
          for (let i = 0; i < 41; i += 1) {
            const filters = q.emptyFilters();
            const t0 = performance.now();
            const rows = q.selectRows(state, q.viewFilters("all", filters));
            q.browseChips(state, "all", filters);
            for (const facet of ["sectors", "serviceLines", "regions"]) q.selectFacetOptions(state, facet, rows);
            times.push(performance.now() - t0);
            rowsSeen = rows.length;
          }
          return { cold: times[0]!, warm: times.slice(1), rows: rowsSeen };
        },
        { origin, token, local, count: SELECTOR_ITEMS },
      );
      report(
        `selectRows + browseChips + 3 selectFacetOptions (${selectors.rows} items)`,
        median(selectors.warm),
        GOAL.selectors,
        `first call ${ms(selectors.cold)} (titles ranked once per catalogue)`,
      );

      // 3. Progress events with the narrowed grid fully drawn.
      const target = await page.evaluate(() => Number(/\d+/.exec(document.querySelector(".chipbar .ghostchip")?.textContent ?? "")?.[0] ?? 0));
      for (let i = 0; i < 200; i += 1) {
        const drawn = await page.evaluate(() => {
          const main = document.querySelector(".main")!;
          main.scrollTop = main.scrollHeight;
          return document.querySelectorAll(".mcard").length;
        });
        if (drawn >= target) break;
        await page.waitForTimeout(30);
      }
      const drawn = await page.$$eval(".mcard", (c) => c.length);
      // The mirror pass asks for grants too: they are answered again from here on.
      await page.unroute("**/api/artifacts/*/download");
      await page.evaluate(() => ((window as unknown as { __bench: { downloads: string } }).__bench.downloads = "hold"));
      await page.click(".mirrorchip button");
      await page.waitForFunction(() => (window as unknown as { __bench: { held: unknown[] } }).__bench.held.length > 0);
      const progress = await page.evaluate(async () => {
        const b = (window as unknown as { __bench: any }).__bench;
        const held = b.held[0];
        const total = 1_000_000;
        const flush = async () => {
          for (let i = 0; i < 6; i += 1) await Promise.resolve();
        };
        const times: number[] = [];
        for (let i = 1; i <= 300; i += 1) {
          const t0 = performance.now();
          held.progress({ phase: "downloading", bytesDone: i * 3000, totalBytes: total });
          await flush();
          void document.body.offsetHeight;
          times.push(performance.now() - t0);
        }
        await new Promise((r) => setTimeout(r, 50));
        const title = held.req.itemId;
        const badges = [...document.querySelectorAll(".mcard-wrap")]
          .map((w) => w.querySelector(".mcard__flag")?.textContent ?? "")
          .filter((t) => t.endsWith("%"));
        return { times, badges, title };
      });
      if (drawn < CARDS) throw new Error(`only ${drawn} cards were drawn, not the ${CARDS} the last figure is named for`);
      if (progress.badges.length === 0) throw new Error("no card showed the progress events' percent");
      report(
        `download-progress event (${drawn} cards drawn)`,
        median(progress.times),
        GOAL.progress,
        `max ${ms(Math.max(...progress.times))} over ${progress.times.length} events; the card reads ${progress.badges.join(", ")}`,
      );
    } finally {
      for (const cleanup of cleanups) await cleanup().catch(() => undefined);
    }
  });
});
