// The real catalogue server behind a small proxy of ours, for the mirror's
// end-to-end tests. The server hands out media addresses on the proxy's
// origin, so every download passes through it: the proxy can slow media down
// to a steady rate (a laptop on hotel wifi, and a pass long enough to watch
// or to interrupt) and records each media GET as the client saw it, with its
// Range header.
import { spawnSync } from "node:child_process";
import { cp, mkdtemp, readFile, rm } from "node:fs/promises";
import { createServer, request, type IncomingHttpHeaders, type Server } from "node:http";
import { connect, type AddressInfo, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { serveCatalogue, type ServedCatalogue } from "../../interface/tests/api/consoleServer";

export interface MediaCall {
  /** The artifact id from the path "/media/{artifactId}". */
  artifactId: string;
  range: string | null;
  status: number;
  startMs: number;
  /** When the response ended or was cut off; null while it runs. */
  endMs: number | null;
  bytes: number;
}

export interface SeededAccount {
  email: string;
  name: string;
  password: string;
  role: string;
  active: boolean;
  mustChangePassword: boolean;
}

export interface MirrorConsole {
  /** The proxy's origin: the API and the media both answer here. */
  origin: string;
  dataDir: string;
  accounts: SeededAccount[];
  /** Media GETs through the proxy, in the order they arrived. */
  calls: MediaCall[];
  /** The server's own request log (standard error). */
  log(): string;
  /** Bytes per second per media response; null lets media through at full speed. */
  setRate(bytesPerSecond: number | null): void;
  /** Runs `catalogue-server seed …` on the server's data folder; answers its standard output. */
  seed(...args: string[]): string;
  stop(): Promise<void>;
}

export interface MirrorConsoleOptions {
  binary: string;
  /** A seeded folder to copy; without one the ci profile is seeded afresh. */
  seededFrom?: string;
  /** The proxy's port (0 for any free one). */
  port?: number;
  bytesPerSecond?: number | null;
}

const SLICE = 8 * 1024;
const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

function listenOnce(server: Server, port: number): Promise<number> {
  return new Promise((done, fail) => {
    server.once("error", fail);
    server.listen(port, "127.0.0.1", () => {
      server.off("error", fail);
      done((server.address() as AddressInfo).port);
    });
  });
}

function answers(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

/**
 * Listens on `port`. The catalogue server of an earlier test may have closed
 * idle connections there itself, and its sockets (made with SO_REUSEPORT
 * only) then hold the port in TIME-WAIT for up to a minute against a listener
 * made with SO_REUSEADDR, as Node's are. Those are waited out; a port on which
 * something really listens fails at once.
 */
async function listen(server: Server, port: number): Promise<number> {
  const deadline = Date.now() + 70_000;
  for (;;) {
    try {
      return await listenOnce(server, port);
    } catch (e) {
      const busy = (e as NodeJS.ErrnoException).code === "EADDRINUSE";
      if (!busy || port === 0 || Date.now() > deadline || (await answers(port))) throw e;
      await new Promise((done) => setTimeout(done, 1000));
    }
  }
}

function forwarded(headers: IncomingHttpHeaders): IncomingHttpHeaders {
  const out = { ...headers };
  delete out.connection;
  delete out["keep-alive"];
  return out;
}

export async function startMirrorConsole(options: MirrorConsoleOptions): Promise<MirrorConsole> {
  const dataDir = await mkdtemp(join(tmpdir(), "kelvor-mirror-console-"));
  if (options.seededFrom) {
    await cp(options.seededFrom, dataDir, { recursive: true });
  } else {
    const seeded = spawnSync(options.binary, ["seed", "--profile", "ci", "--data", dataDir], {
      encoding: "utf8",
      timeout: 240_000,
    });
    if (seeded.status !== 0) throw new Error(`seeding failed (${seeded.status}): ${seeded.stderr}`);
  }
  const { accounts } = JSON.parse(await readFile(join(dataDir, "seed-accounts.json"), "utf8")) as {
    accounts: SeededAccount[];
  };

  let rate = options.bytesPerSecond ?? null;
  let upstreamPort = 0;
  const calls: MediaCall[] = [];
  const proxy = createServer((req, res) => {
    const path = req.url ?? "/";
    const media = /^\/media\/([^/?]+)/.exec(path);
    const call: MediaCall | null =
      media && req.method === "GET"
        ? {
            artifactId: media[1]!,
            range: typeof req.headers.range === "string" ? req.headers.range : null,
            status: 0,
            startMs: Date.now(),
            endMs: null,
            bytes: 0,
          }
        : null;
    if (call) calls.push(call);
    res.once("close", () => {
      if (call) call.endMs = Date.now();
    });
    const upstream = request(
      { host: "127.0.0.1", port: upstreamPort, method: req.method, path, headers: forwarded(req.headers) },
      (answer) => {
        if (call) call.status = answer.statusCode ?? 0;
        res.writeHead(answer.statusCode ?? 502, forwarded(answer.headers));
        if (!call) {
          answer.pipe(res);
          return;
        }
        void (async () => {
          try {
            for await (const chunk of answer as AsyncIterable<Buffer>) {
              for (let at = 0; at < chunk.length; at += SLICE) {
                const slice = chunk.subarray(at, at + SLICE);
                // Paced before each slice, so the response ends with its last byte.
                if (rate !== null) await sleep((slice.length / rate) * 1000);
                if (res.destroyed) throw new Error("the client went away");
                if (!res.write(slice)) await new Promise((done) => res.once("drain", done));
                call.bytes += slice.length;
              }
            }
            res.end();
          } catch {
            answer.destroy();
            res.destroy();
          }
        })();
      },
    );
    upstream.on("error", () => {
      if (!res.headersSent) res.writeHead(502);
      res.end();
    });
    res.once("close", () => upstream.destroy());
    req.pipe(upstream);
  });
  // The proxy never closes a connection first: a socket it closed would hold
  // its port in TIME-WAIT, and the next test's server could not listen there.
  // Idle connections stay open, and at the end every one is reset.
  proxy.keepAliveTimeout = 0;
  const sockets = new Set<Socket>();
  proxy.on("connection", (socket: Socket) => {
    sockets.add(socket);
    socket.once("close", () => sockets.delete(socket));
  });
  const port = await listen(proxy, options.port ?? 0);
  const origin = `http://127.0.0.1:${port}`;

  let served: ServedCatalogue;
  try {
    served = await serveCatalogue(options.binary, dataDir, { PUBLIC_BASE_URL: origin });
  } catch (e) {
    proxy.close();
    await rm(dataDir, { recursive: true, force: true });
    throw e;
  }
  const { child } = served;
  upstreamPort = Number(new URL(served.baseUrl).port);

  return {
    origin,
    dataDir,
    accounts,
    calls,
    log: served.log,
    setRate: (next) => {
      rate = next;
    },
    seed: (...args) => {
      const run = spawnSync(options.binary, ["seed", ...args, "--data", dataDir], { encoding: "utf8", timeout: 60_000 });
      if (run.status !== 0) throw new Error(`seed ${args.join(" ")} failed (${run.status}): ${run.stderr}`);
      return run.stdout;
    },
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        await new Promise<void>((done) => {
          child.once("exit", () => done());
          child.kill("SIGTERM");
        });
      }
      for (const socket of sockets) socket.resetAndDestroy();
      await new Promise<void>((done) => proxy.close(() => done()));
      await rm(dataDir, { recursive: true, force: true });
    },
  };
}

/** The most intervals open at one instant; an interval ending as another starts does not overlap it. */
export function mostAtOnce(intervals: ReadonlyArray<{ start: number; end: number }>): number {
  const edges = intervals.flatMap((i) => [
    { at: i.start, step: 1 },
    { at: i.end, step: -1 },
  ]);
  edges.sort((a, b) => a.at - b.at || a.step - b.step);
  let open = 0;
  let most = 0;
  for (const e of edges) {
    open += e.step;
    most = Math.max(most, open);
  }
  return most;
}

/** The media GETs of the server's request log, as intervals (end time less duration). */
export function loggedMediaGets(log: string): Array<{ artifactId: string; status: number; start: number; end: number }> {
  const found: Array<{ artifactId: string; status: number; start: number; end: number }> = [];
  for (const line of log.split("\n")) {
    const m = /^(\S+) \S+ GET \/media\/([^/\s]+) (\d+) \d+B (\d+)ms \S+$/.exec(line.trim());
    if (!m) continue;
    const end = Date.parse(m[1]!);
    found.push({ artifactId: m[2]!, status: Number(m[3]), start: end - Number(m[4]), end });
  }
  return found;
}

export interface ManifestArtifact {
  id: string;
  role: string;
  checksumSha256: string;
  sizeBytes: number;
}

export interface ManifestEntry {
  itemId: string;
  title: string;
  kind: string;
  status: string;
  currentVersionId: string;
  presentationArtifactId: string;
  artifacts: ManifestArtifact[];
}

/** Signs in over the API and reads the catalogue as a rep's laptop would. */
export async function readManifest(
  origin: string,
  account: SeededAccount,
): Promise<{ revision: number; items: ManifestEntry[] }> {
  const login = await fetch(`${origin}/api/auth/login`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({
      email: account.email,
      password: account.password,
      deviceName: "Test reader",
      platform: "web",
      appVersion: "0.1.15",
    }),
  });
  if (!login.ok) throw new Error(`sign-in for the test failed: ${login.status}`);
  const { accessToken } = (await login.json()) as { accessToken: string };
  const res = await fetch(`${origin}/api/sync/manifest`, { headers: { authorization: `Bearer ${accessToken}` } });
  if (!res.ok) throw new Error(`the catalogue could not be read: ${res.status}`);
  return (await res.json()) as { revision: number; items: ManifestEntry[] };
}

/** The presentation artifact of each published item. */
export function publishedArtifacts(items: readonly ManifestEntry[]): Array<{ item: ManifestEntry; artifact: ManifestArtifact }> {
  return items
    .filter((i) => i.status === "published")
    .map((item) => ({ item, artifact: item.artifacts.find((a) => a.id === item.presentationArtifactId)! }));
}
