// Deck benchmark: a large deck made by the seed tool, opened in the deck
// viewer of the desktop build (the automation shell's test page, which mounts
// the viewer alone on a stage of its own). Prints the time from handing the
// viewer the address to the first page drawn, beside pdftoppm drawing that
// page at the same width; then scrolls through every page and prints the page
// bitmaps still alive and their bytes. Run through bench/deck/run.
import { execFile } from "node:child_process";
import { copyFile, mkdir, readFile, stat } from "node:fs/promises";
import { loadavg } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { describe } from "vitest";
import { PATHS, ROOT, desktopTest } from "../../e2e/desktop/harness/desktop.js";
import { waitFor } from "../../e2e/desktop/harness/processes.js";

const run = promisify(execFile);
const PAGES = Number(process.env.BENCH_DECK_PAGES ?? 300);
const MB = Number(process.env.BENCH_DECK_MB ?? 100);
const FIRST_PAGE_GOAL_MS = 2000;
const RUNS = 3;
const TEST_PAGE = "app://localhost/test-pages/deck.html";

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;
const mib = (bytes: number) => `${(bytes / 1024 / 1024).toFixed(1)} MiB`;

/**
 * Bytes the process has read so far through read calls: the stored-media
 * server reads the deck's bytes from disk in the shell itself, so the growth
 * over an opening is what the viewer asked of the file.
 */
async function bytesRead(pid: number): Promise<number> {
  const io = await readFile(`/proc/${pid}/io`, "utf8");
  return Number(/^rchar: (\d+)$/m.exec(io)?.[1] ?? NaN);
}

/** The deck, made once and kept between runs. */
async function benchDeck(): Promise<string> {
  const dir = join(ROOT, "build/bench-deck");
  const file = join(dir, `deck-${PAGES}p-${MB}mb.pdf`);
  if (!(await stat(file).catch(() => null))) {
    await mkdir(dir, { recursive: true });
    const made = await run(PATHS.server, ["seed", "deck", "--pages", String(PAGES), "--mb", String(MB), "--out", file], {
      timeout: 600_000,
    });
    process.stdout.write(made.stdout);
  }
  return file;
}

/** pdftoppm drawing page 1 `width` pixels wide, in milliseconds. */
async function reference(file: string, width: number, out: string): Promise<number> {
  const start = performance.now();
  await run("pdftoppm", ["-f", "1", "-l", "1", "-scale-to-x", String(width), "-scale-to-y", "-1", "-png", file, out]);
  return performance.now() - start;
}

describe("deck benchmark", () => {
  desktopTest(
    `opens a ${PAGES}-page deck of ${MB} MiB and scrolls through it`,
    async (d) => {
      const source = await d.step("make the benchmark deck", benchDeck);
      const size = (await stat(source)).size;
      // The stored-media server answers only for files inside the data folder.
      const stored = join(d.dataDir, "blobs", "bench-deck.pdf");
      await d.step("put the deck in the data folder", async () => {
        await waitFor("the data folder", async () => (await stat(d.dataDir).catch(() => null)) !== null);
        await mkdir(join(d.dataDir, "blobs"), { recursive: true });
        await copyFile(source, stored);
      });

      const firsts: number[] = [];
      const fromLoad: number[] = [];
      const opens: number[] = [];
      const reads: number[] = [];
      const shellPid = await d.shell.pid();
      let width = 0;
      for (let i = 0; i < RUNS; i += 1) {
        const readBefore = await bytesRead(shellPid);
        await d.step(`open the deck (${i + 1})`, () => d.main.navigate(`${TEST_PAGE}?handle=${encodeURIComponent(stored)}`));
        const times = await d.step(`wait for the first page (${i + 1})`, () =>
          waitFor(
            "the first page drawn",
            () =>
              d.main.run(() => {
                const p = window.__deckProbe;
                if (p.firstDrawnAt === null || p.openedAt === null || p.loadedAt === null) return null;
                const canvas = document.querySelector<HTMLCanvasElement>("canvas[data-drawn-width]")!;
                return {
                  opened: p.openedAt,
                  loaded: p.loadedAt,
                  drawn: p.firstDrawnAt,
                  width: canvas.width,
                  count: p.loaded[0] ?? 0,
                };
              }),
            60_000,
            20,
          ),
        );
        reads.push((await bytesRead(shellPid)) - readBefore);
        if (times.count !== PAGES) throw new Error(`the viewer counted ${times.count} pages, not ${PAGES}`);
        firsts.push(times.drawn - times.opened);
        fromLoad.push(times.drawn);
        opens.push(times.loaded - times.opened);
        width = times.width;
      }

      const refs: number[] = [];
      for (let i = 0; i < RUNS; i += 1) refs.push(await reference(source, width, join(d.tmp, `ref-${i}`)));

      const first = median(firsts);
      const ref = median(refs);
      process.stdout.write(
        [
          "",
          `deck: ${PAGES} pages, ${mib(size)}; viewer ${width} px wide; load average ${loadavg().map((l) => l.toFixed(2)).join(", ")}`,
          `first page drawn after the viewer had the address: ${firsts.map((t) => t.toFixed(0)).join(", ")} ms (median ${first.toFixed(0)} ms, goal ≤ ${FIRST_PAGE_GOAL_MS} ms: ${first <= FIRST_PAGE_GOAL_MS ? "met" : "NOT met"})`,
          `  of which the document open and its page count told: ${opens.map((t) => t.toFixed(0)).join(", ")} ms`,
          `first page drawn after the page began loading: ${fromLoad.map((t) => t.toFixed(0)).join(", ")} ms`,
          `read from disk by the shell until then: ${reads.map(mib).join(", ")} (the deck is ${mib(size)})`,
          `pdftoppm, page 1 at ${width} px: ${refs.map((t) => t.toFixed(0)).join(", ")} ms (median ${ref.toFixed(0)} ms); ratio viewer / pdftoppm ${(first / ref).toFixed(2)}`,
          "",
        ].join("\n"),
      );

      // In slices, each well inside the harness's script time limit.
      let most = 0;
      let ms = 0;
      let late = 0;
      for (let from = 0; from < PAGES; from += 20) {
        const slice = await d.step(`scroll through pages ${from + 1} to ${Math.min(PAGES, from + 20)}`, () =>
          d.main.run(async (start: number) => {
            const column = document.querySelector<HTMLElement>(".deck-scroll")!;
            const slots = [...document.querySelectorAll<HTMLElement>(".deck-page")].slice(start, start + 20);
            const frame = () => new Promise((done) => requestAnimationFrame(() => done(null)));
            const began = performance.now();
            let seen = 0;
            let late = 0;
            for (const slot of slots) {
              column.scrollTop = slot.offsetTop;
              const canvas = slot.querySelector("canvas")!;
              const limit = performance.now() + 1000;
              while (!canvas.hasAttribute("data-drawn-width") && performance.now() < limit) await frame();
              if (!canvas.hasAttribute("data-drawn-width")) late += 1;
              seen = Math.max(seen, window.__deckProbe.bitmaps().count);
            }
            return { ms: performance.now() - began, most: seen, late };
          }, from),
        );
        most = Math.max(most, slice.most);
        ms += slice.ms;
        late += slice.late;
      }
      const end = await d.main.run(async () => {
        for (let i = 0; i < 10; i += 1) await new Promise((done) => requestAnimationFrame(() => done(null)));
        const column = document.querySelector<HTMLElement>(".deck-scroll")!;
        return {
          bitmaps: window.__deckProbe.bitmaps(),
          slotHeight: document.querySelector<HTMLElement>(".deck-page")!.offsetHeight,
          view: column.clientHeight,
        };
      });

      process.stdout.write(
        [
          `scrolled through ${PAGES} pages (${end.slotHeight} px each, view ${end.view} px) in ${(ms / 1000).toFixed(1)} s; pages not drawn within 1 s of coming into view: ${late}`,
          `page bitmaps alive at most during the scroll: ${most}`,
          `page bitmaps alive at the end: ${end.bitmaps.count}, ${mib(end.bitmaps.bytes)} (every page kept would be ${PAGES} bitmaps)`,
          "",
        ].join("\n"),
      );
    },
    { server: false, timeout: 1_800_000 },
  );
});
