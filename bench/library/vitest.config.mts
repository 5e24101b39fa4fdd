import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The benchmark drives Chromium on the browser build; it runs alone and
// prints its figures instead of asserting them.
export default defineConfig({
  test: {
    root: fileURLToPath(new URL(".", import.meta.url)),
    include: ["library.bench.ts"],
    fileParallelism: false,
    testTimeout: 1_800_000,
    hookTimeout: 900_000,
  },
});
