// Two figures of planning a meeting, each beside a reference taken in the
// same run:
//   1. the catalogue server's suggestion route on an enlarged catalogue,
//      beside a manifest read of the same catalogue by the same client;
//   2. in the real shell, with 2,000 stored copies in the state document, one
//      reorder of the run of show from the key on a grip to the shell's commit
//      of the document (the automation shell's clock of state writes), beside
//      bare writes of the same documents through the bridge.
import { spawnSync } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { serveCatalogue, SERVER_BINARY, type SeededAccount } from "../../interface/tests/api/consoleServer.js";
import { desktopTest } from "../../e2e/desktop/harness/desktop.js";
import { pageState, signedInAndMirrored } from "../../e2e/desktop/harness/presenting.js";
import { waitFor } from "../../e2e/desktop/harness/processes.js";

const ITEMS = Number(process.env.BENCH_ITEMS ?? 5000);
const SUGGESTIONS = 40;
const BLOBS = 2000;
const REORDERS = 60;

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

describe("run-of-show benchmark", () => {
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
