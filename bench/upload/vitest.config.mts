import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The benchmark drives the desktop shell through the end-to-end harness; it
// runs alone and prints its figures instead of asserting them.
export default defineConfig({
  test: {
    root: fileURLToPath(new URL(".", import.meta.url)),
    include: ["upload.bench.ts"],
    // The desktop tests' seeded catalogue, made once per run.
    globalSetup: ["../../e2e/desktop/global-setup.ts"],
    fileParallelism: false,
    testTimeout: 1_800_000,
    hookTimeout: 600_000,
  },
});
