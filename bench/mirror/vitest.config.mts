import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The benchmark drives the desktop shell through the end-to-end harness; it
// runs alone and prints its figures instead of asserting them.
export default defineConfig({
  test: {
    root: fileURLToPath(new URL(".", import.meta.url)),
    include: ["mirror.bench.ts"],
    fileParallelism: false,
    testTimeout: 3_600_000,
    hookTimeout: 600_000,
  },
});
