import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

// Only the automation shell's build carries what the end-to-end tests use:
// their page handle and their own pages.
const automation = process.env.KELVOR_AUTOMATION === "1";
const page = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// The catalogue server's address is fixed at build time; empty means the
// development server on this machine.
export default defineConfig({
  base: "/",
  define: {
    __API_BASE_URL__: JSON.stringify(process.env.API_BASE_URL ?? ""),
    __KELVOR_AUTOMATION__: JSON.stringify(automation),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: true,
    rollupOptions: automation
      ? { input: { main: page("./index.html"), deck: page("./test-pages/deck.html"), hash: page("./test-pages/hash.html") } }
      : undefined,
  },
  server: { port: 5273, strictPort: true },
  test: {
    environment: "jsdom",
    setupFiles: ["tests/setup.ts"],
    include: ["tests/**/*.test.{ts,tsx}", "src/**/*.test.{ts,tsx}"],
    // Component tests render whole screens in jsdom; on a loaded two-core
    // machine one can take longer than the default 5 s without being stuck.
    testTimeout: 30_000,
  },
} as never);
