// Once per run: checks that the programs under test are built and seeds one
// catalogue, which every test then copies for a server of its own.
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { TestProject } from "vitest/node";
import { PATHS } from "./harness/desktop.js";

export default async function setup(project: TestProject): Promise<() => Promise<void>> {
  if (!existsSync(PATHS.automationShell))
    throw new Error(`the automation shell ${PATHS.automationShell} is not built: run \`make automation\``);
  if (!existsSync(PATHS.server))
    throw new Error(`the catalogue server ${PATHS.server} is not built: run \`make build\``);

  const seed = await mkdtemp(join(tmpdir(), "kelvor-desktop-seed-"));
  await new Promise<void>((resolve, reject) =>
    execFile(
      PATHS.server,
      ["seed", "--profile", "ci", "--data", seed],
      { timeout: 120_000, maxBuffer: 16 * 1024 * 1024 },
      (error, _stdout, stderr) =>
        error ? reject(new Error(`seeding the catalogue failed: ${stderr.trim() || error.message}`)) : resolve(),
    ),
  );
  project.provide("kelvorDesktopSeed", seed);
  return () => rm(seed, { recursive: true, force: true });
}
