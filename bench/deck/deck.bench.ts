// Deck benchmark: a large deck made by the seed tool, opened in the deck
// viewer of the desktop build (the automation shell's test page, which mounts
// the viewer alone on a stage of its own). Prints the time from handing the
// viewer the address to the first page drawn, beside pdftoppm drawing that
// page at the same width; then scrolls through every page and prints the page
// bitmaps still alive and their bytes. Run through bench/deck/run.
import { execFile } from "node:child_process";
import { copyFile, mkdir, readFile, readdir, stat } from "node:fs/promises";
import { loadavg } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { describe } from "vitest";
import { type Desktop, PATHS, ROOT, desktopTest } from "../../e2e/desktop/harness/desktop.js";
import { waitFor } from "../../e2e/desktop/harness/processes.js";

const run = promisify(execFile);
const PAGES = Number(process.env.BENCH_DECK_PAGES ?? 300);
const MB = Number(process.env.BENCH_DECK_MB ?? 100);
const FIRST_PAGE_GOAL_MS = 2000;
const RUNS = 3;
const TEST_PAGE = "app://localhost/test-pages/deck.html";
/** Set (to anything but "0") to run the web processes outside WebKit's sandbox, to compare. */
const SANDBOX_OFF = process.env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS;
/** Round trips timed per way of reading: as many as the deck has pages, as the library's page walk asks. */
const ROUND_TRIPS = PAGES;
/**
 * BENCH_DECK_COLD=1 hands the viewer the address as the page loads, its PDF
 * engine not yet started; by default the page starts the engine first, as
 * the application's stage window does when it is built.
 */
const COLD = (process.env.BENCH_DECK_COLD ?? "0") !== "0";
/** BENCH_DECK_SCROLL=0 leaves out the scroll through every page. */
const SCROLL = process.env.BENCH_DECK_SCROLL !== "0";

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

/** Whether the shell's web processes run in WebKit's sandbox (a bwrap among its descendants). */
async function webProcessesSandboxed(pid: number): Promise<boolean> {
  const parents = new Map<number, { parent: number; name: string }>();
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, "utf8").catch(() => "");
    const m = /^\d+ \((.*)\) \S+ (\d+)/s.exec(stat);
    if (m) parents.set(Number(entry), { parent: Number(m[2]), name: m[1]! });
  }
  const descends = (p: number): boolean => {
    for (let up = parents.get(p)?.parent; up !== undefined && up > 1; up = parents.get(up)?.parent)
      if (up === pid) return true;
    return false;
  };
  return [...parents].some(([p, { name }]) => name === "bwrap" && descends(p));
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
      const ranges: string[] = [];
      const shellPid = await d.shell.pid();
      let width = 0;
      for (let i = 0; i < RUNS; i += 1) {
        const readBefore = await bytesRead(shellPid);
        await d.step(`open the deck (${i + 1})`, () => d.main.navigate(`${TEST_PAGE}?handle=${encodeURIComponent(stored)}${COLD ? "&cold" : ""}`));
        const times = await d.step(`wait for the first page (${i + 1})`, () =>
          waitFor(
            "the first page drawn",
            () =>
              d.main.run(() => {
                const p = window.__deckProbe;
                if (p.firstDrawnAt === null || p.openedAt === null || p.loadedAt === null) return null;
                const canvas = document.querySelector<HTMLCanvasElement>("canvas[data-drawn-width]")!;
                // The deck's ranges read before the document was open: how
                // many, how long each took and how many were in flight at once.
                const ranges = performance
                  .getEntriesByType("resource")
                  .filter((e) => e.name === p.url && e.startTime <= p.loadedAt!)
                  .map((e) => [e.startTime, e.startTime + e.duration] as const);
                let inFlight = 0;
                for (const [start] of ranges)
                  inFlight = Math.max(inFlight, ranges.filter(([s, end]) => s <= start && start < end).length);
                const durations = ranges.map(([s, end]) => end - s).sort((a, b) => a - b);
                return {
                  opened: p.openedAt,
                  loaded: p.loadedAt,
                  drawn: p.firstDrawnAt,
                  width: canvas.width,
                  count: p.loaded[0] ?? 0,
                  ranges: ranges.length,
                  inFlight,
                  rangeMedian: durations[Math.floor(durations.length / 2)] ?? 0,
                  after: performance
                    .getEntriesByType("resource")
                    .filter((e) => e.name === p.url && e.startTime > p.loadedAt! && e.startTime <= p.firstDrawnAt!)
                    .map((e) => `${(e.startTime - p.openedAt!).toFixed(0)}+${e.duration.toFixed(0)}`)
                    .join(" "),
                  timeline: ranges.map(([s, end]) => `${(s - p.openedAt!).toFixed(0)}+${(end - s).toFixed(0)}`).join(" "),
                  firstAsked: Math.min(...ranges.map(([s]) => s)) - p.openedAt,
                  lastAnswered: Math.max(...ranges.map(([, end]) => end)) - p.openedAt,
                };
              }),
            60_000,
            20,
          ),
        );
        reads.push((await bytesRead(shellPid)) - readBefore);
        if (process.env.BENCH_DECK_TIMELINE)
          process.stdout.write(
            `ranges before the document was open (start+duration ms): ${times.timeline}\n` +
              `  then until page 1 was drawn (open at ${(times.loaded - times.opened).toFixed(0)} ms, drawn at ${(times.drawn - times.opened).toFixed(0)} ms): ${times.after}\n`,
          );
        ranges.push(
          `${times.ranges} (at most ${times.inFlight} at once, ${times.rangeMedian.toFixed(1)} ms each, ` +
            `the first asked at ${times.firstAsked.toFixed(0)} ms, the last answered at ${times.lastAnswered.toFixed(0)} ms)`,
        );
        if (times.count !== PAGES) throw new Error(`the viewer counted ${times.count} pages, not ${PAGES}`);
        firsts.push(times.drawn - times.opened);
        fromLoad.push(times.drawn);
        opens.push(times.loaded - times.opened);
        width = times.width;
      }

      const refs: number[] = [];
      for (let i = 0; i < RUNS; i += 1) refs.push(await reference(source, width, join(d.tmp, `ref-${i}`)));

      const sandboxed = await webProcessesSandboxed(shellPid);
      const first = median(firsts);
      const ref = median(refs);
      process.stdout.write(
        [
          "",
          `deck: ${PAGES} pages, ${mib(size)}; viewer ${width} px wide; load average ${loadavg().map((l) => l.toFixed(2)).join(", ")}`,
          `PDF engine: ${COLD ? "started with the deck (BENCH_DECK_COLD)" : "started before the viewer had the address, as in a stage window"}`,
          `web processes in WebKit's sandbox: ${sandboxed ? "yes" : "no"}${SANDBOX_OFF === undefined ? "" : ` (WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=${SANDBOX_OFF})`}`,
          `first page drawn after the viewer had the address: ${firsts.map((t) => t.toFixed(0)).join(", ")} ms (median ${first.toFixed(0)} ms, goal ≤ ${FIRST_PAGE_GOAL_MS} ms: ${first <= FIRST_PAGE_GOAL_MS ? "met" : "NOT met"})`,
          `  of which the document open and its page count told: ${opens.map((t) => t.toFixed(0)).join(", ")} ms`,
          `first page drawn after the page began loading: ${fromLoad.map((t) => t.toFixed(0)).join(", ")} ms`,
          `read from disk by the shell until then: ${reads.map(mib).join(", ")} (the deck is ${mib(size)})`,
          `ranges of the deck read before the document was open: ${ranges.join("; ")}`,
          `pdftoppm, page 1 at ${width} px: ${refs.map((t) => t.toFixed(0)).join(", ")} ms (median ${ref.toFixed(0)} ms); ratio viewer / pdftoppm ${(first / ref).toFixed(2)}`,
          "",
        ].join("\n"),
      );

      const deckUrl = await d.main.run(() => window.__deckProbe.url!);
      if (SCROLL) await scrollThrough(d);
      await roundTrips(d, deckUrl, size);
    },
    {
      server: false,
      timeout: 1_800_000,
      shellEnv: SANDBOX_OFF === undefined ? undefined : { WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: SANDBOX_OFF },
    },
  );
});

/** Scrolls through every page, waiting at each for its bitmap, and prints the bitmaps alive. */
async function scrollThrough(d: Desktop): Promise<void> {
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
}

/**
 * The time of one range of the deck read after another, and of as many at
 * once, from the test page as the viewer's library reads them (64 KiB at the
 * places of the page objects, spread over the file) and straight from this
 * process to the stored-media server, so the server's part and the web
 * view's part of a round trip can be told apart.
 */
async function roundTrips(d: Desktop, url: string, size: number): Promise<void> {
  await d.main.navigate(TEST_PAGE);
  const chunk = 65_536;
  const places = Array.from({ length: ROUND_TRIPS }, (_, i) => Math.floor((i * (size - chunk)) / ROUND_TRIPS));
  const page = await d.main.run(
    async (address: string, at: number[], length: number) => {
      const read = async (from: number, bytes: number) => {
        const r = await fetch(address, { headers: { Range: `bytes=${from}-${from + bytes - 1}` } });
        if (r.status !== 206 || (await r.arrayBuffer()).byteLength !== bytes) throw new Error(`range ${from}: ${r.status}`);
      };
      const timed = async (body: () => Promise<unknown>) => {
        const start = performance.now();
        await body();
        return performance.now() - start;
      };
      const small = await timed(async () => {
        for (const from of at) await read(from, 1);
      });
      const chunks = await timed(async () => {
        for (const from of at) await read(from, length);
      });
      const together = await timed(() => Promise.all(at.map((from) => read(from, length))));
      return { small, chunks, together };
    },
    url,
    places,
    chunk,
  );
  const direct = async (bytes: number) => {
    const start = performance.now();
    for (const from of places) {
      const r = await fetch(url, { headers: { Range: `bytes=${from}-${from + bytes - 1}` } });
      if (r.status !== 206 || (await r.arrayBuffer()).byteLength !== bytes) throw new Error(`range ${from}: ${r.status}`);
    }
    return performance.now() - start;
  };
  const directSmall = await direct(1);
  const directChunks = await direct(chunk);
  const each = (ms: number) => `${ms.toFixed(0)} ms (${(ms / ROUND_TRIPS).toFixed(2)} ms each)`;
  process.stdout.write(
    [
      `${ROUND_TRIPS} ranges of the deck, one after another, from the page: 1 byte ${each(page.small)}, 64 KiB ${each(page.chunks)}; all at once: 64 KiB ${page.together.toFixed(0)} ms`,
      `the same one after another from the benchmark to the stored-media server: 1 byte ${each(directSmall)}, 64 KiB ${each(directChunks)}`,
      `load average ${loadavg().map((l) => l.toFixed(2)).join(", ")}`,
      "",
    ].join("\n"),
  );
}
