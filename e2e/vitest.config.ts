import { defineConfig } from "vitest/config";

// The browser tests (the desktop ones run with desktop/vitest.config.ts).
export default defineConfig({
  test: {
    setupFiles: ["./browser/focusWatch.setup.ts"],
  },
});
