import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The page is built into dist/, which the native shell embeds. Chunks follow the page's
// modules so each role loads on its own.
export default defineConfig({
  root: "web",
  publicDir: "public",
  plugins: [react()],
  base: "/",
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    target: "es2022",
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      output: {
        manualChunks(id: string) {
          const m = /\/web\/(backend|storage|tools|headless|cli|outbox|api)\//.exec(id);
          return m ? m[1] : undefined;
        },
      },
    },
  },
  server: { port: 1420, strictPort: true },
});
