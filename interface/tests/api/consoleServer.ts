// Starts the real catalogue server on a loopback port over a freshly seeded
// data folder, for tests of the client against what it really talks to.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const REPO = resolve(fileURLToPath(new URL(".", import.meta.url)), "../../..");

/** The server binary: $CATALOGUE_SERVER, else the one `make build` leaves in build/. */
export const SERVER_BINARY =
  process.env.CATALOGUE_SERVER ?? join(REPO, "build", "server", "catalogue-server");

export interface SeededAccount {
  email: string;
  name: string;
  password: string;
  role: string;
  active: boolean;
  mustChangePassword: boolean;
}

export interface ConsoleServer {
  baseUrl: string;
  dataDir: string;
  accounts: SeededAccount[];
  /** What the server wrote to standard error so far: one line per request. */
  log(): string;
  stop(): Promise<void>;
}

/** Seeds `dataDir` with a profile and answers the accounts the seed made. */
export async function seedCatalogue(dataDir: string, profile = "ci"): Promise<SeededAccount[]> {
  const seeded = spawnSync(SERVER_BINARY, ["seed", "--profile", profile, "--data", dataDir], {
    encoding: "utf8",
    timeout: 240_000,
  });
  if (seeded.status !== 0) throw new Error(`seeding failed (${seeded.status}): ${seeded.stderr}`);
  const { accounts } = JSON.parse(await readFile(join(dataDir, "seed-accounts.json"), "utf8")) as {
    accounts: SeededAccount[];
  };
  return accounts;
}

/** Copies the seeded items until the catalogue lists `items` of them. */
export function enlargeCatalogue(dataDir: string, items: number): void {
  const run = spawnSync(SERVER_BINARY, ["seed", "enlarge", "--items", String(items), "--data", dataDir], {
    encoding: "utf8",
    timeout: 240_000,
  });
  if (run.status !== 0) throw new Error(`enlarging failed (${run.status}): ${run.stderr}`);
}

/** `items`, when given, enlarges the seeded catalogue to that many items. */
export async function startConsoleServer(profile = "ci", items?: number): Promise<ConsoleServer> {
  if (!existsSync(SERVER_BINARY)) {
    throw new Error(`no catalogue server at ${SERVER_BINARY}: run "make build" first`);
  }
  const dataDir = await mkdtemp(join(tmpdir(), "kelvor-client-console-"));
  let accounts: SeededAccount[];
  try {
    accounts = await seedCatalogue(dataDir, profile);
    if (items !== undefined) enlargeCatalogue(dataDir, items);
  } catch (e) {
    await rm(dataDir, { recursive: true, force: true });
    throw e;
  }

  let served: ServedCatalogue;
  try {
    served = await serveCatalogue(SERVER_BINARY, dataDir);
  } catch (e) {
    await rm(dataDir, { recursive: true, force: true });
    throw e;
  }
  const { child, baseUrl } = served;

  return {
    baseUrl,
    dataDir,
    accounts,
    log: served.log,
    stop: async () => {
      await stopChild(child);
      await rm(dataDir, { recursive: true, force: true });
    },
  };
}

export interface ServedCatalogue {
  child: ChildProcess;
  /** "http://127.0.0.1:{port}", as the server announced it. */
  baseUrl: string;
  /** What the server wrote to standard error so far. */
  log(): string;
}

/**
 * Serves an already seeded data folder on a free loopback port and waits until
 * it listens. The seeded catalogue stays as seeded: no conversion changes it
 * under a test, unless `env` turns them on (DERIVATIONS). A server that does
 * not come up is killed.
 */
export function serveCatalogue(
  binary: string,
  dataDir: string,
  env: NodeJS.ProcessEnv = {},
): Promise<ServedCatalogue> {
  const child = spawn(binary, ["serve", "--data", dataDir, "--listen", "127.0.0.1:0"], {
    stdio: ["ignore", "pipe", "pipe"],
    env: { ...process.env, DERIVATIONS: "off", ...env },
  });
  let stderr = "";
  child.stderr!.on("data", (chunk: Buffer) => {
    stderr += chunk.toString();
  });
  return new Promise<ServedCatalogue>((done, fail) => {
    let out = "";
    const giveUp = (why: string) => {
      child.kill("SIGKILL");
      fail(new Error(`${why}: ${stderr}`));
    };
    const timer = setTimeout(() => giveUp("catalogue server did not start"), 30_000);
    child.stdout!.on("data", (chunk: Buffer) => {
      out += chunk.toString();
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        done({ child, baseUrl: m[1]!, log: () => stderr });
      }
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`catalogue server ended (${code}): ${stderr}`));
    });
  });
}

/** Ends a served catalogue server and waits until it has exited. */
export function stopChild(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    child.once("exit", () => done());
    child.kill("SIGTERM");
  });
}
