// Times a deck's page turn from the presenting controller's setDeckPage in
// the main window to the stage window's page receiving the state, over 200
// turns, and the bridge's round trip in the same page for reference. Both
// pages read the same wall clock (the time origin plus the page's clock).
import { describe, expect } from "vitest";
import { desktopTest } from "../../e2e/desktop/harness/desktop.js";
import { mainUntil, presenting, signedInAndMirrored, stageHeld } from "../../e2e/desktop/harness/presenting.js";
import { waitFor } from "../../e2e/desktop/harness/processes.js";

const TURNS = 200;
/** Far above the latency measured, so each state has arrived before the next is sent. */
const GAP_MS = 40;
const BRIDGE_CALLS = 200;

function percentile(values: number[], p: number): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))]!;
}

const ms = (v: number) => `${v.toFixed(2)} ms`;

describe("stage benchmark", () => {
  desktopTest(
    "a page turn from the main window to the stage page",
    async (d) => {
      const { deck } = await signedInAndMirrored(d);
      await d.step("present the deck", () => presenting(d.main, "present", [deck.itemId], 0));
      await mainUntil(d, "the session on the deck", (s) => s.presenting.active);
      const stage = await d.step("find the stage page", () => d.stage());
      await d.step("wait for the stage page to hold the deck", () =>
        waitFor("the deck on the stage page", async () => ((await stageHeld(stage)).itemId === deck.itemId ? true : null)),
      );
      await d.step("listen on the stage page", () =>
        stage.run(() => {
          const arrivals: Array<{ page: number; at: number }> = [];
          (window as unknown as { benchArrivals: typeof arrivals }).benchArrivals = arrivals;
          const platform = (window.__KELVOR_AUTOMATION__ as { platform: { onStageState(h: (s: { deckPage: number }) => void): void } })
            .platform;
          platform.onStageState((s) => arrivals.push({ page: s.deckPage, at: performance.timeOrigin + performance.now() }));
        }),
      );

      const sent = await d.step("turn the page 200 times from the main window", () =>
        d.main.run(
          async (turns: number, gap: number) => {
            const ops = (window.__KELVOR_AUTOMATION__ as { presenting: { setDeckPage(p: number): Promise<void> } }).presenting;
            const out: Array<{ page: number; at: number }> = [];
            for (let i = 0; i < turns; i += 1) {
              // Between pages 1 and 2, each turn a page the stage does not hold.
              const page = i % 2 === 0 ? 2 : 1;
              const at = performance.timeOrigin + performance.now();
              void ops.setDeckPage(page);
              out.push({ page, at });
              await new Promise((done) => setTimeout(done, gap));
            }
            return out;
          },
          TURNS,
          GAP_MS,
        ) as Promise<Array<{ page: number; at: number }>>,
      );

      const bridge = await d.step("time the bridge's round trip in the same page", () =>
        d.main.run(async (calls: number) => {
          const out: number[] = [];
          for (let i = 0; i < calls; i += 1) {
            const t0 = performance.now();
            await window.__SHELL_BRIDGE__.invoke("state_read");
            out.push(performance.now() - t0);
          }
          return out;
        }, BRIDGE_CALLS) as Promise<number[]>,
      );

      const arrivals = (await stage.run(() => (window as unknown as { benchArrivals: unknown }).benchArrivals)) as Array<{
        page: number;
        at: number;
      }>;
      // Every turn reached the stage, in order. The stage page also hears its
      // own reports of the page its viewer shows (every window hears its own
      // broadcasts): those are passed over, and counted.
      const latency: number[] = [];
      let cursor = 0;
      for (const s of sent) {
        while (cursor < arrivals.length && !(arrivals[cursor]!.page === s.page && arrivals[cursor]!.at >= s.at)) cursor += 1;
        expect(cursor, `turn to page ${s.page} at ${s.at} never reached the stage`).toBeLessThan(arrivals.length);
        latency.push(arrivals[cursor]!.at - s.at);
        cursor += 1;
      }
      const ownReports = arrivals.length - sent.length;
      const clock = await d.main.run(() => {
        const start = performance.now();
        let step = 0;
        while (!step) step = performance.now() - start;
        return step;
      });

      const median = percentile(latency, 0.5);
      console.log(
        [
          `stage page turns (setDeckPage in main → the stage page receives the state), ${TURNS} turns` +
            ` (the stage's own page reports heard meanwhile: ${ownReports}):`,
          `  median ${ms(median)}, p95 ${ms(percentile(latency, 0.95))}, max ${ms(Math.max(...latency))}`,
          `bridge round trip (state_read from the same page), ${BRIDGE_CALLS} calls:`,
          `  median ${ms(percentile(bridge, 0.5))}, p95 ${ms(percentile(bridge, 0.95))}`,
          `clock step ${ms(clock as number)}; goal: page turn median <= 16 ms (${median <= 16 ? "met" : "not met"})`,
        ].join("\n"),
      );
    },
    { timeout: 300_000 },
  );
});
