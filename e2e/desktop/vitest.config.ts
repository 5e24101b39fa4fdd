import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The desktop tests share the catalogue server's fixed port and the machine's
// two cores: one test at a time.
export default defineConfig({
  test: {
    root: fileURLToPath(new URL(".", import.meta.url)),
    include: ["**/*.test.ts"],
    globalSetup: ["./global-setup.ts"],
    fileParallelism: false,
    maxConcurrency: 1,
    testTimeout: 120_000,
    hookTimeout: 180_000,
  },
});
