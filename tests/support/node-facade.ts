// A BackendFacade for Vitest in Node: the data folder is a temporary folder on disk, work
// folders are absolute paths, and fetch is Node's own. Rejections are plain texts, worded
// like the native commands', so page logic sees the same failures as in the program.
import { mkdtempSync, rmSync } from "node:fs";
import { mkdir, readFile, readdir, rename, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join, relative, resolve, sep } from "node:path";
import { BYTE_READ_BOUND, TEXT_READ_BOUND } from "../../web/backend/readBounds";
import { NO_VERSION, recordVersion } from "../../web/backend/recordVersion";
import type { BackendFacade, FileEntry, Root, SearchHit, SearchResult } from "../../web/backend/types";
import { fileIdentity } from "./fileIdentity";

const TEXT_CAP = TEXT_READ_BOUND;
const BYTES_CAP = BYTE_READ_BOUND;
const LISTING_CAP = 5000;
const PATHS_CAP = 25_000;
/** Folders a recursive listing shows but does not enter, as the native listing. */
const IGNORED_DIRS = new Set([".git", "node_modules", "target", ".venv", "__pycache__", "dist", "build"]);

export interface NodeFacade extends BackendFacade {
  /** The temporary data folder. */
  readonly dataFolder: string;
  /** Paths (relative to the data folder) whose writes and removes fail with the given text. */
  readonly failWrites: Map<string, string>;
  /** Every write and remove, in call order, as "write <path>" / "bytes <path>" / "remove <path>". */
  readonly log: string[];
  /** Entries in one listing answer, as the native listing's cap (5000); tests may lower it. */
  listingCap: number;
  /** Paths in one page of `listPaths`, as the native cap (25,000); tests may lower it. */
  pathsCap: number;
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

/**
 * The compare-and-swap writes of every facade of this process, one file at a time: facades made
 * over the same folder stand for separate programs sharing a data folder.
 */
const swaps = new Map<string, Promise<unknown>>();

function swapping<T>(target: string, job: (target: string) => Promise<T>): Promise<T> {
  const run = (swaps.get(target) ?? Promise.resolve()).then(() => job(target));
  swaps.set(
    target,
    run.catch(() => undefined),
  );
  return run;
}

async function versionAt(target: string): Promise<string> {
  try {
    return await recordVersion(await readFile(target));
  } catch (err) {
    if (isMissing(err)) return NO_VERSION;
    throw err;
  }
}

/** `dataFolderPath` names another facade's folder: a second program sharing that data folder. */
export function createNodeFacade(dataFolderPath?: string): NodeFacade {
  const dataFolder = dataFolderPath ?? mkdtempSync(join(tmpdir(), "pelmora-data-"));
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

  /**
   * Appends the entries of `dir` in pre-order, each level sorted by name, the folder's own entries
   * from the first whose name sorts after `after`, at most the listing cap in `out`. False when
   * the cap left an entry out.
   */
  async function listDir(
    base: string,
    dir: string,
    recursive: boolean,
    out: FileEntry[],
    after = "",
  ): Promise<boolean> {
    const entries = (await readdir(dir, { withFileTypes: true })).filter((e) => after === "" || e.name > after);
    entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    for (const entry of entries) {
      if (out.length >= facade.listingCap) return false;
      const full = join(dir, entry.name);
      const isDir = entry.isDirectory();
      // An entry gone between the listing and its stat (a temporary name renamed into place) is
      // left out, as the program's own listing does.
      const info = isDir
        ? null
        : await stat(full).catch((err: unknown) => (isMissing(err) ? undefined : Promise.reject(err)));
      if (info === undefined) continue;
      const size = info?.size ?? 0;
      out.push({ name: entry.name, path: relative(base, full).split(sep).join("/"), isDir, size });
      if (isDir && recursive && !IGNORED_DIRS.has(entry.name) && !(await listDir(base, full, true, out))) return false;
    }
    return true;
  }

  /**
   * Appends the paths of the files below `dir` in the listing's order from the first after the
   * path whose names below `dir` are `after`, at most the paths cap in `out`. False when the cap
   * left a path out.
   */
  async function listPathsIn(base: string, dir: string, after: readonly string[], out: string[]): Promise<boolean> {
    const entries = (await readdir(dir, { withFileTypes: true })).filter(
      (e) => after.length === 0 || e.name >= after[0],
    );
    entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
    for (const entry of entries) {
      const resumed = after.length > 0 && entry.name === after[0];
      if (entry.isDirectory()) {
        if (IGNORED_DIRS.has(entry.name) || (resumed && after.length === 1)) continue;
        if (!(await listPathsIn(base, join(dir, entry.name), resumed ? after.slice(1) : [], out))) return false;
      } else if (!resumed) {
        if (out.length >= facade.pathsCap) return false;
        out.push(relative(base, join(dir, entry.name)).split(sep).join("/"));
      }
    }
    return true;
  }

  async function listTarget(root: Root, path: string, recursive: boolean, after: string) {
    const base = resolveIn(root, "");
    const target = resolveIn(root, path);
    try {
      await stat(target);
    } catch {
      return { entries: [], complete: true };
    }
    const entries: FileEntry[] = [];
    const complete = await listDir(base, target, recursive, entries, after);
    return { entries, complete };
  }

  /** The hits in the files below `path` (or in that file), as the native search finds them. */
  async function searchBelow(root: Root, path: string, query: string, limit: number): Promise<SearchResult> {
    const base = resolveIn(root, "");
    const target = resolveIn(root, path);
    const hits: SearchHit[] = [];
    if (query.trim() === "") return { hits, complete: true };
    let files: FileEntry[] = [];
    let complete = true;
    try {
      const info = await stat(target);
      if (info.isDirectory()) complete = await listDir(base, target, true, files);
      else files = [{ name: "", path: relative(base, target).split(sep).join("/"), isDir: false, size: info.size }];
    } catch {
      return { hits, complete };
    }
    const needle = query.toLowerCase();
    for (const file of files) {
      if (file.isDir) continue;
      const lines = (await readFile(join(base, file.path), "utf8")).split(/\r?\n/);
      for (let i = 0; i < lines.length; i++) {
        if (!lines[i].toLowerCase().includes(needle)) continue;
        hits.push({ path: file.path, line: i + 1, text: lines[i].trim() });
        if (hits.length >= limit) return { hits, complete };
      }
    }
    return { hits, complete };
  }

  async function checkWrite(root: Root, path: string): Promise<void> {
    if (root === null || root === "") {
      const failure = failWrites.get(path);
      if (failure !== undefined) throw failure;
    }
  }

  let nextTemp = 0;
  const facade: NodeFacade = {
    desktop: true,
    dataFolder,
    failWrites,
    log,
    listingCap: LISTING_CAP,
    pathsCap: PATHS_CAP,
    dispose: () => rmSync(dataFolder, { recursive: true, force: true }),

    dataDir: async () => dataFolder,
    openDataDir: unsupported("openDataDir"),
    openConfig: unsupported("openConfig"),
    openMemory: unsupported("openMemory"),

    list: (root, path, recursive = false) => guard(async () => (await listTarget(root, path, recursive, "")).entries),
    listPage: (root, path, recursive, after) => guard(() => listTarget(root, path, recursive, after)),
    listPaths: (root, path, after) =>
      guard(async () => {
        const base = resolveIn(root, "");
        const target = resolveIn(root, path);
        const below = path === "" ? "" : `${path}/`;
        if (after !== "" && !after.startsWith(below)) throw `«${after}» non è in «${path}»`;
        const paths: string[] = [];
        try {
          await stat(target);
        } catch {
          return { paths, complete: true };
        }
        const resume = after === "" ? [] : after.slice(below.length).split("/");
        return { paths, complete: await listPathsIn(base, target, resume, paths) };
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

    // A new file renamed into place, as the program writes: its identity is the new file's.
    writeBytes: (path, bytes) =>
      guard(async () => {
        const target = resolveIn(null, path);
        log.push(`bytes ${path}`);
        await checkWrite(null, path);
        await mkdir(dirname(target), { recursive: true });
        const temp = `${target}.node-tmp-${process.pid}-${nextTemp++}`;
        await writeFile(temp, bytes);
        await rename(temp, target);
        return fileIdentity(await stat(target, { bigint: true }));
      }),

    writeIf: (root, path, content, expected) =>
      guard(() =>
        swapping(resolveIn(root, path), async (target) => {
          log.push(`write ${path}`);
          await checkWrite(root, path);
          if ((await versionAt(target)) !== expected) return false;
          await mkdir(dirname(target), { recursive: true });
          await writeFile(target, content);
          return true;
        }),
      ),

    writeBytesIf: (path, bytes, expected) =>
      guard(() =>
        swapping(resolveIn(null, path), async (target) => {
          log.push(`bytes ${path}`);
          await checkWrite(null, path);
          if ((await versionAt(target)) !== expected) return false;
          await mkdir(dirname(target), { recursive: true });
          await writeFile(target, bytes);
          return true;
        }),
      ),

    readStamped: async (root, path, stampOf) => {
      const identity = await stat(resolveIn(root, stampOf), { bigint: true }).then(fileIdentity, (err: unknown) => {
        if (isMissing(err)) return "none";
        throw err;
      });
      return { identity, bytes: await facade.readBytes(root, path) };
    },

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

    search: (root, query, limit) => guard(async () => (await searchBelow(root, "", query, limit)).hits),
    searchIn: (root, path, query, limit) => guard(() => searchBelow(root, path, query, limit)),

    findAgentsMd: unsupported("findAgentsMd"),
    installSkill: unsupported("installSkill"),
    pickFolder: unsupported("pickFolder"),
    openUrl: unsupported("openUrl"),
    keepDraft: async () => undefined,
    pageRecovery: async () => ({ lost: null, chat: "", text: "" }),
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
