import { defineConfig } from "vite";

// The catalogue server's address is fixed at build time; empty means the
// development server on this machine.
export default defineConfig({
  base: "/",
  define: {
    __API_BASE_URL__: JSON.stringify(process.env.API_BASE_URL ?? ""),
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
  },
} as never);
