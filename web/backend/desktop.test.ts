import { describe, expect, it } from "vitest";
import { createDesktopBackend, type ShellTransport } from "./desktop";
import type { BackendFacade, CommandEvent, McpEvent } from "./types";

type Call =
  | { kind: "invoke"; command: string; args: Record<string, unknown> }
  | { kind: "raw"; command: string; bytes: Uint8Array; headers: Record<string, string> }
  | { kind: "shell"; command: string; args: Record<string, unknown> };

/** A transport that records every call and answers from `replies` (by command or op name). */
function fakeTransport(replies: Record<string, unknown> = {}) {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const answer = (command: string) => (command in replies ? Promise.resolve(replies[command]) : Promise.resolve(null));
  const transport: ShellTransport = {
    invoke: <T>(command: string, args: Record<string, unknown>) => {
      calls.push({ kind: "invoke", command, args });
      return answer(command) as Promise<T>;
    },
    invokeRaw: <T>(command: string, bytes: Uint8Array, headers: Record<string, string>) => {
      calls.push({ kind: "raw", command, bytes, headers });
      return answer(command) as Promise<T>;
    },
    shellCall: <T>(command: string, args: Record<string, unknown>) => {
      calls.push({ kind: "shell", command, args });
      return answer(command) as Promise<T>;
    },
    listen: (event, handler) => {
      const set = listeners.get(event) ?? new Set();
      listeners.set(event, set);
      set.add(handler);
      return () => set.delete(handler);
    },
    httpFetch: async () => new Response("from the shell"),
    version: () => "0.3.15",
  };
  const emit = (event: string, payload: unknown) => {
    for (const handler of listeners.get(event) ?? []) handler(payload);
  };
  const listening = () => [...listeners].filter(([, set]) => set.size > 0).map(([name]) => name);
  return { transport, calls, emit, listening };
}

describe("desktop facade argument shaping", () => {
  // Each row: the call made on the facade, then the one command and argument object it sends.
  const rows: [string, (b: BackendFacade) => Promise<unknown>, string, Record<string, unknown>][] = [
    ["dataDir", (b) => b.dataDir(), "data_dir", {}],
    ["openDataDir without argument sends path null", (b) => b.openDataDir(), "open_data_dir", { path: null }],
    ["openDataDir with a path", (b) => b.openDataDir("chats"), "open_data_dir", { path: "chats" }],
    ["openConfig", (b) => b.openConfig(), "open_config", {}],
    ["openMemory", (b) => b.openMemory(null, true), "memory_open", { root: null, reveal: true }],
    [
      "list defaults recursive to false",
      (b) => b.list("/w", "src"),
      "fs_list",
      { root: "/w", path: "src", recursive: false },
    ],
    ["list recursive", (b) => b.list(null, "", true), "fs_list", { root: null, path: "", recursive: true }],
    [
      "listPage names the page start",
      (b) => b.listPage(null, "chats", false, "b.json"),
      "fs_list",
      { root: null, path: "chats", recursive: false, after: "b.json" },
    ],
    ["read", (b) => b.read("", "a.md"), "fs_read", { root: "", path: "a.md" }],
    ["write", (b) => b.write(null, "a.md", "x"), "fs_write", { root: null, path: "a.md", content: "x" }],
    [
      "writeIf names the version it expects",
      (b) => b.writeIf("/w", "MEMORY.md", "x", "none"),
      "fs_write",
      { root: "/w", path: "MEMORY.md", content: "x", expected: "none" },
    ],
    ["readBytes", (b) => b.readBytes("/w", "i.png"), "fs_read_bytes", { root: "/w", path: "i.png" }],
    ["remove", (b) => b.remove("/w", "old"), "fs_delete", { root: "/w", path: "old" }],
    ["search", (b) => b.search(null, "todo", 50), "fs_search", { root: null, query: "todo", limit: 50 }],
    [
      "searchIn names the folder",
      (b) => b.searchIn("/w", "src", "todo", 5000),
      "fs_search",
      { root: "/w", query: "todo", limit: 5000, path: "src" },
    ],
    ["findAgentsMd", (b) => b.findAgentsMd("/w"), "find_agents_md", { root: "/w" }],
    ["installSkill", (b) => b.installSkill("/s/skill"), "skill_install", { src: "/s/skill" }],
    ["keepAwake", (b) => b.keepAwake(true), "keep_awake", { on: true }],
    ["setCloseToTray", (b) => b.setCloseToTray(false), "set_close_to_tray", { on: false }],
    ["updateUrlOverride", (b) => b.updateUrlOverride(), "update_manifest_override", {}],
    [
      "mcpStart with only a command fills the defaults",
      (b) => b.mcpStart("fs#1", { command: "npx" }),
      "mcp_start",
      { id: "fs#1", command: "npx", args: [], env: {}, cwd: null },
    ],
    [
      "mcpStart passes a full launch through",
      (b) => b.mcpStart("fs#2", { command: "node", args: ["s.js"], env: { K: "v" }, cwd: "/w" }),
      "mcp_start",
      { id: "fs#2", command: "node", args: ["s.js"], env: { K: "v" }, cwd: "/w" },
    ],
    ["mcpSend", (b) => b.mcpSend("fs#1", "{}"), "mcp_send", { id: "fs#1", message: "{}" }],
    ["mcpStop", (b) => b.mcpStop("fs#1"), "mcp_stop", { id: "fs#1" }],
    ["runCommand", (b) => b.runCommand("c1", "/w", "ls -la"), "cmd_run", { id: "c1", root: "/w", command: "ls -la" }],
    ["killCommand", (b) => b.killCommand("c1"), "cmd_kill", { id: "c1" }],
    [
      "snapshotCreate",
      (b) => b.snapshotCreate("/w", "chat", "s1"),
      "snapshot_create",
      { root: "/w", chat: "chat", id: "s1" },
    ],
    [
      "snapshotRestore",
      (b) => b.snapshotRestore("/w", "chat", "s1", true),
      "snapshot_restore",
      { root: "/w", chat: "chat", id: "s1", dryRun: true },
    ],
    ["snapshotDelete", (b) => b.snapshotDelete("chat", "s1"), "snapshot_delete", { chat: "chat", id: "s1" }],
    [
      "inspectPage",
      (b) => b.inspectPage("http://127.0.0.1:5500/", 1500, true),
      "page_inspect",
      { url: "http://127.0.0.1:5500/", waitMs: 1500, screenshot: true },
    ],
    ["liveStart", (b) => b.liveStart("/w"), "live_start", { root: "/w" }],
    ["liveStop", (b) => b.liveStop("/w"), "live_stop", { root: "/w" }],
    ["liveList", (b) => b.liveList(), "live_list", {}],
  ];

  it.each(rows)("%s", async (_name, call, command, args) => {
    const fake = fakeTransport();
    await call(createDesktopBackend(fake.transport));
    // Strict: a key left undefined would vanish from the JSON body instead of reading null.
    expect(fake.calls).toStrictEqual([{ kind: "invoke", command, args }]);
  });

  it("writeBytes sends the raw bytes with the path percent-encoded as a header", async () => {
    const fake = fakeTransport();
    const bytes = new Uint8Array([0, 255, 10]);
    await createDesktopBackend(fake.transport).writeBytes("images/mia foto.png", bytes);
    expect(fake.calls).toEqual([
      { kind: "raw", command: "data_write_bytes", bytes, headers: { path: "images%2Fmia%20foto.png" } },
    ]);
  });

  it("writeBytesIf adds the expected version as a header", async () => {
    const fake = fakeTransport();
    const bytes = new Uint8Array([123, 125]);
    await createDesktopBackend(fake.transport).writeBytesIf("chats/a.json", bytes, "none");
    expect(fake.calls).toEqual([
      { kind: "raw", command: "data_write_bytes", bytes, headers: { path: "chats%2Fa.json", expected: "none" } },
    ]);
  });

  it("runUpdate sends the installer bytes with version, digest and signature headers", async () => {
    const fake = fakeTransport();
    const bytes = new Uint8Array([1, 2, 3]);
    await createDesktopBackend(fake.transport).runUpdate(bytes, { version: "0.4.0", sha256: "ab", signature: "c2ln" });
    expect(fake.calls).toEqual([
      { kind: "raw", command: "update_run", bytes, headers: { version: "0.4.0", sha256: "ab", signature: "c2ln" } },
    ]);
  });

  it("answers the command's result unchanged and rejects with its error text unchanged", async () => {
    const bytes = new Uint8Array([7, 8]);
    const fake = fakeTransport({ fs_read_bytes: bytes, live_start: 5501, fs_read: null });
    const backend = createDesktopBackend(fake.transport);
    expect(await backend.readBytes(null, "x")).toBe(bytes);
    expect(await backend.liveStart("/w")).toBe(5501);
    expect(await backend.read(null, "missing")).toBeNull();

    fake.transport.invoke = () => Promise.reject("Percorso fuori dalla cartella consentita: ../x");
    await expect(backend.read(null, "../x")).rejects.toBe("Percorso fuori dalla cartella consentita: ../x");
  });

  it("takes the version from the shell and fetches through the shell's HTTP client", async () => {
    const backend = createDesktopBackend(fakeTransport().transport);
    expect(await backend.appVersion()).toBe("0.3.15");
    expect(await (await backend.fetch("https://example.test/")).text()).toBe("from the shell");
  });
});

describe("desktop facade shell facilities", () => {
  it.each([
    ["a path", "/home/u/progetto", "/home/u/progetto"],
    ["cancelled", null, null],
    ["empty text", "", null],
    ["a list", ["/a", "/b"], null],
    ["an object", { path: "/a" }, null],
  ])("pickFolder answering %s gives the path or null", async (_name, reply, expected) => {
    const fake = fakeTransport({ pick_folder: reply });
    expect(await createDesktopBackend(fake.transport).pickFolder("Scegli")).toBe(expected);
    expect(fake.calls).toEqual([{ kind: "shell", command: "pick_folder", args: { title: "Scegli" } }]);
  });

  it("openUrl hands the URL to the opener", async () => {
    const fake = fakeTransport();
    await createDesktopBackend(fake.transport).openUrl("https://example.test/");
    expect(fake.calls).toEqual([{ kind: "shell", command: "open_url", args: { url: "https://example.test/" } }]);
  });

  it.each([
    [{ focused: true, minimized: false, visible: true }, false],
    [{ focused: false, minimized: false, visible: true }, true],
    [{ focused: true, minimized: true, visible: true }, true],
    [{ focused: true, minimized: false, visible: false }, true],
    [{ focused: false, minimized: true, visible: false }, true],
  ])("inBackground for %o is %s", async (state, expected) => {
    const fake = fakeTransport({ window_state: state });
    expect(await createDesktopBackend(fake.transport).inBackground()).toBe(expected);
  });

  it.each([
    ["already granted", "granted", undefined, ["notification_permission", "notify"]],
    [
      "granted on request",
      "default",
      "granted",
      ["notification_permission", "request_notification_permission", "notify"],
    ],
    ["refused on request", "default", "denied", ["notification_permission", "request_notification_permission"]],
    ["denied before", "denied", "denied", ["notification_permission", "request_notification_permission"]],
  ])("notify when permission is %s", async (_name, before, after, ops) => {
    const fake = fakeTransport({ notification_permission: before, request_notification_permission: after });
    await createDesktopBackend(fake.transport).notify("Fatto", "Risposta pronta");
    expect(fake.calls.map((c) => c.command)).toEqual(ops);
    if (ops.includes("notify")) {
      expect(fake.calls.at(-1)).toEqual({
        kind: "shell",
        command: "notify",
        args: { title: "Fatto", body: "Risposta pronta" },
      });
    }
  });
});

describe("desktop facade events", () => {
  it("maps command events to {type, ...payload} until unsubscribed", async () => {
    const fake = fakeTransport();
    const seen: CommandEvent[] = [];
    const stop = await createDesktopBackend(fake.transport).onCommandEvent((e) => seen.push(e));
    expect(fake.listening().sort()).toEqual(["cmd-exit", "cmd-output"]);

    fake.emit("cmd-output", { id: "c1", stream: "stderr", line: "oops" });
    fake.emit("cmd-exit", { id: "c1", code: null });
    expect(seen).toEqual([
      { type: "output", id: "c1", stream: "stderr", line: "oops" },
      { type: "exit", id: "c1", code: null },
    ]);
    expect(Object.keys(seen[0])[0]).toBe("type");

    stop();
    expect(fake.listening()).toEqual([]);
    fake.emit("cmd-exit", { id: "c2", code: 0 });
    expect(seen).toHaveLength(2);
  });

  it("maps MCP events and lets several subscribers run side by side", async () => {
    const fake = fakeTransport();
    const backend = createDesktopBackend(fake.transport);
    const first: McpEvent[] = [];
    const second: McpEvent[] = [];
    const stopFirst = await backend.onMcpEvent((e) => first.push(e));
    await backend.onMcpEvent((e) => second.push(e));

    fake.emit("mcp-line", { id: "s#1", line: "{}" });
    stopFirst();
    fake.emit("mcp-stderr", { id: "s#1", line: "" });
    fake.emit("mcp-exit", { id: "s#1" });
    expect(first).toEqual([{ type: "line", id: "s#1", line: "{}" }]);
    expect(second).toEqual([
      { type: "line", id: "s#1", line: "{}" },
      { type: "stderr", id: "s#1", line: "" },
      { type: "exit", id: "s#1" },
    ]);
  });

  it("ends the subscriptions already made when a later one fails", async () => {
    const fake = fakeTransport();
    const listen = fake.transport.listen;
    fake.transport.listen = (event, handler) => {
      if (event === "mcp-exit") throw new Error("no shell");
      return listen(event, handler);
    };
    await expect(createDesktopBackend(fake.transport).onMcpEvent(() => undefined)).rejects.toThrow("no shell");
    expect(fake.listening()).toEqual([]);
  });
});
