import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The stage benchmark runs on the desktop tests' harness: one desktop, the
// seeded catalogue, the automation shell.
export default defineConfig({
  test: {
    root: fileURLToPath(new URL(".", import.meta.url)),
    include: ["stage.bench.ts", "video.bench.ts"],
    globalSetup: [fileURLToPath(new URL("../../e2e/desktop/global-setup.ts", import.meta.url))],
    fileParallelism: false,
    testTimeout: 300_000,
    hookTimeout: 180_000,
  },
});
