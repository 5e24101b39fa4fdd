// Upload benchmark: an administrator uploads a large master in the desktop
// build (the automation shell, through the studio's own file chooser). Prints
// how fast the web view hashed it beside sha256sum on the same file, how much
// the web process's resident memory grew meanwhile, and the whole upload
// beside curl -T of the same file to an upload address of its own. Run
// through bench/upload/run.
import { execFile } from "node:child_process";
import { mkdir, readFile, readdir, stat } from "node:fs/promises";
import { join } from "node:path";
import { promisify } from "node:util";
import { describe } from "vitest";
import type { SeededAccount } from "../../e2e/browser/mirrorConsole.js";
import { ROOT, desktopTest, type Desktop } from "../../e2e/desktop/harness/desktop.js";
import { GiveUp, sleep, waitFor } from "../../e2e/desktop/harness/processes.js";

const run = promisify(execFile);
const MB = Number(process.env.BENCH_UPLOAD_MB ?? 1024);
const HASH_GOAL_MBPS = 150;
const RSS_GOAL_MIB = 64;
/** No change on the upload's progress line (or no answer from the page) for this long means it is stuck. */
const STALL_MS = 120_000;
/**
 * Longest any one task may take: the file at 4 MB/s, two minutes at least. Well beyond any
 * healthy figure, and a run that stops fails with what it was waiting on instead of sitting
 * out the whole run's time-out.
 */
const TASK_LIMIT_MS = Math.max(120_000, MB * 250);
/** How long the page is watched, untouched, before the file is chosen. */
const IDLE_WATCH_MS = 10_000;
type HashTask = Parameters<HashProbe["start"]>[0];
const HASH_PAGE = "app://localhost/test-pages/hash.html";

const mib = (bytes: number) => `${(bytes / 1024 / 1024).toFixed(1)} MiB`;
const rate = (bytes: number, ms: number) => (bytes / 1e6 / (ms / 1000)).toFixed(0);

/** The master, made once from random bytes (nothing compresses it) and kept between runs. */
async function benchFile(): Promise<string> {
  const dir = join(ROOT, "build/bench-upload");
  const file = join(dir, `master-${MB}mb.bin`);
  if ((await stat(file).catch(() => null))?.size !== MB * 1024 * 1024) {
    await mkdir(dir, { recursive: true });
    await run("dd", ["if=/dev/urandom", `of=${file}`, "bs=1M", `count=${MB}`, "status=none"], { timeout: 600_000 });
  }
  return file;
}

/** The web processes the shell started: every WebKitWebProcess below it. */
async function webProcesses(root: number): Promise<number[]> {
  const parents = new Map<number, number>();
  const names = new Map<number, string>();
  for (const entry of await readdir("/proc")) {
    const pid = Number(entry);
    if (!Number.isInteger(pid)) continue;
    const statText = await readFile(`/proc/${pid}/stat`, "utf8").catch(() => "");
    const close = statText.lastIndexOf(")");
    if (close < 0) continue;
    names.set(pid, statText.slice(statText.indexOf("(") + 1, close));
    parents.set(pid, Number(statText.slice(close + 2).split(" ")[1]));
  }
  const below = (pid: number): boolean => {
    for (let p = parents.get(pid); p !== undefined && p > 1; p = parents.get(p)) if (p === root) return true;
    return false;
  };
  return [...names.entries()].filter(([pid, name]) => name.startsWith("WebKitWebProces") && below(pid)).map(([pid]) => pid);
}

/** Resident bytes of the given processes together. */
async function residentBytes(pids: number[]): Promise<number> {
  let total = 0;
  for (const pid of pids) {
    const status = await readFile(`/proc/${pid}/status`, "utf8").catch(() => "");
    const kb = /VmRSS:\s+(\d+) kB/.exec(status)?.[1];
    if (kb) total += Number(kb) * 1024;
  }
  return total;
}

async function adminOf(d: Desktop): Promise<SeededAccount> {
  const seeded = JSON.parse(await readFile(join(d.server!.dataDir, "seed-accounts.json"), "utf8")) as {
    accounts: SeededAccount[];
  };
  return seeded.accounts.find((a) => a.role === "admin" && a.active && !a.mustChangePassword)!;
}

async function api(d: Desktop, token: string, method: string, path: string, body?: unknown): Promise<any> {
  const res = await fetch(d.server!.origin + path, {
    method,
    headers: { authorization: `Bearer ${token}`, ...(body ? { "content-type": "application/json" } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  const answer = await res.json();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(answer)}`);
  return answer;
}

/** Runs one task of the hash page and answers its outcome, sampling between polls. */
async function probeTask(d: Desktop, task: HashTask, sample?: () => Promise<void>) {
  await d.main.run((t: HashTask) => window.__hashProbe.start(t), task);
  const what = `the hash page's ${task.kind}${"via" in task ? ` (${task.via})` : ""}`;
  let answeredAt = Date.now();
  return waitFor(
    what,
    async () => {
      await sample?.();
      try {
        const outcome = await d.main.run(() => window.__hashProbe.outcome);
        answeredAt = Date.now();
        return outcome;
      } catch (e) {
        if (Date.now() - answeredAt > STALL_MS) throw new GiveUp(`the page has not answered for ${STALL_MS / 1000} s: ${String(e)}`);
        throw e;
      }
    },
    TASK_LIMIT_MS,
    50,
  );
}

describe("upload benchmark", () => {
  desktopTest(
    `takes the web view's hash of a ${MB} MiB master apart`,
    async (d) => {
      const file = await d.step("make the master", benchFile);
      const lines = [`web view hash, taken apart (${mib(MB * 1024 * 1024)}; each on a fresh shell, so memory one task kept is not counted for the next):`];
      const tasks: [string, HashTask][] = [
        ["a tight loop (JIT check)", { kind: "loop" }],
        [`compression of ${MB} MiB in memory`, { kind: "compress", mb: MB }],
        [`the library's compression of ${MB} MiB in memory`, { kind: "compress", mb: MB, library: true }],
        ["reading 8 MiB slices, no hashing", { kind: "read-slices" }],
        ["reading 1 MiB slices, no hashing", { kind: "read-slices", chunk: 1 << 20 }],
        ["reading blob.stream(), no hashing", { kind: "read-stream" }],
        ["reading through a BYOB reader", { kind: "read-byob" }],
        ["read, then hash, 8 MiB at a time", { kind: "one-at-a-time" }],
        ["overlapped on the page's thread", { kind: "here" }],
        ["sha256OfBlob (its worker)", { kind: "hash" }],
        ["the same, drawn as the studio does (scale glides)", { kind: "hash", shown: true }],
        ["the same, drawn with the scale on a layer of its own", { kind: "hash", shown: true, glide: "scale on a layer of its own" }],
        ["the same, drawn with the scale in 3 steps", { kind: "hash", shown: true, glide: "scale in 3 steps" }],
        ["the same, drawn with the width gliding", { kind: "hash", shown: true, glide: "width" }],
        ["the same, drawn with the width stepping", { kind: "hash", shown: true, glide: "none" }],
      ];
      // BENCH_UPLOAD_ONLY=text keeps the tasks whose name holds the text.
      const only = process.env.BENCH_UPLOAD_ONLY;
      const chosen = only ? tasks.filter(([name]) => name.includes(only)) : tasks;
      for (const [index, [name, task]] of chosen.entries()) {
        if (index > 0) await d.step(`a fresh shell for ${name}`, () => d.restartShell());
        await d.step(`open the hash page for ${name}`, () => d.main.navigate(HASH_PAGE));
        await d.step(`choose the master for ${name}`, () => d.main.sendKeys("#master", file));
        const pids = await webProcesses(await d.shell.pid());
        if (pids.length === 0) throw new Error("no web process found below the shell");
        const before = await residentBytes(pids);
        let peak = before;
        const outcome = await d.step(name, () =>
          probeTask(d, task, async () => {
            peak = Math.max(peak, await residentBytes(pids));
          }),
        );
        const speed = outcome.bytes > 0 && outcome.ms > 0 ? `, ${rate(outcome.bytes, outcome.ms)} MB/s` : "";
        const what = outcome.error ?? outcome.note ?? "";
        lines.push(
          `  ${name.padEnd(40)} ${(outcome.ms / 1000).toFixed(2)} s${speed}; memory grew ${mib(peak - before)}${what ? `; ${what}` : ""}`,
        );
      }
      process.stdout.write(`${lines.join("\n")}\n`);
    },
    { timeout: 1_800_000, server: false },
  );

  desktopTest(
    `hashes and uploads a ${MB} MiB master from the desktop build`,
    async (d) => {
      const file = await d.step("make the master", benchFile);
      const size = (await stat(file)).size;

      const sha = await d.step("sha256sum on the same file", async () => {
        const start = performance.now();
        const { stdout } = await run("sha256sum", [file], { maxBuffer: 1 << 20 });
        return { digest: stdout.split(" ")[0]!, ms: performance.now() - start };
      });

      const admin = await adminOf(d);
      const login = await fetch(`${d.server!.origin}/api/auth/login`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: JSON.stringify({ email: admin.email, password: admin.password, deviceName: "bench", platform: "linux", appVersion: "0.1.15" }),
      });
      const token = ((await login.json()) as { accessToken: string }).accessToken;
      const board = await api(d, token, "GET", "/api/publish-board");
      const target = (board.unplayable as { id: string; title: string; reason: string }[]).find((r) => r.reason === "no-upload")!;

      await d.step("sign in as an administrator", async () => {
        await waitFor("the sign-in form", () => d.main.run(() => document.getElementById("login-email") !== null || null));
        await d.main.run(
          (email: string, password: string) => {
            const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
            for (const [id, value] of [["login-email", email], ["login-password", password]] as const) {
              const input = document.getElementById(id) as HTMLInputElement;
              set.call(input, value);
              input.dispatchEvent(new Event("input", { bubbles: true }));
            }
            (document.getElementById("login-email") as HTMLInputElement).form!.requestSubmit();
          },
          admin.email,
          admin.password,
        );
        await waitFor("the library", () => d.main.run(() => document.querySelector("[data-screen=library]") !== null || null), 120_000, 500);
      });
      await d.step("open the item from the board", async () => {
        await d.main.run(() =>
          [...document.querySelectorAll<HTMLElement>(".rail__item")].find((e) => e.textContent === "Needs attention")?.click(),
        );
        await waitFor("the item's row", () =>
          d.main.run((title: string) => {
            const label = [...document.querySelectorAll<HTMLElement>('section[aria-label="Live but unplayable"] .listrow__label')].find(
              (e) => e.textContent === title,
            );
            label?.click();
            return label ? true : null;
          }, target.title),
        );
        await waitFor("the file chooser", () => d.main.run(() => document.querySelector(".itemeditor input[type=file]") !== null || null));
      });

      // The mirror fetches the seeded catalogue after sign-in; hashing beside it would measure both.
      await d.step("wait for the mirror to finish", async () => {
        await waitFor(
          "the mirror's end",
          () => d.main.run(() => (document.querySelector<HTMLButtonElement>(".mirrorchip .chip")?.disabled === false) || null),
          300_000,
          250,
        );
        await sleep(2000);
      });
      const pids = await webProcesses(await d.shell.pid());
      if (pids.length === 0) throw new Error("no web process found below the shell");
      // What the page does by itself meanwhile (timers, the screen) moves the figure too.
      const idle = await d.step("watch the idle page", async () => {
        const first = await residentBytes(pids);
        let most = first;
        for (const until = Date.now() + IDLE_WATCH_MS; Date.now() < until; await sleep(50)) {
          most = Math.max(most, await residentBytes(pids));
        }
        return most - first;
      });
      const before = await residentBytes(pids);
      let peakWhileHashing = before;
      const start = performance.now();
      let sendingAt = 0;
      let sentAt = 0;
      await d.step("choose the master", () => d.main.sendKeys(".itemeditor input[type=file]", file));
      const notice = await d.step("wait for the upload", () => {
        // A run that stops moving fails with what the screen last said, instead of sitting out the
        // time-out; so does a page that stops answering (a failed read used to be retried quietly
        // until the time-out, which is how a run could sit for many minutes saying nothing).
        let last = "";
        let movedAt = Date.now();
        const stalled = (why: string) => {
          if (Date.now() - movedAt <= STALL_MS) return;
          throw new GiveUp(
            why ||
              (last
                ? `the upload stood at "${last}" for ${STALL_MS / 1000} s`
                : `no upload progress appeared within ${STALL_MS / 1000} s of choosing the file`),
          );
        };
        return waitFor(
          "the upload's notice",
          async () => {
            let text: { progress: string; notice: string | null; error: string | null };
            try {
              text = await d.main.run(() => ({
                progress: document.querySelector(".filebox__progress > div")?.textContent ?? "",
                notice: document.querySelector(".itemeditor__notice")?.textContent ?? null,
                error: document.querySelector(".itemeditor .error-banner")?.textContent ?? null,
              }));
            } catch (e) {
              stalled(`the page has not answered for ${STALL_MS / 1000} s (the progress line last said "${last}"): ${String(e)}`);
              throw e;
            }
            if (text.error) throw new GiveUp(`the editor said: ${text.error}`);
            if (!sendingAt) {
              peakWhileHashing = Math.max(peakWhileHashing, await residentBytes(pids));
              if (text.progress.startsWith("Uploading") || text.notice) sendingAt = performance.now();
            }
            if (!sentAt && text.progress.startsWith("Uploading 100%")) sentAt = performance.now();
            if (text.progress !== last) {
              last = text.progress;
              movedAt = Date.now();
            } else if (!text.notice) stalled("");
            return text.notice;
          },
          TASK_LIMIT_MS,
          50,
        );
      });
      const doneAt = performance.now();
      if (!notice.startsWith("Uploaded as")) throw new Error(`the upload failed: ${notice}`);

      // curl -T of the same bytes to an upload address of its own.
      const item = await api(d, token, "POST", "/api/items", { title: "Upload benchmark", kind: "video" });
      const version = await api(d, token, "POST", `/api/items/${item.id}/versions`, { changelog: "Benchmark" });
      const ticket = await api(d, token, "POST", "/api/artifacts/upload", {
        itemId: item.id,
        versionId: version.id,
        role: "source",
        filename: "master.bin",
        mime: "application/octet-stream",
        sizeBytes: size,
        checksumSha256: sha.digest,
      });
      const curl = await d.step("curl -T the same file", async () => {
        const t = performance.now();
        const { stdout } = await run("curl", ["-sS", "-o", "/dev/null", "-w", "%{http_code}", "-T", file, "-H", "content-type: application/octet-stream", ticket.uploadUrl], {
          timeout: TASK_LIMIT_MS,
        });
        if (stdout.trim() !== "200") throw new Error(`curl's upload answered ${stdout}`);
        return performance.now() - t;
      });

      // The same PUT from the web view, as the studio sends it and without what it adds.
      await d.step("open the hash page", () => d.main.navigate(HASH_PAGE));
      await d.step("choose the master on the hash page", () => d.main.sendKeys("#master", file));
      const puts: string[] = [];
      for (const via of ["xhr with progress", "xhr with progress drawn", "xhr", "fetch"] as const) {
        const own = await api(d, token, "POST", "/api/artifacts/upload", {
          itemId: item.id,
          versionId: version.id,
          role: "source",
          filename: "master.bin",
          mime: "application/octet-stream",
          sizeBytes: size,
          checksumSha256: sha.digest,
        });
        const outcome = await d.step(`PUT through ${via}`, () => probeTask(d, { kind: "put", url: own.uploadUrl, via }));
        puts.push(`  PUT, ${via.padEnd(24)}${outcome.error ?? `${(outcome.ms / 1000).toFixed(2)} s, ${rate(size, outcome.ms)} MB/s`}${outcome.note ? `; ${outcome.note}` : ""}`);
      }

      const hashMs = sendingAt - start;
      const appMs = doneAt - start;
      const lines = [
        `upload benchmark: ${mib(size)} of random bytes`,
        `  hashing in the web view: ${(hashMs / 1000).toFixed(2)} s, ${rate(size, hashMs)} MB/s (goal at least ${HASH_GOAL_MBPS} MB/s; includes measuring and the presign)`,
        `  sha256sum:               ${(sha.ms / 1000).toFixed(2)} s, ${rate(size, sha.ms)} MB/s; the web view takes ${(hashMs / sha.ms).toFixed(2)}× as long`,
        `  web process memory:      ${mib(before)} before, ${mib(peakWhileHashing)} at most while hashing, grew ${mib(peakWhileHashing - before)} (goal under ${RSS_GOAL_MIB} MiB; untouched for ${IDLE_WATCH_MS / 1000} s before, it grew ${mib(idle)})`,
        `  whole upload in the app: ${(appMs / 1000).toFixed(2)} s (hash, send, commit), of which sending and committing ${((doneAt - sendingAt) / 1000).toFixed(2)} s (the progress line went from "Uploading" to "Uploading 100%" in ${((sentAt - sendingAt) / 1000).toFixed(2)} s)`,
        `  curl -T:                 ${(curl / 1000).toFixed(2)} s; the app's send takes ${((doneAt - sendingAt) / curl).toFixed(2)}× as long, the whole upload ${(appMs / curl).toFixed(2)}×`,
        ...puts,
      ];
      process.stdout.write(`${lines.join("\n")}\n`);
    },
    { timeout: 1_800_000 },
  );
});
