// The MCP client against real server processes: the reference "everything" server and a
// scripted one for the cases the reference never shows.
import { fileURLToPath } from "node:url";
import { afterEach, describe, expect, it } from "vitest";
import { createNodeMcp, type NodeMcp } from "../../tests/support/node-mcp";
import type { McpServerEntry } from "../storage/config";
import { McpManager, setMcpServerEnabled } from "./mcpClient";

const everything = fileURLToPath(
  new URL("../../node_modules/@modelcontextprotocol/server-everything/dist/index.js", import.meta.url),
);
const fake = fileURLToPath(new URL("../../tests/support/fake-mcp-server.mjs", import.meta.url));

const fakeEntry = (env: Record<string, string> = {}): McpServerEntry => ({ command: "node", args: [fake], env });

let hosts: NodeMcp[] = [];
afterEach(() => {
  for (const host of hosts) host.dispose();
  hosts = [];
});

function setUp(servers: Record<string, McpServerEntry>): { manager: McpManager; host: NodeMcp } {
  const host = createNodeMcp();
  hosts.push(host);
  const manager = new McpManager({ ...host, fetch: () => Promise.reject(new Error("no network")) });
  manager.setConfig(servers);
  return { manager, host };
}

/** Resolves once the check holds, polling. */
async function until(check: () => boolean, ms = 10_000): Promise<void> {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

const state = (manager: McpManager, name: string) => manager.snapshot().find((s) => s.name === name)!;
const sentMethods = (host: NodeMcp) => host.sent.map((line) => JSON.parse(line.slice(line.indexOf(" ") + 1)).method);

describe("McpManager over standard input and output", () => {
  it("runs the handshake with the everything server, calls its tools and stops it", async () => {
    const { manager, host } = setUp({ ref: { command: "node", args: [everything] } });
    await manager.start("ref");

    const ready = state(manager, "ref");
    expect(ready.status).toBe("ready");
    expect(ready.tools.map((t) => t.name)).toEqual(expect.arrayContaining(["echo", "get-tiny-image", "get-sum"]));
    expect(ready.stderr.join("\n")).toContain("Starting default (STDIO) server");
    const [init, initialized] = host.sent.map((line) => JSON.parse(line.slice(line.indexOf(" ") + 1)));
    expect(host.sent[0]).toMatch(/^ref#1 \{"jsonrpc":"2.0","id":1,"method":"initialize","params":/);
    expect(init.params).toEqual({
      protocolVersion: "2025-06-18",
      capabilities: {},
      clientInfo: { name: "Pelmora", version: "0.1.0" },
    });
    expect(initialized).toEqual({ jsonrpc: "2.0", method: "notifications/initialized" });

    expect(await manager.call("ref", "echo", { message: "ciao" })).toEqual({ text: "Echo: ciao", isError: false });
    const image = await manager.call("ref", "get-tiny-image", undefined);
    expect(image.text).toBe("Here's the image you requested:\n[immagine image/png]\nThe image above is the MCP logo.");
    expect(image.images).toHaveLength(1);
    expect(image.images![0].mime).toBe("image/png");
    expect(Buffer.from(image.images![0].data, "base64").subarray(1, 4).toString()).toBe("PNG");

    await manager.stop("ref");
    expect(state(manager, "ref")).toMatchObject({ status: "stopped", tools: [] });
    await until(() => manager.runs.size === 0);
    expect(state(manager, "ref").status).toBe("stopped");
    await expect(manager.call("ref", "echo", { message: "x" })).rejects.toThrow("Il server MCP «ref» non è attivo");
  });

  it("lists tools page by page, lists again on list_changed, and stops at a repeated cursor", async () => {
    const { manager, host } = setUp({ pages: fakeEntry(), loop: fakeEntry({ FAKE_MCP_CURSOR: "repeat" }) });
    await manager.ensure(["pages", "loop"]);
    expect(state(manager, "pages").tools.map((t) => t.name)).toEqual(["a1", "a2", "a3"]);
    expect(state(manager, "loop").tools.map((t) => t.name)).toEqual(["a1", "a1"]);
    expect(host.sent.filter((line) => line.startsWith("loop#") && line.includes('"tools/list"'))).toHaveLength(2);

    await manager.call("pages", "change", {});
    await until(() => state(manager, "pages").tools[0]?.name === "b1");
    expect(state(manager, "pages").tools.map((t) => t.name)).toEqual(["b1", "b2", "b3"]);
  });

  it("answers the server's ping and refuses its other requests", async () => {
    const { manager } = setUp({ fake: fakeEntry() });
    await manager.start("fake");
    const [ping, sampling] = JSON.parse((await manager.call("fake", "ask", {})).text);
    expect(ping).toEqual({ jsonrpc: "2.0", id: "ping-1", result: {} });
    expect(sampling).toEqual({
      jsonrpc: "2.0",
      id: "sample-1",
      error: { code: -32601, message: "Metodo non supportato" },
    });
  });

  it("settles answers by id and passes errors on, ignoring lines that are no answer", async () => {
    const { manager } = setUp({ fake: fakeEntry() });
    await manager.start("fake");
    expect((await manager.call("fake", "noise", {})).text).toBe("clean");
    expect(await manager.call("fake", "is-error", {})).toEqual({ text: "bad input", isError: true });
    await expect(manager.call("fake", "fail", {})).rejects.toThrow("boom");
    await expect(manager.call("fake", "fail-bare", {})).rejects.toThrow("Errore dal server MCP");
    // An answer under a text id is no answer: the request runs out of time, the server stays up.
    await expect(manager.request("fake", "tools/call", { name: "string-id" }, 200)).rejects.toThrow(
      "Il server MCP «fake» non ha risposto in tempo",
    );
    expect((await manager.call("fake", "echo", { n: 1 })).text).toBe('echo {"n":1}');
    expect(state(manager, "fake").status).toBe("ready");
  });

  it("stops waiting when the call is cancelled and tells the server", async () => {
    const { manager, host } = setUp({ fake: fakeEntry() });
    await manager.start("fake");
    const controller = new AbortController();
    const call = manager.call("fake", "slow", {}, controller.signal);
    // Cancelled once the request is out, not after a fixed time a loaded machine may not reach it in.
    await until(() => sentMethods(host).includes("tools/call"));
    controller.abort(new Error("fermato"));
    await expect(call).rejects.toThrow("fermato");
    await until(() => sentMethods(host).includes("notifications/cancelled"));
  });

  it.each([
    ["ends mid-request", "exit", "Il processo si è chiuso. two three four"],
    ["writes a line that is not UTF-8", "bad-utf8", "Il processo si è chiuso. fake server up"],
  ])("a server that %s fails its requests and shows the error", async (_, tool, error) => {
    const { manager } = setUp({ fake: fakeEntry() });
    await manager.start("fake");
    await expect(manager.call("fake", tool, {})).rejects.toThrow("Il server MCP si è chiuso");
    expect(state(manager, "fake")).toMatchObject({ status: "error", tools: [], error });
    // The next turn tries it again.
    await manager.ensure(["fake"]);
    expect(state(manager, "fake").status).toBe("ready");
  });

  it.each([
    ["a command that does not exist", { command: "pelmora-no-such-server" }, /pelmora-no-such-server: not found/],
    ["a server that ends on initialize", fakeEntry({ FAKE_MCP_INIT: "exit" }), /cannot start: missing token/],
  ])("a failed start of %s says why in the process's own words", async (_, entry, line) => {
    const { manager } = setUp({ bad: entry });
    // Whether the exit comes first or the write of "initialize" finds the pipe closed, the
    // error is the process's end with its last standard error lines, never a broken pipe.
    const closed = new RegExp(`^Il processo si è chiuso\\. .*${line.source}`);
    await expect(manager.start("bad")).rejects.toThrow(closed);
    expect(state(manager, "bad")).toMatchObject({ status: "error", error: expect.stringMatching(closed), tools: [] });
    expect(state(manager, "bad").stderr.join("\n")).toMatch(line);
  });

  it("refuses names it does not know and servers that do not run", async () => {
    const { manager } = setUp({ fake: fakeEntry() });
    await expect(manager.start("other")).rejects.toThrow("Server MCP «other» non configurato");
    await expect(manager.request("fake", "tools/list", {})).rejects.toThrow("Il server MCP «fake» non è attivo");
  });

  it("starts once for overlapping ensures and follows configuration changes", async () => {
    const { manager, host } = setUp({ one: fakeEntry(), off: { ...fakeEntry(), disabled: true } });
    let changes = 0;
    manager.subscribe(() => changes++);
    await Promise.all([manager.ensure(["one", "off"]), manager.ensure(["one"])]);
    expect(sentMethods(host).filter((m) => m === "initialize")).toHaveLength(1);
    expect(manager.snapshot().map((s) => [s.name, s.status, s.disabled])).toEqual([
      ["one", "ready", false],
      ["off", "stopped", true],
    ]);
    expect(changes).toBeGreaterThan(0);

    // Changing only the arguments stops the server; enabling the other starts it at once.
    manager.setConfig({ one: { ...fakeEntry(), args: [fake, "--changed"] }, off: fakeEntry() });
    expect(state(manager, "one")).toMatchObject({ status: "stopped", tools: [] });
    await until(() => state(manager, "off").status === "ready");
    expect(manager.ready(["one", "off"]).map((s) => s.name)).toEqual(["off"]);

    manager.setConfig({ off: fakeEntry() });
    expect(manager.names()).toEqual(["off"]);
    expect(manager.states.has("one")).toBe(false);
    await manager.stopAll();
    expect(state(manager, "off").status).toBe("stopped");
  });
});

describe("setMcpServerEnabled", () => {
  const servers: Record<string, McpServerEntry> = { a: { command: "x", disabled: true }, b: { url: "http://h/" } };
  it.each([
    ["a", true, { command: "x" }],
    ["b", false, { url: "http://h/", disabled: true }],
  ])("%s enabled=%s", (name, enabled, entry) => {
    const next = setMcpServerEnabled(servers, name, enabled);
    expect(next[name]).toEqual(entry);
    expect(servers.a).toEqual({ command: "x", disabled: true });
  });
  it("returns the same map for an unknown name", () => {
    expect(setMcpServerEnabled(servers, "zz", true)).toBe(servers);
  });
});
