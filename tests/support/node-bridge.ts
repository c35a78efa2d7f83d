// The shell's transport in Node: each declared command or shell operation, with its arguments
// read as the native reader reads them, handed to a test facade (the Node facade) and answered
// as the shell answers (null for a command that only acts). Wrapped by createDesktopBackend it
// is the desktop facade over the Node facade; the contract test runs the same calls here and
// against the real shell.
import type { ShellTransport } from "../../web/backend/desktop";
import type { BackendFacade, RestoreSummary, Root } from "../../web/backend/types";
import { commandNotFound, declaredCommand, declaredOperation, refuseArgs } from "./bridgeArgs";

type Args = Record<string, unknown>;

const text = (args: Args, key: string) => args[key] as string;
const root = (args: Args): Root => (args.root ?? null) as Root;
const acted = async (done: Promise<unknown>) => {
  await done;
  return null;
};

/** The facade call behind each JSON command; a command the facade has no method for is missing. */
function commandRoutes(f: BackendFacade): Record<string, (args: Args) => Promise<unknown>> {
  return {
    fs_list: (a) =>
      a.pathsAfter !== undefined && a.pathsAfter !== null
        ? f.listPaths(root(a), text(a, "path"), text(a, "pathsAfter"))
        : a.after === undefined || a.after === null
          ? f.list(root(a), text(a, "path"), a.recursive as boolean)
          : f.listPage(root(a), text(a, "path"), a.recursive as boolean, text(a, "after")),
    fs_read: (a) => f.read(root(a), text(a, "path")),
    fs_read_bytes: async (a) => {
      if (a.stampOf === undefined || a.stampOf === null) return f.readBytes(root(a), text(a, "path"));
      // As the shell answers: the identity, a line feed, the bytes.
      const { identity, bytes } = await f.readStamped(root(a), text(a, "path"), text(a, "stampOf"));
      const head = new TextEncoder().encode(`${identity}\n`);
      const reply = new Uint8Array(head.length + bytes.length);
      reply.set(head);
      reply.set(bytes, head.length);
      return reply;
    },
    fs_search: (a) =>
      a.path === undefined || a.path === null
        ? f.search(root(a), text(a, "query"), a.limit as number)
        : f.searchIn(root(a), text(a, "path"), text(a, "query"), a.limit as number),
    fs_write: (a) =>
      a.expected === undefined || a.expected === null
        ? acted(f.write(root(a), text(a, "path"), text(a, "content")))
        : f.writeIf(root(a), text(a, "path"), text(a, "content"), text(a, "expected")),
    fs_delete: (a) => acted(f.remove(root(a), text(a, "path"))),
    data_dir: () => f.dataDir(),
    memory_open: (a) => acted(f.openMemory(root(a), a.reveal as boolean)),
    open_config: () => acted(f.openConfig()),
    open_data_dir: (a) => acted(f.openDataDir((a.path ?? undefined) as string | undefined)),
    find_agents_md: (a) => f.findAgentsMd(text(a, "root")),
    skill_install: (a) => f.installSkill(text(a, "src")),
    snapshot_create: (a) => f.snapshotCreate(text(a, "root"), text(a, "chat"), text(a, "id")),
    snapshot_restore: (a) =>
      f.snapshotRestore(
        text(a, "root"),
        text(a, "chat"),
        text(a, "id"),
        a.dryRun as boolean,
        typeof a.expected === "string" ? (JSON.parse(a.expected) as RestoreSummary) : undefined,
      ),
    snapshot_delete: (a) => acted(f.snapshotDelete(text(a, "chat"), text(a, "id"))),
    cmd_run: (a) => acted(f.runCommand(text(a, "id"), text(a, "root"), text(a, "command"))),
    cmd_kill: (a) => acted(f.killCommand(text(a, "id"))),
    mcp_start: (a) =>
      acted(
        f.mcpStart(text(a, "id"), {
          command: text(a, "command"),
          args: a.args as string[],
          env: a.env as Record<string, string>,
          cwd: (a.cwd ?? null) as string | null,
        }),
      ),
    mcp_send: (a) => acted(f.mcpSend(text(a, "id"), text(a, "message"))),
    mcp_stop: (a) => acted(f.mcpStop(text(a, "id"))),
    page_inspect: (a) => f.inspectPage(text(a, "url"), a.waitMs as number, a.screenshot as boolean),
    live_start: (a) => f.liveStart(text(a, "root")),
    live_stop: (a) => acted(f.liveStop(text(a, "root"))),
    live_list: () => f.liveList(),
    keep_awake: (a) => acted(f.keepAwake(a.on as boolean)),
    set_close_to_tray: (a) => acted(f.setCloseToTray(a.on as boolean)),
    update_manifest_override: () => f.updateUrlOverride(),
  };
}

function operationRoutes(f: BackendFacade): Record<string, (args: Args) => Promise<unknown>> {
  return {
    pick_folder: async (a) => (await f.pickFolder((a.title ?? "") as string)) ?? null,
    open_url: (a) => acted(f.openUrl(text(a, "url"))),
    window_state: async () => {
      const away = await f.inBackground();
      return { focused: !away, minimized: false, visible: true };
    },
    notification_permission: async () => "granted",
    request_notification_permission: async () => "granted",
    notify: (a) => acted(f.notify(text(a, "title"), text(a, "body"))),
    keep_draft: (a) => acted(f.keepDraft((a.chat ?? null) as string | null, text(a, "text"))),
    page_recovery: () => f.pageRecovery(),
  };
}

const missing = (name: string) => Promise.reject(`${name}: non disponibile nella facciata di prova`);

/** A transport over `facade` that reads every call as the shell does before handing it on. */
export function nodeShellTransport(facade: BackendFacade): ShellTransport {
  const commands = commandRoutes(facade);
  const operations = operationRoutes(facade);
  // Replies cross as JSON text (bytes stay bytes), so nothing is shared with the caller.
  const asReply = async (reply: Promise<unknown>) => {
    const value = await reply;
    return value instanceof Uint8Array ? value : (JSON.parse(JSON.stringify(value ?? null)) as unknown);
  };
  return {
    invoke: <T>(command: string, args: Args) => {
      const declared = declaredCommand(command);
      if (!declared) return Promise.reject(commandNotFound(command));
      const refusal = declared.raw ? null : refuseArgs(command, declared, args);
      if (refusal !== null) return Promise.reject(refusal);
      const route = commands[command];
      return (route ? asReply(route(args)) : missing(command)) as Promise<T>;
    },
    invokeRaw: async <T>(command: string, bytes: Uint8Array, headers: Record<string, string>) => {
      if (!declaredCommand(command)) throw commandNotFound(command);
      if (command !== "data_write_bytes") return missing(command);
      const path = decodeURIComponent(headers.path ?? "");
      if (headers.expected === undefined) return ((await facade.writeBytes(path, bytes)) ?? null) as T;
      return (await facade.writeBytesIf(path, bytes, headers.expected)) as T;
    },
    shellCall: <T>(op: string, args: Args) => {
      const declared = declaredOperation(op);
      if (!declared) return Promise.reject(`Funzione non disponibile: ${op}`);
      const refusal = refuseArgs(op, declared, args);
      if (refusal !== null) return Promise.reject(refusal);
      return asReply(operations[op](args)) as Promise<T>;
    },
    listen: () => () => undefined,
    listenRuns: () => () => undefined,
    httpFetch: (input, init) => facade.fetch(input, init),
    version: () => "0.3.15",
  };
}
