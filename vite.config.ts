import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

/** The page of a headless run (the shell loads it in place of index.html). */
const HEADLESS_PAGE = "headless.html";

/** The modules the entry imports at start, whose chunks the document names up front. */
const START_MODULES = ["/web/app/pageController.ts", "/web/app/mount.tsx"];

/** What the entry imports in a headless run, whose chunks headless.html names up front. */
const HEADLESS_MODULES = ["/web/headless/cliJob.ts", "/web/headless/runner.ts"];

/**
 * The faces the first screen draws its text in (the Latin ones of the interface's font), asked
 * for by the document. A face asked for only when a text needs it is drawn meanwhile in the
 * fallback fonts, and the engine finds each of those through fontconfig once for every size and
 * weight in use: tens of milliseconds of the first screen.
 */
const FIRST_SCREEN_FONTS = [/^assets\/inter-latin-(400|500|600)-normal-[\w-]+\.woff2$/];

interface StartChunk {
  type: string;
  fileName: string;
  imports?: string[];
  dynamicImports?: string[];
  facadeModuleId?: string | null;
  isEntry?: boolean;
  viteMetadata?: { importedCss: Set<string> };
}

// The page of a headless run: the document without the screens, naming the chunks of the
// task's question and of the runner (those the document does not name yet, each after those it
// imports), so they are read and compiled while the question is on its way.
function headlessDocument(html: string, bundle: Record<string, StartChunk>): string {
  const chunks = Object.values(bundle).filter((c) => c.type === "chunk");
  const runner = chunks.filter((c) =>
    HEADLESS_MODULES.some((m) => (c.facadeModuleId ?? "").replaceAll("\\", "/").endsWith(m)),
  );
  if (runner.length !== HEADLESS_MODULES.length) throw new Error("headless chunks not found in the bundle");
  const named = new Set([...html.matchAll(/ (?:src|href)="\/([^"]+\.js)"/g)].map((m) => m[1]));
  const scripts: string[] = [];
  const visit = (chunk: StartChunk) => {
    if (named.has(chunk.fileName)) return;
    named.add(chunk.fileName);
    for (const name of chunk.imports ?? []) if (bundle[name]) visit(bundle[name]);
    scripts.push(chunk.fileName);
    if (chunk.viteMetadata?.importedCss.size) throw new Error(`the headless run imports styles: ${chunk.fileName}`);
  };
  for (const chunk of runner) visit(chunk);
  const links = scripts.map((f) => `<link rel="modulepreload" crossorigin href="/${f}">`);
  return html.replace("</head>", `  ${links.join("\n    ")}\n  </head>`);
}

// The entry loads the state and the screens as soon as it runs; named in the document, their
// chunks are asked for while the engine is still reading it. Asked for by the entry instead,
// they wait for its own round trip and for the window's first frame, which holds the shell's
// main thread (where every page file is served) for tens of milliseconds.
// A headless run draws no screen: its page, headless.html, is the document without them
// (headlessDocument).
function startChunksInDocument(): Plugin {
  let withoutScreens: string | undefined;
  return {
    name: "start-chunks-in-document",
    apply: "build",
    enforce: "post",
    generateBundle() {
      if (withoutScreens === undefined) throw new Error("index.html was not transformed before the bundle was written");
      this.emitFile({ type: "asset", fileName: HEADLESS_PAGE, source: withoutScreens });
    },
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        const bundle = (ctx.bundle ?? {}) as unknown as Record<string, StartChunk>;
        withoutScreens = headlessDocument(html, bundle);
        const chunks = Object.values(bundle).filter((c) => c.type === "chunk");
        const entry = chunks.find((c) => c.isEntry);
        const starts = chunks.filter((c) =>
          START_MODULES.some((m) => (c.facadeModuleId ?? "").replaceAll("\\", "/").endsWith(m)),
        );
        if (!entry || starts.length !== START_MODULES.length) throw new Error("start chunks not found in the bundle");
        const named = new Set([entry.fileName, ...(entry.imports ?? [])]);
        const scripts: string[] = [];
        const styles: string[] = [];
        const visit = (chunk: StartChunk) => {
          if (named.has(chunk.fileName)) return;
          named.add(chunk.fileName);
          for (const name of chunk.imports ?? []) if (bundle[name]) visit(bundle[name]);
          scripts.push(chunk.fileName);
          for (const css of chunk.viteMetadata?.importedCss ?? []) if (!styles.includes(css)) styles.push(css);
        };
        for (const start of starts) visit(start);
        const fonts = Object.values(bundle)
          .filter((a) => a.type === "asset" && FIRST_SCREEN_FONTS.some((f) => f.test(a.fileName)))
          .map((a) => a.fileName);
        if (fonts.length !== 3) throw new Error(`first screen fonts not found in the bundle: ${fonts.join(", ")}`);
        const links = [
          ...fonts.map((f) => `<link rel="preload" as="font" type="font/woff2" crossorigin href="/${f}">`),
          ...styles.map((f) => `<link rel="stylesheet" crossorigin href="/${f}">`),
          ...scripts.map((f) => `<link rel="modulepreload" crossorigin href="/${f}">`),
        ];
        return html.replace("</head>", `  ${links.join("\n    ")}\n  </head>`);
      },
    },
  };
}

// The page is built into dist/, which the native shell embeds. Chunks follow the page's
// modules so each role loads on its own.
export default defineConfig({
  root: "web",
  publicDir: "public",
  plugins: [react(), startChunksInDocument()],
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
