import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The benchmark drives the desktop shell through the end-to-end harness; it
// runs alone and prints its figures instead of asserting them.
export default defineConfig({
  test: {
    root: fileURLToPath(new URL(".", import.meta.url)),
    include: ["deck.bench.ts"],
    fileParallelism: false,
    testTimeout: 1_800_000,
    hookTimeout: 600_000,
  },
});
