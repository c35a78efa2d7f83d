// The facade when the page is opened in an ordinary browser (development and screen tests):
// the data folder lives in local storage, one demo work folder lives in memory, and what only
// the desktop program can do is refused.

import { recordVersion } from "./recordVersion";
import { base64ToBytes, bytesToBase64 } from "./base64";
import type { AgentsFile, BackendFacade, FileEntry, PathsPage, Root, SearchHit } from "./types";

export const DESKTOP_ONLY = "Disponibile solo nell'app desktop";
export const OUTSIDE_ROOT = "Percorso fuori dalla cartella consentita: ";
export const NOT_FOUND = "File non trovato: ";

/**
 * Local-storage key prefix of a data-folder file. It keeps the product's earlier name: a
 * browser that ran the preview before holds its data under these keys, and a new prefix would
 * lose it.
 */
export const DATA_KEY_PREFIX = "brenvik-data:";
export const DEMO_ROOT = "C:\\Demo\\progetto";
const BASE64_PREFIX = "base64:";

const DEMO_FILES: Record<string, string> = {
  "README.md": "# Progetto demo\nCartella di prova per l'anteprima nel browser.\n",
  "AGENTS.md": "Rispondi sempre in italiano e in modo conciso.\n",
  "src/index.js": "console.log('ciao');\n",
};

const DEMO_SKILL = [
  "---",
  "name: esempio-skill",
  "description: Skill di esempio per l'anteprima nel browser.",
  "---",
  "",
  "Quando viene usata, rispondi con un elenco puntato.",
  "",
].join("\n");

/** The part of the Web Storage interface the preview uses. */
export interface KeyValueStorage {
  readonly length: number;
  key(index: number): string | null;
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

/** The browser facilities the preview stands on; tests pass fakes. */
export interface PreviewHost {
  openTab(url: string): void;
  inBackground(): boolean;
  notify(title: string, body: string): Promise<void>;
  fetch(input: string | URL | Request, init?: RequestInit): Promise<Response>;
}

/** A Map-backed stand-in for local storage (tests, and pages without local storage). */
export function createMemoryStorage(): KeyValueStorage {
  const items = new Map<string, string>();
  return {
    get length() {
      return items.size;
    },
    key: (index) => [...items.keys()][index] ?? null,
    getItem: (key) => items.get(key) ?? null,
    setItem: (key, value) => void items.set(key, String(value)),
    removeItem: (key) => void items.delete(key),
  };
}

/** The browser globals the preview's host uses; tests pass a fake. */
export interface BrowserGlobals {
  open(url: string, target: string, features: string): unknown;
  document: { readonly hidden: boolean; hasFocus(): boolean };
  Notification?: {
    readonly permission: NotificationPermission;
    requestPermission(): Promise<NotificationPermission>;
    new (title: string, options?: NotificationOptions): unknown;
  };
  fetch(input: string | URL | Request, init?: RequestInit): Promise<Response>;
}

export function browserHost(globals: BrowserGlobals = globalThis as unknown as BrowserGlobals): PreviewHost {
  return {
    openTab: (url) => void globals.open(url, "_blank", "noopener"),
    inBackground: () => globals.document.hidden || !globals.document.hasFocus(),
    notify: async (title, body) => {
      const notification = globals.Notification;
      if (!notification) return;
      if (notification.permission === "default") await notification.requestPermission();
      if (notification.permission === "granted") new notification(title, { body, icon: "/icon.png" });
    },
    fetch: (input, init) => globals.fetch(input, init),
  };
}

/**
 * The path inside the root: backslashes become "/", leading "./" and "/" and trailing "/"
 * are dropped. Absolute paths and ".." segments are refused: the out-of-folder text with the
 * path as passed is thrown.
 */
export function checkPreviewPath(path: string): string {
  const slashed = path.replace(/\\/g, "/");
  if (/^[a-z]:/i.test(slashed) || slashed.startsWith("/")) throw OUTSIDE_ROOT + path;
  const normal = slashed.replace(/^(?:\.\/|\/)+/, "").replace(/\/+$/, "");
  if (normal.split("/").includes("..")) throw OUTSIDE_ROOT + path;
  return normal;
}

/** One folder of the simulated store: its files by relative path. */
interface Folder {
  get(path: string): string | null;
  set(path: string, text: string): void;
  delete(path: string): void;
  paths(): string[];
}

function dataFolder(storage: KeyValueStorage): Folder {
  return {
    get: (path) => storage.getItem(DATA_KEY_PREFIX + path),
    set: (path, text) => storage.setItem(DATA_KEY_PREFIX + path, text),
    delete: (path) => storage.removeItem(DATA_KEY_PREFIX + path),
    paths: () => {
      const found: string[] = [];
      for (let i = 0; i < storage.length; i++) {
        const key = storage.key(i);
        if (key?.startsWith(DATA_KEY_PREFIX)) found.push(key.slice(DATA_KEY_PREFIX.length));
      }
      return found;
    },
  };
}

function workFolder(files: Map<string, string>, root: string): Folder {
  const prefix = `${root}::`;
  return {
    get: (path) => files.get(prefix + path) ?? null,
    set: (path, text) => void files.set(prefix + path, text),
    delete: (path) => void files.delete(prefix + path),
    paths: () => [...files.keys()].filter((key) => key.startsWith(prefix)).map((key) => key.slice(prefix.length)),
  };
}

function listFolder(folder: Folder, path: string, recursive: boolean): FileEntry[] {
  const prefix = path === "" ? "" : `${path}/`;
  const entries = new Map<string, FileEntry>();
  for (const file of folder.paths()) {
    if (!file.startsWith(prefix)) continue;
    const parts = file.slice(prefix.length).split("/");
    const levels = recursive ? parts.length : 1;
    for (let k = 1; k <= levels; k++) {
      const entryPath = prefix + parts.slice(0, k).join("/");
      if (entries.has(entryPath)) continue;
      const isDir = k < parts.length;
      const size = isDir ? 0 : (folder.get(file) ?? "").length;
      entries.set(entryPath, { name: parts[k - 1], path: entryPath, isDir, size });
    }
  }
  return [...entries.values()].sort((a, b) => a.path.localeCompare(b.path));
}

/** The entries of the folder's own level whose names sort after `after`, with their contents. */
function listFrom(folder: Folder, path: string, recursive: boolean, after: string): FileEntry[] {
  const depth = path === "" ? 0 : path.split("/").length;
  return listFolder(folder, path, recursive).filter((e) => after === "" || e.path.split("/")[depth] > after);
}

/** The paths of the files below `path` that come after the path `after` ("" for all), as one page. */
function filesAfter(folder: Folder, path: string, after: string): PathsPage {
  const files = listFolder(folder, path, true)
    .filter((entry) => !entry.isDir)
    .map((entry) => entry.path);
  return { paths: files.slice(files.indexOf(after) + 1), complete: true };
}

function searchFolder(folder: Folder, query: string, limit: number, below = ""): SearchHit[] {
  const needle = query.toLowerCase();
  const hits: SearchHit[] = [];
  const inside = (path: string) => below === "" || path === below || path.startsWith(`${below}/`);
  for (const path of folder.paths().filter(inside).sort()) {
    const lines = (folder.get(path) ?? "").split(/\r?\n/);
    for (let i = 0; i < lines.length && hits.length < limit; i++) {
      if (lines[i].toLowerCase().includes(needle)) hits.push({ path, line: i + 1, text: lines[i].trim() });
    }
    if (hits.length >= limit) break;
  }
  return hits;
}

type FileMethods =
  | "list"
  | "listPage"
  | "listPaths"
  | "read"
  | "write"
  | "writeBytes"
  | "writeIf"
  | "writeBytesIf"
  | "readBytes"
  | "readStamped"
  | "remove"
  | "search"
  | "searchIn"
  | "findAgentsMd"
  | "installSkill";

// The file methods over the demo work folder and the data folder in local storage.
function previewFiles(workFiles: Map<string, string>, data: Folder): Pick<BackendFacade, FileMethods> {
  const folderOf = (root: Root): Folder => (root ? workFolder(workFiles, root) : data);
  return {
    list: async (root, path, recursive = false) => listFolder(folderOf(root), checkPreviewPath(path), recursive),
    // The browser preview holds a few files: its listings and searches are never cut short.
    listPage: async (root, path, recursive, after) => ({
      entries: listFrom(folderOf(root), checkPreviewPath(path), recursive, after),
      complete: true,
    }),
    listPaths: async (root, path, after) => filesAfter(folderOf(root), checkPreviewPath(path), after),
    read: async (root, path) => folderOf(root).get(checkPreviewPath(path)),
    write: async (root, path, content) => folderOf(root).set(checkPreviewPath(path), content),
    writeBytes: async (path, bytes) => {
      const normal = checkPreviewPath(path);
      const text = normal.startsWith("images/") ? BASE64_PREFIX + bytesToBase64(bytes) : `[${bytes.length} byte]`;
      data.set(normal, text);
    },
    writeIf: async (root, path, content, expected) => {
      const folder = folderOf(root);
      const normal = checkPreviewPath(path);
      const current = folder.get(normal);
      // Compared again after the digest's wait, so no other write can fall in between.
      if ((await recordVersion(current)) !== expected || folder.get(normal) !== current) return false;
      folder.set(normal, content);
      return true;
    },
    writeBytesIf: async (path, bytes, expected) => {
      const normal = checkPreviewPath(path);
      const current = data.get(normal);
      if ((await recordVersion(current)) !== expected || data.get(normal) !== current) return false;
      data.set(normal, normal.startsWith("images/") ? BASE64_PREFIX + bytesToBase64(bytes) : `[${bytes.length} byte]`);
      return true;
    },
    readStamped: () => Promise.reject(new Error("Disponibile solo nell'app desktop")),
    readBytes: async (root, path) => {
      const stored = folderOf(root).get(checkPreviewPath(path));
      if (stored === null || !stored.startsWith(BASE64_PREFIX)) throw NOT_FOUND + path;
      return base64ToBytes(stored.slice(BASE64_PREFIX.length));
    },
    remove: async (root, path) => {
      const folder = folderOf(root);
      const normal = checkPreviewPath(path);
      for (const file of folder.paths()) {
        if (file === normal || file.startsWith(`${normal}/`)) folder.delete(file);
      }
    },
    search: async (root, query, limit) => searchFolder(folderOf(root), query, limit),
    searchIn: async (root, path, query, limit) => ({
      hits: searchFolder(folderOf(root), query, limit, checkPreviewPath(path)),
      complete: true,
    }),
    findAgentsMd: async (root): Promise<AgentsFile[]> => {
      const content = root ? workFolder(workFiles, root).get("AGENTS.md") : null;
      return content === null ? [] : [{ path: `${root}\\AGENTS.md`, content }];
    },
    installSkill: async () => {
      data.set("skills/esempio-skill/SKILL.md", DEMO_SKILL);
      return "esempio-skill";
    },
  };
}

export function createPreviewBackend(storage: KeyValueStorage, host: PreviewHost = browserHost()): BackendFacade {
  const workFiles = new Map<string, string>(
    Object.entries(DEMO_FILES).map(([path, text]) => [`${DEMO_ROOT}::${path}`, text]),
  );
  const refuse = (): Promise<never> => Promise.reject(DESKTOP_ONLY);
  const nothing = async (): Promise<void> => undefined;
  const noSubscription = async () => () => undefined;

  return {
    desktop: false,

    dataDir: async () => "(browser) localStorage",
    openDataDir: refuse,
    openConfig: refuse,
    openMemory: refuse,

    ...previewFiles(workFiles, dataFolder(storage)),

    pickFolder: async () => DEMO_ROOT,
    openUrl: async (url) => host.openTab(url),
    inBackground: async () => host.inBackground(),
    notify: (title, body) => host.notify(title, body),
    keepDraft: nothing,
    pageRecovery: async () => ({ lost: null, chat: "", text: "" }),
    fetch: (input, init) => host.fetch(input, init),

    keepAwake: nothing,
    setCloseToTray: nothing,
    appVersion: async () => "",
    updateUrlOverride: async () => null,
    runUpdate: refuse,

    mcpStart: refuse,
    mcpSend: refuse,
    mcpStop: nothing,
    onMcpEvent: noSubscription,

    runCommand: refuse,
    killCommand: nothing,

    snapshotCreate: refuse,
    snapshotRestore: refuse,
    snapshotDelete: nothing,

    inspectPage: refuse,
    liveStart: refuse,
    liveStop: nothing,
    liveList: async () => [],

    onCommandEvent: noSubscription,
  };
}
