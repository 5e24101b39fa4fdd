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
    // Keys and window closes go through a real X server and window manager;
    // on a loaded machine one can land before the window holds the focus.
    // A second attempt starts from a fresh display, bus and server.
    retry: 1,
    hookTimeout: 180_000,
  },
});
