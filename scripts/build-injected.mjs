// Builds the scripts that the native shell injects into its web views (web/injected/*View.ts)
// into dist-injected/, one self-contained classic script each, which the native build embeds
// (native/tools/embed_text.cmake). They read their settings from a free name `settings` that
// the native side supplies around them.
import { fileURLToPath } from "node:url";
import { build } from "vite";

const root = fileURLToPath(new URL("..", import.meta.url));
const entries = ["mainView", "inspectorView"];

for (const [i, name] of entries.entries()) {
  await build({
    root,
    configFile: false,
    publicDir: false,
    logLevel: "warn",
    build: {
      outDir: "dist-injected",
      emptyOutDir: i === 0,
      target: "es2022",
      minify: false,
      lib: { entry: `web/injected/${name}.ts`, formats: ["iife"], name, fileName: () => `${name}.js` },
    },
  });
}
