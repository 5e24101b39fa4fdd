import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The run-of-show benchmark: the suggestion route on an enlarged catalogue,
// and a reorder in the real shell on the desktop tests' harness. It runs
// alone and prints its figures instead of asserting them.
export default defineConfig({
  test: {
    root: fileURLToPath(new URL(".", import.meta.url)),
    include: ["plan.bench.ts"],
    globalSetup: [fileURLToPath(new URL("../../e2e/desktop/global-setup.ts", import.meta.url))],
    fileParallelism: false,
    testTimeout: 900_000,
    hookTimeout: 600_000,
  },
});
