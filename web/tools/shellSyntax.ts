// The shell's grammar: tree-sitter's Bash parser, compiled to WebAssembly. Loading it is
// asynchronous (its runtime and two .wasm files, fetched only when the first command is judged);
// parsing is synchronous and bounded in work, so a command line of any length costs the page's
// thread a few milliseconds at most.

import type { Language, Parser, Tree } from "web-tree-sitter";

/** Command lines longer than this are not read (the guard treats them as unreadable). */
export const MAX_COMMAND_BYTES = 128 * 1024;

/**
 * The parser's work bound, in its progress checks (one about every hundred parse steps; a dense
 * line of short words takes one check per 50 to 100 bytes, about a tenth of a millisecond).
 * Here-document bodies and quoted strings cost almost nothing, so a long here-document is read
 * whole while a run of several thousand words is cut here and asked.
 */
export const MAX_PARSE_CHECKS = 60;

export interface ShellSyntax {
  /** The line's syntax tree, or null when it is too long or too costly to read. Delete it after use. */
  parse(line: string): Tree | null;
}

function shellSyntaxOf(parser: Parser, language: Language): ShellSyntax {
  parser.setLanguage(language);
  return {
    parse(line) {
      if (line.length > MAX_COMMAND_BYTES) return null;
      let checks = 0;
      parser.reset();
      // The text in pieces of the parser's buffer size, so no read copies the rest of the line.
      const read = (index: number) => line.slice(index, index + 10 * 1024);
      const tree = parser.parse(read, null, { progressCallback: () => ++checks > MAX_PARSE_CHECKS });
      parser.reset();
      return tree;
    },
  };
}

interface WasmFiles {
  runtime: string | Uint8Array;
  bash: string | Uint8Array;
}

// Node (tests, benchmarks) reads the files from node_modules; the page fetches the copies the
// build emits beside it (the content security policy allows 'wasm-unsafe-eval' for them). The
// Node-only specifiers are kept out of the page's bundle.
async function wasmFiles(): Promise<WasmFiles> {
  const inNode = typeof process !== "undefined" && typeof process.versions?.node === "string";
  if (inNode) {
    const fsName = "node:fs/promises";
    const moduleName = "node:module";
    const fs = (await import(/* @vite-ignore */ fsName)) as typeof import("node:fs/promises");
    const { createRequire } = (await import(/* @vite-ignore */ moduleName)) as typeof import("node:module");
    // From this module, or (bundled into a benchmark elsewhere) from the working folder.
    const resolve = (name: string) => {
      try {
        return createRequire(import.meta.url).resolve(name);
      } catch {
        return createRequire(`${process.cwd()}/`).resolve(name);
      }
    };
    const [runtime, bash] = await Promise.all([
      fs.readFile(resolve("web-tree-sitter/web-tree-sitter.wasm")),
      fs.readFile(resolve("tree-sitter-bash/tree-sitter-bash.wasm")),
    ]);
    return { runtime: new Uint8Array(runtime), bash: new Uint8Array(bash) };
  }
  const [runtime, bash] = await Promise.all([
    import("web-tree-sitter/web-tree-sitter.wasm?url"),
    import("tree-sitter-bash/tree-sitter-bash.wasm?url"),
  ]);
  return { runtime: runtime.default, bash: bash.default };
}

async function loadGrammar(): Promise<{ Parser: typeof Parser; language: Language }> {
  const [{ Parser, Language }, files] = await Promise.all([import("web-tree-sitter"), wasmFiles()]);
  const runtime = files.runtime;
  await Parser.init(
    typeof runtime === "string" ? { locateFile: () => runtime } : { wasmBinary: runtime as unknown as ArrayBuffer },
  );
  return { Parser, language: await Language.load(files.bash) };
}

// web-tree-sitter keeps its WebAssembly runtime in its own module state, and a second
// Parser.init replaces the runtime under a grammar still loading ("Incompatible language
// version 0"). So every caller shares one load; a failed load is tried again by the next caller.
let grammar: ReturnType<typeof loadGrammar> | undefined;

/** Loads the grammar; rejects when the WebAssembly cannot be fetched or compiled. */
export async function loadShellSyntax(): Promise<ShellSyntax> {
  const loading = (grammar ??= loadGrammar());
  try {
    const { Parser, language } = await loading;
    return shellSyntaxOf(new Parser(), language);
  } catch (err) {
    if (grammar === loading) grammar = undefined;
    throw err;
  }
}
