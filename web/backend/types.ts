// The page's one view of its host. Both variants (desktop and browser preview) implement
// BackendFacade; every other module receives it from getBackend() or as a parameter.

/** A folder root: null or "" is the data folder, any other text an absolute work folder. */
export type Root = string | null;

/** One entry of a listing; `path` is relative to the root, components joined by "/". */
export interface FileEntry {
  name: string;
  path: string;
  isDir: boolean;
  size: number;
}

/** One search hit; `line` counts from 1, `text` is the trimmed line. */
export interface SearchHit {
  path: string;
  line: number;
  text: string;
}

/**
 * One page of a listing. `complete` is false when the entry cap left entries out; a listing of
 * one folder goes on with the next page after the last name answered.
 */
export interface ListingPage {
  entries: FileEntry[];
  complete: boolean;
}

/**
 * One page of the paths of a folder's files (`listPaths`); `complete` is false when the page's
 * cap left paths out, the next page going on after the last path answered.
 */
export interface PathsPage {
  paths: string[];
  complete: boolean;
}

/** The hits of a search; `complete` is false when the entry cap left files unsearched. */
export interface SearchResult {
  hits: SearchHit[];
  complete: boolean;
}

/** One AGENTS.md found from a work folder upwards; `path` is absolute. */
export interface AgentsFile {
  path: string;
  content: string;
}

export interface SnapshotSummary {
  complete: boolean;
  files: number;
  bytes: number;
}

export interface RestoreSummary {
  restored: string[];
  deleted: string[];
}

export interface LiveServerInfo {
  root: string;
  port: number;
}

export interface InspectResult {
  /** The page report as JSON text, or null when none arrived in time. */
  report: string | null;
  /** The PNG as standard Base64, or null. */
  screenshot: string | null;
  screenshotError: string | null;
}

// Output is a run of `count` lines of one stream, each followed by a line feed in `text`.
export type CommandEvent =
  | { type: "output"; id: string; stream: "stdout" | "stderr"; text: string; count: number }
  | { type: "exit"; id: string; code: number | null };

export type McpEvent =
  | { type: "line"; id: string; line: string }
  | { type: "stderr"; id: string; line: string }
  | { type: "exit"; id: string };

export interface UpdateSignature {
  version: string;
  sha256: string;
  signature: string;
}

export interface McpLaunch {
  command: string;
  args?: string[];
  env?: Record<string, string>;
  cwd?: string | null;
}

/** Ends every subscription made by one on...Event call. */
export type Unsubscribe = () => void;

/** Bytes read with the identity of a file at the time of the read. */
export interface StampedBytes {
  identity: string;
  bytes: Uint8Array;
}

export interface BackendFacade {
  /** True inside the desktop program, false in the browser preview. */
  readonly desktop: boolean;

  dataDir(): Promise<string>;
  openDataDir(path?: string | null): Promise<void>;
  openConfig(): Promise<void>;
  openMemory(root: Root, reveal: boolean): Promise<void>;

  list(root: Root, path: string, recursive?: boolean): Promise<FileEntry[]>;
  /**
   * The listing of `path` from the first entry of that folder whose name sorts after `after`
   * ("" for the start), with whether the entry cap cut it short.
   */
  listPage(root: Root, path: string, recursive: boolean, after: string): Promise<ListingPage>;
  /**
   * The paths of the files below `path` (every entry of its recursive listing but the folders,
   * in the listing's order), from the first that comes after the path `after` ("" for the
   * start): pages far larger than a listing's, holding only what an index of the files needs.
   */
  listPaths(root: Root, path: string, after: string): Promise<PathsPage>;
  /** The file's text, or null when it does not exist. */
  read(root: Root, path: string): Promise<string | null>;
  write(root: Root, path: string, content: string): Promise<void>;
  /**
   * Always writes into the data folder. The program answers the identity of the file it put in
   * place (see `readStamped`); the browser preview answers nothing.
   */
  writeBytes(path: string, bytes: Uint8Array): Promise<string | void>;
  /**
   * `write` of a record other processes may change: replaces the file only while it still holds
   * the version `expected` (`recordVersion` of the bytes read, "none" for no file), compared and
   * written under a lock every such writer takes. False when the file had changed.
   */
  writeIf(root: Root, path: string, content: string, expected: string): Promise<boolean>;
  /** `writeBytes` with the same compare. */
  writeBytesIf(path: string, bytes: Uint8Array, expected: string): Promise<boolean>;
  readBytes(root: Root, path: string): Promise<Uint8Array>;
  /**
   * `readBytes` with the identity the file `stampOf` has now ("none" when missing; that of the
   * file read when it is `path`): equal to what `writeBytes` answered while the file is still
   * the one written then. Only in the program.
   */
  readStamped(root: Root, path: string, stampOf: string): Promise<StampedBytes>;
  remove(root: Root, path: string): Promise<void>;
  search(root: Root, query: string, limit: number): Promise<SearchHit[]>;
  /** The search of the files below `path` (or of that one file), with whether the entry cap cut it short. */
  searchIn(root: Root, path: string, query: string, limit: number): Promise<SearchResult>;
  findAgentsMd(root: string): Promise<AgentsFile[]>;
  /** Copies a skill folder into the data folder; answers the installed folder's name. */
  installSkill(src: string): Promise<string>;

  /** A folder chosen by the user, or null when cancelled. */
  pickFolder(title: string): Promise<string | null>;
  openUrl(url: string): Promise<void>;
  /** True when the window is not focused, minimised or hidden. */
  inBackground(): Promise<boolean>;
  notify(title: string, body: string): Promise<void>;
  /**
   * Keeps the message being written (its chat, and its text) beside the window, so that a page
   * loaded again after its web process ended can put it back. Only in the program.
   */
  keepDraft(chat: string | null, text: string): Promise<void>;
  /** Why the page before this one ended (once), and the draft kept; nothing for a first page. */
  pageRecovery(): Promise<PageRecovery>;
  /** HTTP outside the page's cross-origin rules, with the browser fetch's arguments. */
  fetch(input: string | URL | Request, init?: RequestInit): Promise<Response>;
  /** Whether `fetch` takes a ContinuedBody as its body (the shell keeps body starts). */
  keepsBodyStarts?: boolean;

  keepAwake(on: boolean): Promise<void>;
  setCloseToTray(on: boolean): Promise<void>;
  appVersion(): Promise<string>;
  updateUrlOverride(): Promise<string | null>;
  runUpdate(bytes: Uint8Array, signature: UpdateSignature): Promise<void>;

  mcpStart(id: string, launch: McpLaunch): Promise<void>;
  mcpSend(id: string, message: string): Promise<void>;
  mcpStop(id: string): Promise<void>;
  onMcpEvent(handler: (event: McpEvent) => void): Promise<Unsubscribe>;

  runCommand(id: string, root: string, command: string): Promise<void>;
  killCommand(id: string): Promise<void>;

  snapshotCreate(root: string, chat: string, id: string): Promise<SnapshotSummary>;
  /**
   * A dry run, or the restore itself. With `expected` (the lists of the dry run the person
   * confirmed) the restore changes nothing and fails when its lists are no longer those.
   */
  snapshotRestore(
    root: string,
    chat: string,
    id: string,
    dryRun: boolean,
    expected?: RestoreSummary,
  ): Promise<RestoreSummary>;
  snapshotDelete(chat: string, id: string): Promise<void>;

  inspectPage(url: string, waitMs: number, screenshot: boolean): Promise<InspectResult>;
  /** Starts a preview server for the folder; answers its port. */
  liveStart(root: string): Promise<number>;
  liveStop(root: string): Promise<void>;
  liveList(): Promise<LiveServerInfo[]>;

  onCommandEvent(handler: (event: CommandEvent) => void): Promise<Unsubscribe>;
}

/** What a page loaded again after its web process ended learns from the shell. */
export interface PageRecovery {
  /** Why the page before this one ended; null for the window's first page. */
  lost: string | null;
  /** The chat of the draft kept ("" for a chat not stored yet), and its text. */
  chat: string;
  text: string;
}
