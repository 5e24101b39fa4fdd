import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

// The end-to-end tests' own pages go only into the interface build of the
// automation shell, never into a release.
const testPages = process.env.KELVOR_TEST_PAGES === "1";
const page = (path: string) => fileURLToPath(new URL(path, import.meta.url));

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
    rollupOptions: testPages
      ? { input: { main: page("./index.html"), deck: page("./test-pages/deck.html") } }
      : undefined,
  },
  server: { port: 5273, strictPort: true },
  test: {
    environment: "jsdom",
    include: ["tests/**/*.test.{ts,tsx}", "src/**/*.test.{ts,tsx}"],
  },
} as never);
