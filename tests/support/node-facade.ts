// A BackendFacade for Vitest in Node: the data folder is a temporary folder on disk, work
// folders are absolute paths, and fetch is Node's own. Rejections are plain texts, worded
// like the native commands', so page logic sees the same failures as in the program.
import { mkdtempSync, rmSync } from "node:fs";
import { mkdir, readFile, readdir, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, relative, resolve, sep } from "node:path";
import type { BackendFacade, FileEntry, Root, SearchHit } from "../../web/backend/types";

const TEXT_CAP = 2 * 1024 * 1024;
const BYTES_CAP = 20 * 1024 * 1024;

export interface NodeFacade extends BackendFacade {
  /** The temporary data folder. */
  readonly dataFolder: string;
  /** Paths (relative to the data folder) whose writes and removes fail with the given text. */
  readonly failWrites: Map<string, string>;
  /** Every write and remove, in call order, as "write <path>" / "bytes <path>" / "remove <path>". */
  readonly log: string[];
  /** Removes the temporary data folder. */
  dispose(): void;
}

function unsupported(name: string): () => Promise<never> {
  return () => Promise.reject(`${name}: non disponibile nella facciata di prova`);
}

function isMissing(err: unknown): boolean {
  const code = (err as NodeJS.ErrnoException).code;
  return code === "ENOENT" || code === "ENOTDIR";
}

export function createNodeFacade(): NodeFacade {
  const dataFolder = mkdtempSync(join(tmpdir(), "pelmora-data-"));
  const failWrites = new Map<string, string>();
  const log: string[] = [];

  function resolveIn(root: Root, path: string): string {
    const base = root === null || root === "" ? dataFolder : root;
    const target = resolve(base, path);
    if (path.includes("\0") || (target !== base && !target.startsWith(base + sep))) {
      throw `Percorso fuori dalla cartella consentita: ${path}`;
    }
    return target;
  }

  async function guard<T>(action: () => Promise<T>): Promise<T> {
    try {
      return await action();
    } catch (err) {
      throw typeof err === "string" ? err : String((err as Error).message ?? err);
    }
  }

  async function listDir(base: string, dir: string, recursive: boolean, out: FileEntry[]): Promise<void> {
    const entries = await readdir(dir, { withFileTypes: true });
    entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    for (const entry of entries) {
      const full = join(dir, entry.name);
      const isDir = entry.isDirectory();
      const size = isDir ? 0 : (await stat(full)).size;
      out.push({ name: entry.name, path: relative(base, full).split(sep).join("/"), isDir, size });
      if (isDir && recursive) await listDir(base, full, true, out);
    }
  }

  async function checkWrite(root: Root, path: string): Promise<void> {
    if (root === null || root === "") {
      const failure = failWrites.get(path);
      if (failure !== undefined) throw failure;
    }
  }

  const facade: NodeFacade = {
    desktop: true,
    dataFolder,
    failWrites,
    log,
    dispose: () => rmSync(dataFolder, { recursive: true, force: true }),

    dataDir: async () => dataFolder,
    openDataDir: unsupported("openDataDir"),
    openConfig: unsupported("openConfig"),
    openMemory: unsupported("openMemory"),

    list: (root, path, recursive = false) =>
      guard(async () => {
        const base = resolveIn(root, "");
        const target = resolveIn(root, path);
        try {
          await stat(target);
        } catch {
          return [];
        }
        const out: FileEntry[] = [];
        await listDir(base, target, recursive, out);
        return out;
      }),

    read: (root, path) =>
      guard(async () => {
        const target = resolveIn(root, path);
        let info;
        try {
          info = await stat(target);
        } catch (err) {
          if (isMissing(err)) return null;
          throw err;
        }
        if (info.isDirectory()) throw `«${path}» è una cartella`;
        if (info.size > TEXT_CAP) {
          throw `File troppo grande (${Math.floor(info.size / 1024)} KB, massimo ${TEXT_CAP / 1024} KB)`;
        }
        const bytes = await readFile(target);
        try {
          return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
        } catch {
          throw "Il file non è testo (UTF-8)";
        }
      }),

    write: (root, path, content) =>
      guard(async () => {
        const target = resolveIn(root, path);
        log.push(`write ${path}`);
        await checkWrite(root, path);
        await mkdir(dirname(target), { recursive: true });
        await writeFile(target, content);
      }),

    writeBytes: (path, bytes) =>
      guard(async () => {
        const target = resolveIn(null, path);
        log.push(`bytes ${path}`);
        await checkWrite(null, path);
        await mkdir(dirname(target), { recursive: true });
        await writeFile(target, bytes);
      }),

    readBytes: (root, path) =>
      guard(async () => {
        const target = resolveIn(root, path);
        let info;
        try {
          info = await stat(target);
        } catch {
          throw `File non trovato: ${path}`;
        }
        if (info.isDirectory()) throw `«${path}» è una cartella`;
        if (info.size > BYTES_CAP) {
          throw `«${path}» è troppo grande (${Math.floor(info.size / 1048576)} MB, massimo 20 MB)`;
        }
        return new Uint8Array(await readFile(target));
      }),

    remove: (root, path) =>
      guard(async () => {
        log.push(`remove ${path}`);
        await checkWrite(root, path);
        await rm(resolveIn(root, path), { recursive: true, force: true });
      }),

    search: (root, query, limit) =>
      guard(async () => {
        const base = resolveIn(root, "");
        const files: FileEntry[] = [];
        await listDir(base, base, true, files);
        const hits: SearchHit[] = [];
        const needle = query.toLowerCase();
        if (query.trim() === "") return hits;
        for (const file of files) {
          if (file.isDir) continue;
          const lines = (await readFile(join(base, file.path), "utf8")).split(/\r?\n/);
          for (let i = 0; i < lines.length; i++) {
            if (!lines[i].toLowerCase().includes(needle)) continue;
            hits.push({ path: file.path, line: i + 1, text: lines[i].trim() });
            if (hits.length >= limit) return hits;
          }
        }
        return hits;
      }),

    findAgentsMd: unsupported("findAgentsMd"),
    installSkill: unsupported("installSkill"),
    pickFolder: unsupported("pickFolder"),
    openUrl: unsupported("openUrl"),
    inBackground: async () => false,
    notify: async () => undefined,
    fetch: (input, init) => fetch(input, init),
    keepAwake: async () => undefined,
    setCloseToTray: async () => undefined,
    appVersion: async () => "0.3.15",
    updateUrlOverride: async () => null,
    runUpdate: unsupported("runUpdate"),
    mcpStart: unsupported("mcpStart"),
    mcpSend: unsupported("mcpSend"),
    mcpStop: async () => undefined,
    onMcpEvent: async () => () => undefined,
    runCommand: unsupported("runCommand"),
    killCommand: async () => undefined,
    snapshotCreate: unsupported("snapshotCreate"),
    snapshotRestore: unsupported("snapshotRestore"),
    snapshotDelete: async () => undefined,
    inspectPage: unsupported("inspectPage"),
    liveStart: unsupported("liveStart"),
    liveStop: async () => undefined,
    liveList: async () => [],
    onCommandEvent: async () => () => undefined,
  };
  return facade;
}
