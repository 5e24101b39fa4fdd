// Three figures of planning a meeting, each beside a reference taken in the
// same run:
//   1. the catalogue server's suggestion route on an enlarged catalogue,
//      beside a manifest read of the same catalogue by the same client;
//   2. in the real shell, with 2,000 stored copies in the state document, one
//      reorder of the run of show from the key on a grip to the shell's commit
//      of the document (the automation shell's clock of state writes), beside
//      bare writes of the same documents through the bridge;
//   3. in Chromium on the browser build, the run-of-show view drawn and one
//      key move redrawn with 3,000 rows queued, beside a run of 30.
import { spawnSync } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { launchChromium } from "../../e2e/browser/harness.js";
import { serveInterface } from "../../e2e/browser/interfaceSite.js";
import { serveCatalogue, SERVER_BINARY, type SeededAccount } from "../../interface/tests/api/consoleServer.js";
import { desktopTest } from "../../e2e/desktop/harness/desktop.js";
import { pageState, signedInAndMirrored } from "../../e2e/desktop/harness/presenting.js";
import { waitFor } from "../../e2e/desktop/harness/processes.js";

const ITEMS = Number(process.env.BENCH_ITEMS ?? 5000);
const SUGGESTIONS = 40;
const BLOBS = 2000;
const REORDERS = 60;
const LONG_RUN = Number(process.env.BENCH_RUN_ROWS ?? 3000);
const SHORT_RUN = 30;
const VIEW_DRAWS = 9;
const KEY_MOVES = 40;
const STATE_KEY = "kelvor.presenter.state";

function percentile(values: number[], p: number): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))]!;
}

const ms = (v: number) => `${v.toFixed(2)} ms`;

async function timed(runs: number, once: () => Promise<void>): Promise<number[]> {
  const out: number[] = [];
  for (let i = 0; i < runs; i += 1) {
    const t0 = performance.now();
    await once();
    out.push(performance.now() - t0);
  }
  return out;
}

interface RunFigures {
  draws: number[];
  moves: number[];
  /** From the key to the next animation frame's start. */
  frames: number[];
  /** Moves after which the first row was another: each one should be. */
  moved: number;
  rows: number;
  drawnRows: number;
}

/**
 * In the page: opens the "Run of show" view from "All work" `draws` times,
 * each timed from the click to the view committed and laid out; then sends
 * an arrow key to the first row's grip `moves` times (down, then up again),
 * each timed from the key to the moved list committed and laid out.
 */
function measureRunOfShow(page: Page, draws: number, moves: number): Promise<RunFigures> {
  return page.evaluate(
    async ({ draws, moves }) => {
      const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
      // React renders an update of a click or a key in a microtask after the
      // event: the figures wait for the microtasks queued until then (the
      // render and the document write the change asks for), then lay out.
      const settled = async () => {
        for (let i = 0; i < 4; i += 1) await Promise.resolve();
      };
      const railButton = (label: string) =>
        [...document.querySelectorAll<HTMLButtonElement>('nav[aria-label="Sections"] button')].find(
          (b) => b.querySelector(".label")?.textContent === label,
        )!;
      const drawsMs: number[] = [];
      let moved = 0;
      for (let i = 0; i < draws; i += 1) {
        railButton("All work").click();
        await frame();
        await frame();
        const t0 = performance.now();
        railButton("Run of show").click();
        await settled();
        void document.querySelector(".runlist")!.getBoundingClientRect();
        drawsMs.push(performance.now() - t0);
        await frame();
      }
      const movesMs: number[] = [];
      const framesMs: number[] = [];
      for (let i = 0; i < moves; i += 1) {
        const grips = document.querySelectorAll<HTMLButtonElement>(".runrow__handle");
        const target = i % 2 === 0 ? grips[0]! : grips[1]!;
        const firstBefore = document.querySelector(".runrow__title")?.textContent;
        target.focus();
        const t0 = performance.now();
        target.dispatchEvent(new KeyboardEvent("keydown", { key: i % 2 === 0 ? "ArrowDown" : "ArrowUp", bubbles: true, cancelable: true }));
        await settled();
        void document.querySelector(".runlist")!.getBoundingClientRect();
        movesMs.push(performance.now() - t0);
        if (document.querySelector(".runrow__title")?.textContent !== firstBefore) moved += 1;
        // The next frame, after whatever else the key's change set going (the document's write).
        await new Promise((done) => requestAnimationFrame(done));
        framesMs.push(performance.now() - t0);
        await frame();
        await frame();
      }
      const listed = /position \d+ of (\d+)/.exec(document.querySelector(".runrow__handle")?.getAttribute("aria-label") ?? "");
      return {
        draws: drawsMs,
        moves: movesMs,
        frames: framesMs,
        rows: Number(listed?.[1] ?? 0),
        drawnRows: document.querySelectorAll(".runrow").length,
        moved,
      };
    },
    { draws, moves },
  );
}

/** Samples the page's main thread over `run` and prints the functions that took most of it. */
async function printProfile(cdp: import("playwright-core").CDPSession, run: () => Promise<unknown>): Promise<void> {
  await cdp.send("Profiler.start");
  await run();
  const { profile } = (await cdp.send("Profiler.stop")) as unknown as {
    profile: { nodes: Array<{ id: number; callFrame: { functionName: string; url: string; lineNumber: number } }>; samples: number[]; timeDeltas: number[] };
  };
  const self = new Map<number, number>();
  profile.samples.forEach((id, i) => self.set(id, (self.get(id) ?? 0) + (profile.timeDeltas[i] ?? 0)));
  const byName = new Map<string, number>();
  for (const node of profile.nodes) {
    const f = node.callFrame;
    const name = `${f.functionName || "(anonymous)"} ${f.url.split("/").pop()}:${f.lineNumber}`;
    byName.set(name, (byName.get(name) ?? 0) + (self.get(node.id) ?? 0));
  }
  const top = [...byName].sort((a, b) => b[1] - a[1]).slice(0, 25);
  console.log(`profile (self time):\n${top.map(([n, us]) => `  ${(us / 1000).toFixed(1)} ms  ${n}`).join("\n")}`);
}

describe("run-of-show benchmark", () => {
  it(`the run-of-show view at ${LONG_RUN} rows, in Chromium on the browser build`, async () => {
    const dataDir = await mkdtemp(join(tmpdir(), "kelvor-bench-run-"));
    const out = await mkdtemp(join(tmpdir(), "kelvor-bench-run-page-"));
    const cleanups: Array<() => Promise<unknown>> = [
      () => rm(dataDir, { recursive: true, force: true }),
      () => rm(out, { recursive: true, force: true }),
    ];
    try {
      const server = (args: string[]) => {
        const run = spawnSync(SERVER_BINARY, [...args, "--data", dataDir], { encoding: "utf8", timeout: 600_000 });
        if (run.status !== 0) throw new Error(`catalogue-server ${args.join(" ")} failed: ${run.stderr}`);
      };
      server(["seed", "--profile", "ci"]);
      server(["seed", "enlarge", "--items", String(LONG_RUN)]);
      const { accounts } = JSON.parse(await readFile(join(dataDir, "seed-accounts.json"), "utf8")) as {
        accounts: SeededAccount[];
      };
      const rep = accounts.find((a) => a.role === "rep" && a.active && !a.mustChangePassword)!;
      const served = await serveCatalogue(SERVER_BINARY, dataDir);
      cleanups.unshift(async () => served.child.kill("SIGTERM"));
      const login = await fetch(`${served.baseUrl}/api/auth/login`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ email: rep.email, password: rep.password, deviceName: "bench", platform: "web", appVersion: "0.1.15" }),
      });
      const { accessToken } = (await login.json()) as { accessToken: string };
      const manifest = (await (
        await fetch(`${served.baseUrl}/api/sync/manifest`, { headers: { authorization: `Bearer ${accessToken}` } })
      ).json()) as { revision: number; contentHash: string; items: Array<{ itemId: string; currentVersionId: string }> };
      const ids = manifest.items.map((i) => i.itemId);
      // Every item counts as on this laptop, so no mirror pass runs beside the figures.
      const versions = Object.fromEntries(
        manifest.items.map((i) => [i.itemId, { versionId: i.currentVersionId, state: "ready" }]),
      );
      const documentWith = (planned: string[]) =>
        JSON.stringify({
          version: 1,
          local: { catalogContentHash: manifest.contentHash, catalogRevision: manifest.revision, versions, pinned: [], lastSyncAt: null },
          blobs: {},
          planned,
          telemetry: { pending: [], droppedCount: 0 },
        });

      // The build a rep gets, whatever the test runner set.
      process.env.NODE_ENV = "production";
      const site = await serveInterface(out, served.baseUrl);
      cleanups.unshift(() => site.close());
      const browser = await launchChromium();
      cleanups.unshift(() => browser.close());
      const page = await (await browser.newContext({ viewport: { width: 1400, height: 900 } })).newPage();
      // Covers are not measured: their links are refused at once.
      await page.route("**/api/artifacts/*/download", (r) => r.abort());
      // The document is put in place from a page of the same origin that is
      // not the application, so no write of the application's lands after it.
      const withPlan = async (planned: string[], signIn: boolean) => {
        await page.goto(`${site.origin}/brand/kelvor-logo.svg`);
        await page.evaluate(([key, text]) => localStorage.setItem(key!, text!), [STATE_KEY, documentWith(planned)]);
        await page.goto(`${site.origin}/index.html`);
        if (signIn) {
          await page.fill("#login-email", rep.email);
          await page.fill("#login-password", rep.password);
          await page.click("button[type=submit]");
        }
        await page.waitForSelector(".mediagrid", { timeout: 300_000 });
        await page.waitForTimeout(1000);
        return measureRunOfShow(page, VIEW_DRAWS, KEY_MOVES);
      };
      const reference = await withPlan(ids.slice(0, SHORT_RUN), true);
      // BENCH_PROFILE=1 prints where the page's time went over the long run's figures.
      const cdp = process.env.BENCH_PROFILE ? await page.context().newCDPSession(page) : null;
      if (cdp) {
        await cdp.send("Profiler.enable");
        await cdp.send("Profiler.setSamplingInterval", { interval: 200 });
      }
      const long = await withPlan(ids.slice(0, LONG_RUN), false);
      if (cdp) await printProfile(cdp, () => withPlan(ids.slice(0, LONG_RUN), false));
      expect(long.rows).toBe(LONG_RUN);

      const line = (f: RunFigures) =>
        `view drawn: median ${ms(percentile(f.draws, 0.5))}, max ${ms(Math.max(...f.draws))}; one key move redrawn: median ${ms(percentile(f.moves, 0.5))}, p95 ${ms(percentile(f.moves, 0.95))}; the next frame began after a median ${ms(percentile(f.frames, 0.5))} (${f.moved} of ${f.moves.length} moves redrawn; ${f.drawnRows} row elements in the page)`;
      const drawn = percentile(long.draws, 0.5);
      const moved = percentile(long.moves, 0.5);
      console.log(
        [
          `run of show of ${long.rows} rows (click on "Run of show" → the view committed and laid out, ${VIEW_DRAWS} times; arrow key on a grip → the list committed and laid out, ${KEY_MOVES} moves):`,
          `  ${line(long)}`,
          `reference: the same view with a run of show of ${reference.rows} rows:`,
          `  ${line(reference)}`,
          `ratio ${(drawn / percentile(reference.draws, 0.5)).toFixed(2)}x (view), ${(moved / percentile(reference.moves, 0.5)).toFixed(2)}x (move) the short run; goals: view drawn <= 100 ms (${drawn <= 100 ? "met" : "not met"}), one move redrawn <= 16 ms (${moved <= 16 ? "met" : "not met"})`,
        ].join("\n"),
      );
    } finally {
      for (const cleanup of cleanups) await cleanup().catch(() => undefined);
    }
  });


  it(`the suggestion route on ${ITEMS} items`, async () => {
    const dataDir = await mkdtemp(join(tmpdir(), "kelvor-bench-plan-"));
    const server = (args: string[]) => {
      const run = spawnSync(SERVER_BINARY, [...args, "--data", dataDir], { encoding: "utf8", timeout: 600_000 });
      if (run.status !== 0) throw new Error(`catalogue-server ${args.join(" ")} failed: ${run.stderr}`);
    };
    server(["seed", "--profile", "ci"]);
    server(["seed", "enlarge", "--items", String(ITEMS)]);
    const { accounts } = JSON.parse(await readFile(join(dataDir, "seed-accounts.json"), "utf8")) as {
      accounts: SeededAccount[];
    };
    const rep = accounts.find((a) => a.role === "rep" && a.active && !a.mustChangePassword)!;
    const served = await serveCatalogue(SERVER_BINARY, dataDir);
    try {
      const login = await fetch(`${served.baseUrl}/api/auth/login`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ email: rep.email, password: rep.password, deviceName: "bench", platform: "linux", appVersion: "0.1.15" }),
      });
      const { accessToken } = (await login.json()) as { accessToken: string };
      const auth = { authorization: `Bearer ${accessToken}` };
      const context = {
        sector: "sports",
        serviceLine: null,
        region: null,
        audience: "c-suite",
        projectStage: null,
        budgetBand: null,
        objections: ["budget", "timeline"],
        meetingMinutes: 30,
      };
      let slots = 0;
      const suggest = async () => {
        const res = await fetch(`${served.baseUrl}/api/run-of-shows/suggest`, {
          method: "POST",
          headers: { ...auth, "content-type": "application/json" },
          body: JSON.stringify({ context }),
        });
        if (!res.ok) throw new Error(`suggest answered ${res.status}`);
        slots = ((await res.json()) as { slots: unknown[] }).slots.length;
      };
      let items = 0;
      const manifest = async () => {
        const res = await fetch(`${served.baseUrl}/api/sync/manifest`, { headers: auth });
        if (!res.ok) throw new Error(`manifest answered ${res.status}`);
        items = ((await res.json()) as { items: unknown[] }).items.length;
      };
      await timed(3, suggest);
      await timed(3, manifest);
      const suggestTimes = await timed(SUGGESTIONS, suggest);
      const manifestTimes = await timed(SUGGESTIONS, manifest);
      expect(slots).toBeGreaterThan(0);
      const median = percentile(suggestTimes, 0.5);
      const reference = percentile(manifestTimes, 0.5);
      console.log(
        [
          `suggestion route (POST /api/run-of-shows/suggest, ${items} items in the catalogue, ${slots} slots), ${SUGGESTIONS} requests:`,
          `  median ${ms(median)}, p95 ${ms(percentile(suggestTimes, 0.95))}`,
          `reference: the manifest of the same catalogue (GET /api/sync/manifest), ${SUGGESTIONS} requests:`,
          `  median ${ms(reference)}, p95 ${ms(percentile(manifestTimes, 0.95))}`,
          `ratio ${(median / reference).toFixed(2)}x the manifest; goal: median <= 200 ms (${median <= 200 ? "met" : "not met"})`,
        ].join("\n"),
      );
    } finally {
      served.child.kill("SIGTERM");
      await rm(dataDir, { recursive: true, force: true });
    }
  });

  desktopTest(
    `one reorder with ${BLOBS} stored copies in the state document, in the shell`,
    async (d) => {
      const { video, image, deck } = await signedInAndMirrored(d);
      await d.step(`put ${BLOBS} stored copies and a run of three in the state document`, () =>
        d.main.run(
          async (count: number, planned: string[]) => {
            const bridge = window.__SHELL_BRIDGE__;
            const doc = JSON.parse((await bridge.invoke("state_read")) as string) as {
              blobs: Record<string, unknown>;
              planned: string[];
            };
            for (let i = 0; i < count; i += 1) {
              const id = `bench${String(i).padStart(15, "0")}`;
              doc.blobs[id] = {
                itemId: id,
                versionId: `${id}v`,
                artifactId: `${id}a`,
                handle: `/home/rep/.local/share/kelvor/blobs/${id}-${id}v-${id}a.bin`,
                sizeBytes: 48_000_000 + i,
                checksumSha256: i.toString(16).padStart(64, "0"),
                mime: "video/mp4",
                filename: `${id}-proxy.mp4`,
                verifiedAt: "1714555800",
              };
            }
            doc.planned = planned;
            await bridge.invoke("state_write", { json: JSON.stringify(doc) });
          },
          BLOBS,
          [video.itemId, image.itemId, deck.itemId],
        ),
      );
      const page = await d.step("start the shell again on that document", () => d.restartShell());
      await d.step("open the run of show", async () => {
        await waitFor("the library", async () => ((await pageState(page)).status === "ready" ? true : null), 60_000);
        await waitFor("the mirror pass to end", async () => ((await pageState(page)).sync.running ? null : true), 60_000);
        await page.run(() => {
          const entry = [...document.querySelectorAll<HTMLButtonElement>('nav[aria-label="Sections"] button')].find(
            (b) => b.querySelector(".label")?.textContent === "Run of show",
          );
          entry!.click();
        });
        await waitFor("three rows", () => page.run(() => (document.querySelectorAll(".runrow").length === 3 ? true : null)));
      });
      const held = Object.keys((await pageState(page)).blobs).length;
      expect(held).toBeGreaterThanOrEqual(BLOBS);

      const figures = (await d.step(`reorder ${REORDERS} times, then write the document bare as often`, () =>
        page.run(async (rounds: number) => {
          type Commits = { at: number; writes: number; now: number };
          const bridge = window.__SHELL_BRIDGE__;
          // The automation shell's clock of state writes: the wall-clock time
          // (microseconds) at which the last write's commit returned.
          const commits = async () => (await bridge.invoke("state_committed_at")) as Commits;
          const wall = () => performance.timeOrigin + performance.now();

          // The page's clock: the smallest step performance.now() takes.
          let step = Infinity;
          for (let i = 0; i < 200; i += 1) {
            const a = performance.now();
            let b = performance.now();
            while (b === a) b = performance.now();
            step = Math.min(step, b - a);
          }
          // The shell's clock against the page's: each answer's `now` lies
          // between the page's times before and after the call (each read up
          // to one step late), so the offset (shell minus page) lies within
          // the bounds of every call.
          let offsetLow = -Infinity;
          let offsetHigh = Infinity;
          for (let i = 0; i < 30; i += 1) {
            const before = wall();
            const { now } = await commits();
            const after = wall();
            offsetLow = Math.max(offsetLow, now / 1000 - after - step);
            offsetHigh = Math.min(offsetHigh, now / 1000 - before);
          }

          const automation = window.__KELVOR_AUTOMATION__ as { platform: { writeLocalState(text: string): Promise<void> } };
          const platform = automation.platform;
          const write = platform.writeLocalState.bind(platform);
          let written: ((at: number) => void) | null = null;
          let handedAt = 0;
          let lastText = "";
          let textBefore = "";
          platform.writeLocalState = async (text: string) => {
            handedAt = performance.now();
            await write(text);
            textBefore = lastText;
            lastText = text;
            written?.(performance.now());
          };
          const frame = () => new Promise((done) => requestAnimationFrame(() => done(null)));
          const committed: number[] = [];
          const answered: number[] = [];
          const handed: number[] = [];
          const busy: number[] = [];
          let writesOff = 0; // moves that did not write the document exactly once
          // Commits that no offset within the bounds places between the key and the answer.
          let outside = 0;
          for (let i = 0; i < rounds; i += 1) {
            const grip = document.querySelector<HTMLButtonElement>(".runrow__handle")!;
            grip.focus();
            const before = await commits();
            const done = new Promise<number>((resolve) => {
              written = resolve;
            });
            const t0 = performance.now();
            const keyAt = performance.timeOrigin + t0;
            // Down and up again: the first row goes second and comes back.
            const key = i % 2 === 0 ? "ArrowDown" : "ArrowUp";
            const target = i % 2 === 0 ? grip : document.querySelectorAll<HTMLButtonElement>(".runrow__handle")[1]!;
            target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
            // The page's own work for the move: the next task runs once it is done.
            await new Promise((next) => setTimeout(next, 0));
            busy.push(performance.now() - t0);
            const answerAt = await done;
            answered.push(answerAt - t0);
            handed.push(handedAt - t0);
            written = null;
            const after = await commits();
            if (after.writes !== before.writes + 1) writesOff += 1;
            const commitAt = after.at / 1000;
            committed.push(commitAt - keyAt);
            if (commitAt - offsetLow < keyAt || commitAt - offsetHigh > performance.timeOrigin + answerAt + step) outside += 1;
            await frame();
          }
          const bare: number[] = [];
          const bareCommitted: number[] = [];
          const posting: number[] = [];
          for (let i = 0; i < rounds; i += 1) {
            const t0 = performance.now();
            const sentAt = performance.timeOrigin + t0;
            // The last two documents in turn: each write carries a move's change.
            const sent = bridge.invoke("state_write", { json: i % 2 === 0 ? textBefore : lastText });
            posting.push(performance.now() - t0);
            await sent;
            bare.push(performance.now() - t0);
            bareCommitted.push((await commits()).at / 1000 - sentAt);
          }
          return {
            committed,
            answered,
            handed,
            busy,
            bare,
            bareCommitted,
            posting,
            bytes: lastText.length,
            step,
            offsetLow,
            offsetHigh,
            writesOff,
            outside,
          };
        }, REORDERS),
      )) as {
        committed: number[];
        answered: number[];
        handed: number[];
        busy: number[];
        bare: number[];
        bareCommitted: number[];
        posting: number[];
        bytes: number;
        step: number;
        offsetLow: number;
        offsetHigh: number;
        writesOff: number;
        outside: number;
      };

      const median = percentile(figures.committed, 0.5);
      const answered = percentile(figures.answered, 0.5);
      const reference = percentile(figures.bare, 0.5);
      const referenceCommitted = percentile(figures.bareCommitted, 0.5);
      console.log(
        [
          `clocks: the page's performance.now() steps by ${ms(figures.step)}; the shell's clock minus the page's lies within [${ms(figures.offsetLow)}, ${ms(figures.offsetHigh)}]`,
          `reorder (arrow key on a grip → the shell's commit of the state document), ${held} stored copies, ${(figures.bytes / 1024).toFixed(0)} KB document, ${REORDERS} moves:`,
          `  median ${ms(median)}, p95 ${ms(percentile(figures.committed, 0.95))} (${ms(median - figures.offsetLow)} less the clocks' least offset); the document handed to the shell after a median ${ms(percentile(figures.handed, 0.5))}, the page's own work done after ${ms(percentile(figures.busy, 0.5))}`,
          `  the write's answer back in the page (the figure this benchmark printed before): median ${ms(answered)}, p95 ${ms(percentile(figures.answered, 0.95))}`,
          `  moves that did not write exactly once: ${figures.writesOff}; commits the clocks cannot place between key and answer: ${figures.outside}`,
          `reference: the same documents written bare (state_write through the bridge, the last two in turn), ${REORDERS} writes:`,
          `  answer back: median ${ms(reference)}, p95 ${ms(percentile(figures.bare, 0.95))}; committed after ${ms(referenceCommitted)}; of which posting it from the page ${ms(percentile(figures.posting, 0.5))}`,
          `ratio ${(median / referenceCommitted).toFixed(2)}x the bare write to its commit (answers: ${(answered / reference).toFixed(2)}x); goal: median <= 10 ms (${median <= 10 ? "met" : "not met"})`,
        ].join("\n"),
      );
      expect(figures.writesOff).toBe(0);
    },
    { timeout: 600_000 },
  );
});
