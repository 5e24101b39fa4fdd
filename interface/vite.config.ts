import { defineConfig } from "vite";

// The catalogue server's address is fixed at build time; empty means the
// development server on this machine.
export default defineConfig({
  base: "/",
  define: {
    __API_BASE_URL__: JSON.stringify(process.env.API_BASE_URL ?? ""),
    // Only the automation shell's build carries the end-to-end tests' page handle.
    __KELVOR_AUTOMATION__: JSON.stringify(process.env.KELVOR_AUTOMATION === "1"),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: true,
  },
  server: { port: 5273, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}", "src/**/*.test.{ts,tsx}"],
    // Component tests render whole screens in jsdom; on a loaded two-core
    // machine one can take longer than the default 5 s without being stuck.
    testTimeout: 30_000,
  },
} as never);
