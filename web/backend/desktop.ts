// The facade inside the desktop program: each method is one program command, one event
// subscription or one shell facility. Only argument shaping happens here; a rejection is
// the command's own error text, unchanged.

import type { CommandArgs, CommandName, RawCommandName, RawHeaders, ShellArgs, ShellOperation } from "./bridgeSurface";
import * as shell from "./shell";
import { writeInPieces } from "./pieceWrite";
import { readInRanges } from "./rangedRead";
import type { BackendFacade, CommandEvent, McpEvent, Unsubscribe } from "./types";

/** What the desktop variant needs of the shell; tests pass a fake. */
export interface ShellTransport {
  invoke<T = unknown>(command: CommandName, args: Record<string, unknown>): Promise<T>;
  invokeRaw<T = unknown>(command: RawCommandName, bytes: Uint8Array, headers: Record<string, string>): Promise<T>;
  shellCall<T = unknown>(op: ShellOperation, args: Record<string, unknown>): Promise<T>;
  listen(event: string, handler: (payload: unknown) => void): Unsubscribe;
  listenRuns(event: string, handler: (run: unknown) => void): Unsubscribe;
  httpFetch(input: string | URL | Request, init?: RequestInit): Promise<Response>;
  version(): string;
}

/** The transport over the shell's own scheme and internals object. */
export function shellTransport(): ShellTransport {
  return {
    invoke: shell.invoke,
    invokeRaw: shell.invokeRaw,
    shellCall: shell.shellCall,
    listen: shell.listen,
    listenRuns: shell.listenRuns,
    httpFetch: shell.httpFetch,
    version: () => shell.shellInternals()?.version ?? "",
  };
}

export const COMMAND_EVENT_TYPES = { "cmd-output": "output", "cmd-exit": "exit" } as const;
export const MCP_EVENT_TYPES = { "mcp-line": "line", "mcp-stderr": "stderr", "mcp-exit": "exit" } as const;

interface WindowState {
  focused: boolean;
  minimized: boolean;
  visible: boolean;
}

type Permission = "granted" | "denied" | "default";

/**
 * Subscribes to every event of `types` and hands the handler {type, ...payload}; the events of
 * `runEvents` are heard a run of lines at a time. All names are subscribed before the promise
 * settles; if one fails, the others are ended again.
 */
async function subscribe<E>(
  transport: ShellTransport,
  types: Record<string, string>,
  handler: (event: E) => void,
  runEvents: readonly string[] = [],
): Promise<Unsubscribe> {
  const ends: Unsubscribe[] = [];
  const endAll = () => {
    for (const end of ends.splice(0)) end();
  };
  try {
    for (const [name, type] of Object.entries(types)) {
      const listen = runEvents.includes(name) ? transport.listenRuns : transport.listen;
      ends.push(
        listen(name, (payload) => {
          const fields = typeof payload === "object" && payload !== null ? payload : {};
          handler({ type, ...fields } as E);
        }),
      );
    }
  } catch (err) {
    endAll();
    throw err;
  }
  return endAll;
}

export function createDesktopBackend(transport: ShellTransport): BackendFacade {
  // Typed by the bridge's declaration: a name or argument key it does not declare does not compile.
  const invoke = <C extends CommandName, T = unknown>(command: C, args: CommandArgs<C>) =>
    transport.invoke<T>(command, args);
  const invokeRaw = <C extends RawCommandName, T = unknown>(command: C, bytes: Uint8Array, headers: RawHeaders<C>) =>
    transport.invokeRaw<T>(command, bytes, headers as Record<string, string>);
  const shellCall = <O extends ShellOperation, T = unknown>(op: O, args: ShellArgs<O>) =>
    transport.shellCall<T>(op, args);
  // A large file goes in pieces (see pieceWrite.ts); only the last piece's answer tells.
  const writeBytesInPieces = <T = unknown>(bytes: Uint8Array, headers: RawHeaders<"data_write_bytes">) =>
    writeInPieces(
      (piece, pieceHeaders) => invokeRaw<"data_write_bytes", T>("data_write_bytes", piece, pieceHeaders),
      bytes,
      headers as Record<string, string>,
    );
  const run = async <C extends CommandName>(command: C, args: CommandArgs<C> = {}): Promise<void> => {
    await invoke(command, args);
  };

  return {
    desktop: true,

    dataDir: () => invoke("data_dir", {}),
    openDataDir: (path) => run("open_data_dir", { path: path ?? null }),
    openConfig: () => run("open_config"),
    openMemory: (root, reveal) => run("memory_open", { root, reveal }),

    list: (root, path, recursive = false) => invoke("fs_list", { root, path, recursive }),
    listPage: (root, path, recursive, after) => invoke("fs_list", { root, path, recursive, after }),
    listPaths: (root, path, after) => invoke("fs_list", { root, path, recursive: true, pathsAfter: after }),
    read: (root, path) => invoke("fs_read", { root, path }),
    write: (root, path, content) => run("fs_write", { root, path, content }),
    writeBytes: async (path, bytes) => {
      const identity: unknown = await writeBytesInPieces(bytes, { path: encodeURIComponent(path) });
      return typeof identity === "string" ? identity : undefined;
    },
    writeIf: (root, path, content, expected) => invoke("fs_write", { root, path, content, expected }),
    writeBytesIf: (path, bytes, expected) =>
      writeBytesInPieces<boolean>(bytes, { path: encodeURIComponent(path), expected }),
    readBytes: (root, path) => invoke("fs_read_bytes", { root, path }),
    readStamped: async (root, path, stampOf) => {
      // A file's own identity comes with each range of it: a large one is read in ranges.
      if (stampOf === path)
        return readInRanges(
          (offset, length) => invoke("fs_read_bytes", { root, path, offset, length }),
          `«${path}» è cambiato più volte mentre veniva letto`,
        );
      const reply: Uint8Array = await invoke("fs_read_bytes", { root, path, stampOf });
      // The identity, a line feed, then the file's bytes.
      const end = reply.indexOf(10);
      if (end < 0) throw new Error("Risposta non valida");
      return { identity: new TextDecoder().decode(reply.subarray(0, end)), bytes: reply.subarray(end + 1) };
    },
    remove: (root, path) => run("fs_delete", { root, path }),
    search: (root, query, limit) => invoke("fs_search", { root, query, limit }),
    searchIn: (root, path, query, limit) => invoke("fs_search", { root, query, limit, path }),
    findAgentsMd: (root) => invoke("find_agents_md", { root }),
    installSkill: (src) => invoke("skill_install", { src }),

    pickFolder: async (title) => {
      const chosen: unknown = await shellCall("pick_folder", { title });
      return typeof chosen === "string" && chosen !== "" ? chosen : null;
    },
    openUrl: async (url) => {
      await shellCall("open_url", { url });
    },
    inBackground: async () => {
      const state: WindowState = await shellCall("window_state", {});
      return !state.focused || state.minimized || !state.visible;
    },
    notify: async (title, body) => {
      let permission: Permission = await shellCall("notification_permission", {});
      if (permission !== "granted") {
        permission = await shellCall("request_notification_permission", {});
      }
      if (permission === "granted") await shellCall("notify", { title, body });
    },
    keepDraft: async (chat, text) => {
      await shellCall("keep_draft", { chat, text });
    },
    pageRecovery: () => shellCall("page_recovery", {}),
    fetch: (input, init) => transport.httpFetch(input, init),
    keepsBodyStarts: true,

    keepAwake: (on) => run("keep_awake", { on }),
    setCloseToTray: (on) => run("set_close_to_tray", { on }),
    appVersion: async () => transport.version(),
    updateUrlOverride: () => invoke("update_manifest_override", {}),
    runUpdate: async (bytes, { version, sha256, signature }) => {
      await invokeRaw("update_run", bytes, { version, sha256, signature });
    },

    mcpStart: (id, launch) =>
      run("mcp_start", {
        id,
        command: launch.command,
        args: launch.args ?? [],
        env: launch.env ?? {},
        cwd: launch.cwd ?? null,
      }),
    mcpSend: (id, message) => run("mcp_send", { id, message }),
    mcpStop: (id) => run("mcp_stop", { id }),
    onMcpEvent: (handler) => subscribe<McpEvent>(transport, MCP_EVENT_TYPES, handler),

    runCommand: (id, root, command) => run("cmd_run", { id, root, command }),
    killCommand: (id) => run("cmd_kill", { id }),

    snapshotCreate: (root, chat, id) => invoke("snapshot_create", { root, chat, id }),
    snapshotRestore: (root, chat, id, dryRun, expected) =>
      invoke("snapshot_restore", {
        root,
        chat,
        id,
        dryRun,
        expected: expected ? JSON.stringify({ restored: expected.restored, deleted: expected.deleted }) : null,
      }),
    snapshotDelete: (chat, id) => run("snapshot_delete", { chat, id }),

    inspectPage: (url, waitMs, screenshot) => invoke("page_inspect", { url, waitMs, screenshot }),
    liveStart: (root) => invoke("live_start", { root }),
    liveStop: (root) => run("live_stop", { root }),
    liveList: () => invoke("live_list", {}),

    // Output comes as runs of lines: one event for the many lines of a batch.
    onCommandEvent: (handler) => subscribe<CommandEvent>(transport, COMMAND_EVENT_TYPES, handler, ["cmd-output"]),
  };
}
