// Child processes of one desktop test: each started with its output in a log
// file, each stopped by its own process id together with whatever it started.
import { spawn, type ChildProcess, type SpawnOptions } from "node:child_process";
import { createWriteStream, type WriteStream } from "node:fs";
import { readdir, readFile } from "node:fs/promises";
import { join } from "node:path";

export const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

/** Thrown by a waitFor probe when waiting longer cannot help. */
export class GiveUp extends Error {}

/**
 * Polls `probe` until it answers something other than undefined, null or
 * false, and answers that. On time-out the error names what was awaited and
 * the last failure of the probe.
 */
export async function waitFor<T>(
  what: string,
  probe: () => Promise<T | undefined | null | false> | T | undefined | null | false,
  timeoutMs = 15_000,
  intervalMs = 100,
): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      const value = await probe();
      if (value !== undefined && value !== null && value !== false) return value as T;
      last = undefined;
    } catch (e) {
      if (e instanceof GiveUp) throw new Error(`gave up waiting for ${what}: ${e.message}`);
      last = e;
    }
    if (Date.now() >= deadline) {
      const why = last === undefined ? "" : `: ${last instanceof Error ? last.message : String(last)}`;
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${why}`);
    }
    await sleep(intervalMs);
  }
}

export interface Started {
  name: string;
  child: ChildProcess;
  pid: number;
  log: string;
  /** Resolves with the exit code (or 128 + signal number) once the process has ended. */
  exited: Promise<number>;
  /** Everything the process wrote to standard output so far. */
  stdout(): string;
}

const SIGNALS: Record<string, number> = { SIGHUP: 1, SIGINT: 2, SIGKILL: 9, SIGTERM: 15 };

async function parentOf(pid: number): Promise<number | null> {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, "utf8");
    // The command name may hold spaces and parentheses; the fields follow the last ")".
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return Number(fields[1]);
  } catch {
    return null;
  }
}

/** Parent to children, for every process now running. */
async function processTree(): Promise<Map<number, number[]>> {
  const children = new Map<number, number[]>();
  const entries = (await readdir("/proc")).filter((e) => /^\d+$/.test(e));
  const parents = await Promise.all(entries.map((e) => parentOf(Number(e))));
  entries.forEach((entry, i) => {
    const parent = parents[i];
    if (parent === null || parent === undefined) return;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent)!.push(Number(entry));
  });
  return children;
}

/** The process ids below `root`, deepest first. */
function below(tree: Map<number, number[]>, root: number): number[] {
  const out: number[] = [];
  const visit = (pid: number) => {
    for (const child of tree.get(pid) ?? []) {
      visit(child);
      out.push(child);
    }
  };
  visit(root);
  return out;
}

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

/** Ends one process by id: SIGTERM, then SIGKILL after `graceMs`. */
export async function stopPid(pid: number, graceMs = 3000): Promise<void> {
  if (!alive(pid)) return;
  try {
    process.kill(pid, "SIGTERM");
  } catch {
    return;
  }
  const deadline = Date.now() + graceMs;
  while (Date.now() < deadline) {
    if (!alive(pid) || (await isZombie(pid))) return;
    await sleep(50);
  }
  try {
    process.kill(pid, "SIGKILL");
  } catch {
    // gone meanwhile
  }
}

/** The web content processes running below `root` (WebKit's, one per web view that loaded a page). */
export async function webProcesses(root: number): Promise<number[]> {
  const pids = below(await processTree(), root);
  const named = await Promise.all(
    pids.map(async (pid) => {
      const name = await readFile(`/proc/${pid}/comm`, "utf8").catch(() => "");
      // The name is cut to 15 bytes.
      return name.startsWith("WebKitWebProces") && !(await isZombie(pid));
    }),
  );
  return pids.filter((_, i) => named[i]);
}

/** Whether the process has ended (a zombie waiting for its parent counts as ended). */
export async function ended(pid: number): Promise<boolean> {
  return !alive(pid) || (await isZombie(pid));
}

async function isZombie(pid: number): Promise<boolean> {
  try {
    const stat = await readFile(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).startsWith("Z");
  } catch {
    return true;
  }
}

export class Processes {
  private readonly started: Started[] = [];
  /** Process ids learnt otherwise (the shell, which the driver starts). */
  private readonly adopted = new Set<number>();

  constructor(private readonly logDir: string) {}

  spawn(name: string, command: string, args: string[], options: SpawnOptions = {}): Started {
    const log = join(this.logDir, `${name}.log`);
    const stream: WriteStream = createWriteStream(log, { flags: "a" });
    const child = spawn(command, args, {
      stdio: ["ignore", "pipe", "pipe"],
      ...options,
    });
    let stdout = "";
    // Output can still arrive after the exit event (the pipes close later); what comes after
    // the log has ended is dropped rather than thrown out of a stream handler.
    const write = (chunk: Buffer | string) => {
      if (!stream.writableEnded) stream.write(chunk);
    };
    child.stdout?.on("data", (chunk: Buffer) => {
      stdout += chunk.toString("utf8");
      write(chunk);
    });
    child.stderr?.on("data", (chunk: Buffer) => write(chunk));
    const exited = new Promise<number>((resolve) => {
      child.on("error", (e) => {
        write(`\n[harness] ${name} could not start: ${e.message}\n`);
        resolve(127);
      });
      child.on("exit", (code, signal) => {
        write(`\n[harness] ${name} ended with ${signal ?? `status ${code}`}\n`);
        resolve(code ?? 128 + (SIGNALS[signal ?? ""] ?? 0));
      });
    });
    if (child.pid === undefined) throw new Error(`could not start ${command}`);
    const started: Started = { name, child, pid: child.pid, log, exited, stdout: () => stdout };
    // The log ends once the pipes have closed, so the last lines after the exit are kept.
    child.on("close", () => stream.end());
    exited.then(() => {
      if (child.stdout === null && child.stderr === null) stream.end();
    });
    this.started.push(started);
    return started;
  }

  /** Every process id started or adopted here. */
  pids(): number[] {
    return [...this.adopted, ...this.started.map((s) => s.pid)];
  }

  adopt(pid: number): void {
    this.adopted.add(pid);
  }

  /**
   * Stops everything, each process with the processes it started: the
   * adopted ones (the shell) first, so that they do not see the display or
   * the bus go from under them, then the rest together.
   */
  async stopAll(): Promise<void> {
    const tree = await processTree();
    const stopTree = async (root: number) => {
      const under = below(tree, root);
      await stopPid(root);
      await Promise.all(under.map((pid) => stopPid(pid, 1000)));
    };
    for (const pid of this.adopted) await stopTree(pid);
    await Promise.all(this.started.map((s) => stopTree(s.pid)));
    await Promise.all(this.started.map((s) => Promise.race([s.exited, sleep(2000)])));
  }
}
