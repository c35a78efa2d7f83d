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
    rolldownOptions: {
      output: {
        // The engine keeps a script whose text is all Latin-1 at one byte a character, and any
        // other character makes it two for the whole chunk: the page's code goes out as ASCII.
        charset: "ascii",
        codeSplitting: {
          groups: [
            // Vite's helper for dynamic imports stays out of the role chunks: the entry needs it
            // and, through it, would wait for a role chunk before it could start the first screen.
            { name: "preload", priority: 30, minSize: 0, test: (id: string) => id.includes("vite/preload-helper") },
            // The command guard and its shell parser load on the first verdict, not with the tools.
            {
              name: "commandGuard",
              priority: 20,
              minSize: 0,
              // What it uses of the rest (the first-word helper, the preload helper) stays where it was.
              includeDependenciesRecursively: false,
              test: (id: string) =>
                /\/web\/tools\/(commandGuard|commandReading|destructiveRules|sedAwkArgs|shellSyntax|shellWords|simpleCommands)\.ts$/.test(
                  id.replaceAll("\\", "/"),
                ),
            },
            ...["backend", "storage", "cli", "outbox", "api"].map((name, i) => ({
              name,
              priority: 10 - i,
              minSize: 0,
              test: (id: string) => id.replaceAll("\\", "/").includes(`/web/${name}/`),
            })),
          ],
        },
      },
    },
  },
  // The document worker loads pdf.js or mammoth only for the document it reads: a module worker
  // whose chunks load beside it, from the app's own origin.
  worker: { format: "es", rolldownOptions: { output: { charset: "ascii" } } },
  server: { port: 1420, strictPort: true },
});
