// Two figures of planning a meeting, each beside a reference taken in the
// same run:
//   1. the catalogue server's suggestion route on an enlarged catalogue,
//      beside a manifest read of the same catalogue by the same client;
//   2. in the real shell, with 2,000 stored copies in the state document, one
//      reorder of the run of show from the key on a grip to the document
//      written, beside a bare write of the same document through the bridge.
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
          const automation = window.__KELVOR_AUTOMATION__ as { platform: { writeLocalState(text: string): Promise<void> } };
          const platform = automation.platform;
          const write = platform.writeLocalState.bind(platform);
          let written: ((at: number) => void) | null = null;
          let handedAt = 0;
          let lastText = "";
          platform.writeLocalState = async (text: string) => {
            handedAt = performance.now();
            await write(text);
            lastText = text;
            written?.(performance.now());
          };
          const frame = () => new Promise((done) => requestAnimationFrame(() => done(null)));
          const reorders: number[] = [];
          const handed: number[] = [];
          const busy: number[] = [];
          for (let i = 0; i < rounds; i += 1) {
            const grip = document.querySelector<HTMLButtonElement>(".runrow__handle")!;
            grip.focus();
            const done = new Promise<number>((resolve) => {
              written = resolve;
            });
            const t0 = performance.now();
            // Down and up again: the first row goes second and comes back.
            const key = i % 2 === 0 ? "ArrowDown" : "ArrowUp";
            const target = i % 2 === 0 ? grip : document.querySelectorAll<HTMLButtonElement>(".runrow__handle")[1]!;
            target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
            // The page's own work for the move: the next task runs once it is done.
            await new Promise((next) => setTimeout(next, 0));
            busy.push(performance.now() - t0);
            reorders.push((await done) - t0);
            handed.push(handedAt - t0);
            written = null;
            await frame();
          }
          const bridge = window.__SHELL_BRIDGE__;
          const bare: number[] = [];
          const posting: number[] = [];
          for (let i = 0; i < rounds; i += 1) {
            const t0 = performance.now();
            const sent = bridge.invoke("state_write", { json: lastText });
            posting.push(performance.now() - t0);
            await sent;
            bare.push(performance.now() - t0);
          }
          return { reorders, handed, busy, bare, posting, bytes: lastText.length };
        }, REORDERS),
      )) as { reorders: number[]; handed: number[]; busy: number[]; bare: number[]; posting: number[]; bytes: number };

      const median = percentile(figures.reorders, 0.5);
      const reference = percentile(figures.bare, 0.5);
      console.log(
        [
          `reorder (arrow key on a grip → the state document written), ${held} stored copies, ${(figures.bytes / 1024).toFixed(0)} KB document, ${REORDERS} moves:`,
          `  median ${ms(median)}, p95 ${ms(percentile(figures.reorders, 0.95))}; the document handed to the shell after a median ${ms(percentile(figures.handed, 0.5))}, the page's own work done after ${ms(percentile(figures.busy, 0.5))}`,
          `reference: the same document written bare (state_write through the bridge), ${REORDERS} writes:`,
          `  median ${ms(reference)}, p95 ${ms(percentile(figures.bare, 0.95))}; of which posting it from the page ${ms(percentile(figures.posting, 0.5))}`,
          `ratio ${(median / reference).toFixed(2)}x the bare write; goal: median <= 10 ms (${median <= 10 ? "met" : "not met"})`,
        ].join("\n"),
      );
    },
    { timeout: 600_000 },
  );
});
