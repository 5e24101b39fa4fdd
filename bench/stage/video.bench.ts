// A 1 GiB video on the stage window of the desktop build: the time from
// Present in the main window to the video playing on the stage (the stage
// window built for it, and already open), and the shell's resident memory
// while the video plays and is seeked through. The same times are taken for
// the seeded catalogue's small clip beside it: what the size costs. Seeks on
// the stage are set beside the same seeks on the same file played from the
// local disk in a bare web view of the same engine.
//
// The large file (H.264 of noise at about 9 Mbit/s, so nothing shrinks it, with an
// AAC tone, its index at the front as the catalogue's proxies have it) is made
// once with ffmpeg and kept in build/bench-stage/. It takes the place of a
// mirrored video's stored bytes in the shell's data folder, so it plays as any
// mirrored video does: from its stored file where the shell confines its web
// processes to the stored files' folder, else from the stored-media server.
import { execFile } from "node:child_process";
import { copyFile, mkdir, readFile, rename, rm, stat } from "node:fs/promises";
import { basename, join } from "node:path";
import { promisify } from "node:util";
import { describe, expect } from "vitest";
import { ROOT, desktopTest, type Desktop } from "../../e2e/desktop/harness/desktop.js";
import { mainUntil, presenting, signedInAndMirrored, type PageState } from "../../e2e/desktop/harness/presenting.js";
import type { BrowsingContext } from "../../e2e/desktop/harness/webdriver.js";

const run = promisify(execFile);
const GIB = 1024 ** 3;
/** 16 minutes at 9 Mbit/s: the size of a long presentation film. */
const SECONDS = 960;
const KBPS = 8800;
const START_GOAL_MS = 1000;
const RSS_GOAL_MB = 50;
const SEEKS = 12;
const SEEK_RATIO_GOAL = 2;

const mib = (bytes: number) => `${(bytes / 1024 / 1024).toFixed(1)} MiB`;

/** The large video, made once and kept between runs. */
async function largeVideo(): Promise<string> {
  const dir = join(ROOT, "build/bench-stage");
  const file = join(dir, "video-1gib-720p.mp4");
  if (await stat(file).catch(() => null)) return file;
  await mkdir(dir, { recursive: true });
  const part = `${file}.part`;
  // Four seconds of random frames, encoded once (noise, so the encoder cannot
  // shrink it) and repeated without encoding again, with an AAC tone.
  const noise = join(dir, "noise.yuv");
  const loop = join(dir, "loop.mp4");
  await run("bash", ["-c", `head -c ${1280 * 720 * 1.5 * 100} /dev/urandom > "$0"`, noise]);
  await run(
    "ffmpeg",
    [
      "-v", "error", "-y",
      "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "1280x720", "-r", "25", "-i", noise, "-t", "4",
      "-c:v", "libx264", "-preset", "ultrafast", "-b:v", `${KBPS}k`, "-maxrate", `${KBPS}k`, "-bufsize", `${KBPS * 2}k`,
      "-g", "100", "-pix_fmt", "yuv420p", "-threads", "4", loop,
    ],
    { timeout: 600_000, maxBuffer: 16 * 1024 * 1024 },
  );
  await run(
    "ffmpeg",
    [
      "-v", "error", "-y",
      "-stream_loop", "-1", "-i", loop,
      "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
      "-t", String(SECONDS), "-map", "0:v", "-map", "1:a",
      "-c:v", "copy", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-f", "mp4", part,
    ],
    { timeout: 600_000, maxBuffer: 16 * 1024 * 1024 },
  );
  await rename(part, file);
  await rm(noise, { force: true });
  await rm(loop, { force: true });
  return file;
}

/** The shell's resident memory in bytes. */
async function rss(pid: number): Promise<number> {
  return (await memory(pid)).resident;
}

/**
 * The process's resident memory, and the part of it that is shared memory:
 * the buffers the web processes draw the windows into, mapped by the shell too.
 */
async function memory(pid: number): Promise<{ resident: number; shared: number }> {
  const status = await readFile(`/proc/${pid}/status`, "utf8");
  const field = (name: string) => {
    const kb = new RegExp(`^${name}:\\s+(\\d+) kB$`, "m").exec(status);
    if (!kb) throw new Error(`no ${name} for process ${pid}`);
    return Number(kb[1]) * 1024;
  };
  return { resident: field("VmRSS"), shared: field("RssShmem") };
}

/**
 * Waits on the stage page for the video stored as `file` to play; answers the
 * wall-clock time it started (the time it was seen playing, less the time it
 * had played by then).
 */
function startedAt(stage: BrowsingContext, file: string): Promise<number> {
  return stage.run(async (name: string) => {
    const limit = performance.now() + 20_000;
    for (;;) {
      const v = document.querySelector("video");
      if (v && v.currentSrc.includes(name) && !v.paused && v.currentTime > 0) {
        return performance.timeOrigin + performance.now() - v.currentTime * 1000;
      }
      if (performance.now() > limit) throw new Error(`the video ${name} did not play: ${v ? `paused ${v.paused}, error ${v.error?.code ?? "none"}` : "no video"}`);
      await new Promise((done) => requestAnimationFrame(() => done(null)));
    }
  }, file) as Promise<number>;
}

/** The main window's wall clock now. */
const mainNow = (d: Desktop) => d.main.run(() => performance.timeOrigin + performance.now()) as Promise<number>;

/** Presents `queue` from idle, the stage window built for it; answers ms from Present to playing. */
async function coldStart(d: Desktop, queue: string[], file: string): Promise<number> {
  const t0 = await mainNow(d);
  await presenting(d.main, "present", queue, 0);
  const stage = await d.stage();
  const started = await startedAt(stage, file);
  return started - t0;
}

/** Moves the open session on to its next item; answers ms from the call to playing. */
async function warmStart(d: Desktop, stage: BrowsingContext, file: string): Promise<number> {
  const t0 = await mainNow(d);
  await presenting(d.main, "next");
  return (await startedAt(stage, file)) - t0;
}

async function stop(d: Desktop): Promise<void> {
  await presenting(d.main, "stopPresenting");
  await mainUntil(d, "the session to end", (s) => !s.presenting.active);
}

/**
 * Seeks the playing video `selector` finds through the file, 700 ms apart, as a
 * viewer skipping about would; answers each seek's time (to "seeked"). Each
 * seek is its own script, so a slow one cannot run past the script timeout.
 */
async function seekThrough(stage: BrowsingContext, selector: string) {
  const times: number[] = [];
  for (let i = 0; i < SEEKS; i += 1) {
    const to = ((i * 7919) % SEEKS) * ((SECONDS - 5) / SEEKS) + 1.5;
    times.push(
      (await stage.run(
        (videoSelector: string, at: number) => {
          const v = document.querySelector<HTMLVideoElement>(videoSelector)!;
          const t0 = performance.now();
          return new Promise<number>((done) => {
            v.addEventListener("seeked", () => done(performance.now() - t0), { once: true });
            v.currentTime = at;
          });
        },
        selector,
        to,
      )) as number,
    );
    await new Promise((done) => setTimeout(done, 700));
  }
  const playing = (await stage.run(
    (videoSelector: string) => !document.querySelector<HTMLVideoElement>(videoSelector)!.paused,
    selector,
  )) as boolean;
  return { times, playing };
}

/** The same seeks on `file` played from the disk in a bare web view (see local_player.cpp). */
async function localSeeks(file: string): Promise<number[]> {
  const player = join(ROOT, "build/bench/stage/bench-stage-local-player");
  const { stdout } = await run(
    "xvfb-run",
    ["-a", "-s", "-screen 0 1920x1080x24", player, file, String(SEEKS), String(SECONDS - 5)],
    { timeout: 180_000 },
  );
  const line = stdout.trim().split("\n").at(-1) ?? "";
  return line.split(" ").map(Number);
}

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)]!;

describe("stage benchmark", () => {
  desktopTest(
    "a 1 GiB video on the stage: time to play and the shell's memory",
    async (d) => {
      const source = await d.step("make the large video", largeVideo);
      const size = (await stat(source)).size;
      expect(size).toBeGreaterThan(GIB * 0.95);
      const { state } = await signedInAndMirrored(d);
      const videos = state.manifest!.items.filter((i) => i.kind === "video" && state.blobs[i.itemId]);
      if (videos.length < 2) throw new Error("the seeded catalogue has fewer than two mirrored videos");
      const [small, large] = [videos[0]!, videos[1]!];
      const handleOf = (s: PageState, id: string) => (s.blobs[id] as { handle: string }).handle;
      const smallFile = basename(handleOf(state, small.itemId));
      const largeFile = basename(handleOf(state, large.itemId));
      const smallSize = (await stat(handleOf(state, small.itemId))).size;
      await d.step("put the large video in place of a mirrored one's bytes", () =>
        copyFile(source, handleOf(state, large.itemId)),
      );

      const localBefore = await d.step("seek through the same file played from the local disk", () =>
        localSeeks(handleOf(state, large.itemId)),
      );
      const pid = await d.shell.pid();
      await new Promise((done) => setTimeout(done, 1000));
      const idle = await rss(pid);

      const cold = await d.step("present the large video", () => coldStart(d, [large.itemId, small.itemId], largeFile));
      const stage = await d.stage();
      // From here the stage window exists and the video runs: what follows is the playing and seeking alone.
      const start = await memory(pid);
      const baseline = start.resident;

      // Played and seeked through, the shell's memory sampled all along.
      let peak = baseline;
      let peakShared = start.shared;
      let peakOwn = start.resident - start.shared;
      let sampling = true;
      const sampler = (async () => {
        while (sampling) {
          const now = await memory(pid);
          if (now.resident > peak) [peak, peakShared] = [now.resident, now.shared];
          peakOwn = Math.max(peakOwn, now.resident - now.shared);
          await new Promise((done) => setTimeout(done, 100));
        }
      })();
      const seeks = await d.step("seek through the large video while it plays", () =>
        seekThrough(stage, "video.stage__asset"),
      );
      sampling = false;
      await sampler;
      expect(seeks.playing).toBe(true);
      const after = await rss(pid);
      const playedFrom = (await stage.run(
        () => new URL(document.querySelector<HTMLVideoElement>("video.stage__asset")!.currentSrc).protocol,
      )) as string;

      // The same seeks on the same file read straight from the local disk, in a
      // bare web view of the same engine playing it as file://, with the
      // stage's video paused: the reference does not depend on the shell. Run
      // before Present too, so that the machine's load weighs on both sides.
      await d.step("pause the stage's video", () =>
        stage.run(() => document.querySelector<HTMLVideoElement>("video.stage__asset")!.pause()),
      );
      const localAfter = await d.step("seek through the same file played from the local disk", () =>
        localSeeks(handleOf(state, large.itemId)),
      );
      const local = { times: [...localBefore, ...localAfter] };

      await d.step("stop", () => stop(d));
      const smallCold = await d.step("present the small clip", () => coldStart(d, [small.itemId, large.itemId], smallFile));
      const stageAgain = await d.stage();
      const largeWarm = await d.step("move on to the large video", () => warmStart(d, stageAgain, largeFile));
      await d.step("stop again", () => stop(d));
      await d.step("present the large video and the small clip", () =>
        coldStart(d, [large.itemId, small.itemId], largeFile),
      );
      const smallWarm = await d.step("move on to the small clip", async () => warmStart(d, await d.stage(), smallFile));
      await d.step("stop at the end", () => stop(d));

      const growth = peak - baseline;
      const seekMedian = median(seeks.times);
      const localMedian = median(local.times);
      const seekRatio = seekMedian / localMedian;
      process.stdout.write(
        [
          "",
          `large video: ${mib(size)} (${SECONDS / 60} min, H.264 1280x720 at ${(KBPS / 1000).toFixed(1)} Mbit/s + AAC); small clip: ${mib(smallSize)}`,
          `Present → playing on the stage, stage window built for it: large ${cold.toFixed(0)} ms, small ${smallCold.toFixed(0)} ms (ratio ${(cold / smallCold).toFixed(2)})`,
          `next item → playing on the open stage window: large ${largeWarm.toFixed(0)} ms, small ${smallWarm.toFixed(0)} ms (ratio ${(largeWarm / smallWarm).toFixed(2)})`,
          `goal: the large video plays within ${START_GOAL_MS} ms of Present with a new stage window: ${cold.toFixed(0)} ms beside ${largeWarm.toFixed(0)} ms with the window open (ratio ${(cold / largeWarm).toFixed(2)}): ${cold <= START_GOAL_MS ? "met" : "NOT met"}`,
          `${SEEKS} seeks while playing, median: ${seekMedian.toFixed(0)} ms on the stage (${playedFrom === "file:" ? "from its stored file" : "from the stored-media server"}) beside ${localMedian.toFixed(0)} ms from the local disk (file:// in a bare web view, before and after), ratio ${seekRatio.toFixed(2)} (goal ≤ ${SEEK_RATIO_GOAL}: ${seekRatio <= SEEK_RATIO_GOAL ? "met" : "NOT met"})`,
          `  each seek, stage: ${seeks.times.map((t) => t.toFixed(0)).join(" ")}`,
          `  each seek, local:  ${local.times.map((t) => t.toFixed(0)).join(" ")}`,
          `shell resident memory: ${mib(idle)} before Present, ${mib(baseline)} once the large video played on the new stage window`,
          `  while it played and was seeked through: at most ${mib(peak)}, ${mib(after)} after; growth ${mib(growth)} (goal < ${RSS_GOAL_MB} MB: ${growth < RSS_GOAL_MB * 1e6 ? "met" : "NOT met"})`,
          `  of which shared memory (the windows' drawing buffers, the web processes' too): ${mib(start.shared)} once playing, ${mib(peakShared)} at the peak; the rest grew by ${mib(peakOwn - (start.resident - start.shared))} at most`,
          "",
        ].join("\n"),
      );
    },
    { timeout: 900_000 },
  );
});
