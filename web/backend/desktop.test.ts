import { describe, expect, it } from "vitest";
import { createDesktopBackend, type ShellTransport } from "./desktop";
import type { BackendFacade, CommandEvent, McpEvent } from "./types";
import {
  COMMANDS,
  SHELL_OPERATIONS,
  declaredCommand,
  declaredOperation,
  refuseArgs,
} from "../../tests/support/bridgeArgs";

type Call =
  | { kind: "invoke"; command: string; args: Record<string, unknown> }
  | { kind: "raw"; command: string; bytes: Uint8Array; headers: Record<string, string> }
  | { kind: "shell"; command: string; args: Record<string, unknown> };

/** A transport that records every call and answers from `replies` (by command or op name). */
function fakeTransport(replies: Record<string, unknown> = {}) {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const runEvents = new Set<string>(); // events heard a run of lines at a time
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
    listenRuns: (event, handler) => {
      runEvents.add(event);
      return transport.listen(event, handler);
    },
    httpFetch: async () => new Response("from the shell"),
    version: () => "0.3.15",
  };
  const emit = (event: string, payload: unknown) => {
    for (const handler of listeners.get(event) ?? []) handler(payload);
  };
  const listening = () => [...listeners].filter(([, set]) => set.size > 0).map(([name]) => name);
  return { transport, calls, emit, listening, runEvents };
}

// Every facade method with arguments of each form the page uses; what each sends is judged
// against the bridge's declaration, not restated here.
const everyMethod: [string, (b: BackendFacade) => Promise<unknown>][] = [
  ["dataDir", (b) => b.dataDir()],
  ["openDataDir", (b) => b.openDataDir()],
  ["openDataDir with a path", (b) => b.openDataDir("chats")],
  ["openConfig", (b) => b.openConfig()],
  ["openMemory", (b) => b.openMemory(null, true)],
  ["list", (b) => b.list("/w", "src")],
  ["listPage", (b) => b.listPage(null, "chats", false, "b.json")],
  ["listPaths", (b) => b.listPaths("/w", "", "src/a.ts")],
  ["read", (b) => b.read("", "a.md")],
  ["write", (b) => b.write(null, "a.md", "x")],
  ["writeIf", (b) => b.writeIf("/w", "MEMORY.md", "x", "none")],
  ["writeBytes", (b) => b.writeBytes("images/a.png", new Uint8Array([1]))],
  ["writeBytesIf", (b) => b.writeBytesIf("chats/a.json", new Uint8Array([1]), "none")],
  ["readBytes", (b) => b.readBytes("/w", "i.png")],
  ["remove", (b) => b.remove("/w", "old")],
  ["search", (b) => b.search(null, "todo", 50)],
  ["searchIn", (b) => b.searchIn("/w", "src", "todo", 5000)],
  ["findAgentsMd", (b) => b.findAgentsMd("/w")],
  ["installSkill", (b) => b.installSkill("/s/skill")],
  ["pickFolder", (b) => b.pickFolder("Scegli")],
  ["openUrl", (b) => b.openUrl("https://example.test/")],
  ["inBackground", (b) => b.inBackground()],
  ["notify", (b) => b.notify("Fatto", "Risposta pronta")],
  ["keepDraft", (b) => b.keepDraft("c1", "bozza")],
  ["keepDraft of a chat not stored", (b) => b.keepDraft(null, "")],
  ["pageRecovery", (b) => b.pageRecovery()],
  ["keepAwake", (b) => b.keepAwake(true)],
  ["setCloseToTray", (b) => b.setCloseToTray(false)],
  ["updateUrlOverride", (b) => b.updateUrlOverride()],
  ["runUpdate", (b) => b.runUpdate(new Uint8Array([1]), { version: "0.4.0", sha256: "ab", signature: "c2ln" })],
  ["mcpStart with only a command", (b) => b.mcpStart("fs#1", { command: "npx" })],
  ["mcpStart", (b) => b.mcpStart("fs#2", { command: "node", args: ["s.js"], env: { K: "v" }, cwd: "/w" })],
  ["mcpSend", (b) => b.mcpSend("fs#1", "{}")],
  ["mcpStop", (b) => b.mcpStop("fs#1")],
  ["runCommand", (b) => b.runCommand("c1", "/w", "ls -la")],
  ["killCommand", (b) => b.killCommand("c1")],
  ["snapshotCreate", (b) => b.snapshotCreate("/w", "chat", "s1")],
  ["snapshotRestore", (b) => b.snapshotRestore("/w", "chat", "s1", true)],
  ["snapshotDelete", (b) => b.snapshotDelete("chat", "s1")],
  ["inspectPage", (b) => b.inspectPage("http://127.0.0.1:5500/", 1500, true)],
  ["liveStart", (b) => b.liveStart("/w")],
  ["liveStop", (b) => b.liveStop("/w")],
  ["liveList", (b) => b.liveList()],
];

/** Shell answers that let every method go all the way (notify sends once permission is granted). */
const shellAnswers = {
  window_state: { focused: true, minimized: false, visible: true },
  notification_permission: "granted",
};

/** Why a call does not fit the declaration, or null. */
function misfit(call: Call): string | null {
  const declared = call.kind === "shell" ? declaredOperation(call.command) : declaredCommand(call.command);
  if (!declared) return `${call.command} is not declared`;
  if ((call.kind === "raw") !== (declared.raw === true)) return `${call.command} sent the wrong way`;
  const args = call.kind === "raw" ? call.headers : call.args;
  // A key left undefined would vanish from the JSON body instead of reading null.
  const undeclared = Object.keys(args).filter((k) => !Object.hasOwn(declared.args, k) || args[k] === undefined);
  if (undeclared.length > 0) return `${call.command} sent ${undeclared.join(", ")}`;
  return refuseArgs(call.command, declared, args);
}

describe("desktop facade against the bridge's declaration", () => {
  it.each(everyMethod)("%s sends declared calls the shell reads without refusal", async (_name, use) => {
    const fake = fakeTransport(shellAnswers);
    await use(createDesktopBackend(fake.transport));
    expect(fake.calls.length).toBeGreaterThan(0);
    expect(fake.calls.map(misfit)).toEqual(fake.calls.map(() => null));
  });

  it("reaches every declared command and shell operation but those called past the facade", async () => {
    // Once with permission to notify, once without (then it is asked for).
    const granted = fakeTransport(shellAnswers);
    const asking = fakeTransport({ ...shellAnswers, notification_permission: "default" });
    for (const [, use] of everyMethod) {
      await use(createDesktopBackend(granted.transport));
      await use(createDesktopBackend(asking.transport));
    }
    const fake = { calls: [...granted.calls, ...asking.calls] };
    const reached = new Set(fake.calls.map((c) => c.command));
    // The headless run's own, and the Telegram address (web/headless, web/telegram); and one the
    // page does not ask yet.
    const pastTheFacade = ["cli_job", "cli_write", "cli_exit", "telegram_api_base", "update_configured"];
    const declared = [...Object.keys(COMMANDS), ...Object.keys(SHELL_OPERATIONS)];
    expect(declared.filter((name) => !reached.has(name)).sort()).toEqual(pastTheFacade.sort());
  });
});

describe("desktop facade replies", () => {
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
    expect([...fake.runEvents]).toEqual(["cmd-output"]);

    fake.emit("cmd-output", { id: "c1", stream: "stderr", text: "oops\nancora\n", count: 2 });
    fake.emit("cmd-exit", { id: "c1", code: null });
    expect(seen).toEqual([
      { type: "output", id: "c1", stream: "stderr", text: "oops\nancora\n", count: 2 },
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
