// MCP servers over Streamable HTTP, through Node's fetch standing in for the host's: the
// reference "everything" server on 127.0.0.1, and a scripted endpoint for sessions, statuses
// and event streams.
import { spawn, type ChildProcess } from "node:child_process";
import { createServer } from "node:net";
import { fileURLToPath } from "node:url";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { startFakeMcpHttp, type FakeMcpHttp, type FakeMcpHttpOptions } from "../../tests/support/fake-mcp-http";
import type { McpServerEntry } from "../storage/config";
import { messages } from "../texts/index";
import { McpManager } from "./mcpClient";
import { MCP_MESSAGE_BYTES } from "./mcpMessage";

const everything = fileURLToPath(
  new URL("../../node_modules/@modelcontextprotocol/server-everything/dist/index.js", import.meta.url),
);

function manager(servers: Record<string, McpServerEntry>): McpManager {
  const refuse = () => Promise.reject("Disponibile solo nell'app desktop");
  const mcp = new McpManager({
    fetch: (input, init) => fetch(input, init),
    mcpStart: refuse,
    mcpSend: refuse,
    mcpStop: async () => undefined,
    onMcpEvent: async () => () => undefined,
  });
  mcp.setConfig(servers);
  return mcp;
}

/** Starting a Node server takes seconds on a loaded machine: the hook and tests that start one get room for it. */
const SERVER_START_MS = 60_000;

const state = (mcp: McpManager, name: string) => mcp.snapshot().find((s) => s.name === name)!;

async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as { port: number };
  await new Promise((resolve) => server.close(resolve));
  return port;
}

describe("the everything server over Streamable HTTP", () => {
  let child: ChildProcess;
  let url = "";
  let log = "";

  let port = 0;

  async function launch(): Promise<void> {
    child = spawn("node", [everything, "streamableHttp"], { env: { ...process.env, PORT: String(port) } });
    child.stdout!.on("data", (chunk: Buffer) => (log += chunk.toString()));
    const started = child;
    let said = "";
    await new Promise<void>((resolve, reject) => {
      // The line can arrive split over two reads.
      started.stderr!.on(
        "data",
        (chunk: Buffer) => (said += chunk.toString()).includes("listening on port") && resolve(),
      );
      started.once("exit", (code) => reject(new Error(`server ended with ${code}`)));
    });
  }

  beforeAll(async () => {
    port = await freePort();
    url = `http://127.0.0.1:${port}/mcp`;
    await launch();
  }, SERVER_START_MS);
  afterAll(() => void child?.kill("SIGKILL"));

  it("starts, lists, calls and ends its session", async () => {
    const mcp = manager({ ref: { url } });
    await mcp.start("ref");
    expect(state(mcp, "ref").status).toBe("ready");
    expect(state(mcp, "ref").tools.map((t) => t.name)).toContain("echo");

    const [run] = mcp.runs.values();
    expect(run.http!.protocol).toBe("2025-06-18");
    const session = run.http!.session;
    expect(session).toMatch(/^[0-9a-f-]{36}$/);

    expect((await mcp.call("ref", "echo", { message: "via http" })).text).toBe("Echo: via http");
    expect((await mcp.call("ref", "get-tiny-image", {})).images?.[0].mime).toBe("image/png");

    await mcp.stop("ref");
    expect(state(mcp, "ref").status).toBe("stopped");
    expect(mcp.runs.size).toBe(0);
    // The server's log comes through a pipe, which may lag behind its answer to the request.
    await vi.waitFor(() => expect(log).toContain(`Received session termination request for session ${session}`), {
      timeout: 15_000,
    });
  });

  const restart = "starts again once when the server restarted and no longer knows the session (it answers 400)";
  it(restart, { timeout: SERVER_START_MS }, async () => {
    const mcp = manager({ ref: { url } });
    await mcp.start("ref");
    const old = [...mcp.runs.values()][0].http!.session;
    const ended = new Promise((resolve) => child.once("exit", resolve));
    child.kill("SIGKILL");
    await ended;
    await launch();
    expect((await mcp.call("ref", "echo", { message: "dopo il riavvio" })).text).toBe("Echo: dopo il riavvio");
    expect(state(mcp, "ref").status).toBe("ready");
    expect([...mcp.runs.values()][0].http!.session).not.toBe(old);
    await mcp.stop("ref");
  });
});

describe("McpManager over Streamable HTTP", () => {
  let server: FakeMcpHttp | undefined;
  afterEach(async () => {
    await server?.close();
    server = undefined;
  });
  const start = async (options: FakeMcpHttpOptions, headers?: Record<string, string>) => {
    server = await startFakeMcpHttp(options);
    return { mcp: manager({ web: { url: server.url, headers } }), fake: server };
  };

  it.each(["json", "sse"] as const)("carries session, protocol and configured headers (%s answers)", async (answer) => {
    const { mcp, fake } = await start({ answer }, { Authorization: "Bearer t", "content-type": "text/plain" });
    await mcp.start("web");
    expect(state(mcp, "web").tools.map((t) => t.name)).toEqual(["hello", "accepted"]);
    expect((await mcp.call("web", "hello", { who: "Ada" })).text).toBe("hello Ada");
    await mcp.stop("web");

    const [init, ...rest] = fake.requests;
    expect(init.headers).toMatchObject({
      origin: "",
      authorization: "Bearer t",
      "content-type": "application/json",
      accept: "application/json, text/event-stream",
    });
    expect(init.headers["mcp-session-id"]).toBeUndefined();
    expect(rest.map((r) => [r.method, JSON.parse(r.body || "{}").method])).toEqual([
      ["POST", "notifications/initialized"],
      ["POST", "tools/list"],
      ["POST", "tools/call"],
      ["DELETE", undefined],
    ]);
    for (const request of rest) {
      expect(request.headers).toMatchObject({
        "mcp-session-id": "s-1",
        "mcp-protocol-version": "2025-03-26",
        authorization: "Bearer t",
      });
    }
  });

  it("starts again with a new session when the old one expired, and sends the call once more", async () => {
    const { mcp, fake } = await start({});
    await mcp.start("web");
    fake.expire();
    expect((await mcp.call("web", "hello", { who: "again" })).text).toBe("hello again");
    expect(state(mcp, "web").status).toBe("ready");
    const calls = fake.requests.filter((r) => r.body.includes('"tools/call"'));
    expect(calls.map((r) => r.headers["mcp-session-id"])).toEqual(["s-1", "s-2"]);
  });

  // A server that restarted no longer knows the session: some answer 404, others 400 naming it.
  it.each([
    ["400 naming the session", { status: 400, text: "Bad Request: No valid session ID provided" }],
    ["400 of a server not initialised", { status: 400, text: "Bad Request: Server not initialized" }],
  ])("starts again once when a restarted server answers the old session with %s", async (_name, unknownSession) => {
    const { mcp, fake } = await start({ unknownSession });
    await mcp.start("web");
    fake.expire();
    expect((await mcp.call("web", "hello", { who: "di nuovo" })).text).toBe("hello di nuovo");
    expect(state(mcp, "web").status).toBe("ready");
    const inits = fake.requests.filter((r) => r.body.includes('"initialize"'));
    expect(inits).toHaveLength(2);
  });

  it("reports a 400 that does not name the session, without starting again", async () => {
    const { mcp, fake } = await start({ unknownSession: { status: 400, text: "Bad Request: invalid params" } });
    await mcp.start("web");
    fake.expire();
    await expect(mcp.call("web", "hello", { who: "x" })).rejects.toThrow("Il server MCP ha risposto con l'errore 400.");
    expect(fake.requests.filter((r) => r.body.includes('"initialize"'))).toHaveLength(1);
  });

  it("starts again only once, then reports, when the server forgets every session", async () => {
    const unknownSession = { status: 400, text: "Bad Request: No valid session ID provided" };
    const { mcp, fake } = await start({ unknownSession });
    await mcp.start("web");
    fake.expire();
    fake.forgetAlways();
    await expect(mcp.call("web", "hello", { who: "x" })).rejects.toThrow("La sessione con il server MCP è scaduta.");
    expect(fake.requests.filter((r) => r.body.includes('"initialize"'))).toHaveLength(2);
    expect(state(mcp, "web")).toMatchObject({ status: "error", error: "La sessione con il server MCP è scaduta." });
  });

  it("fails a request answered with 202 and no body", async () => {
    const { mcp } = await start({});
    await mcp.start("web");
    await expect(mcp.call("web", "accepted", {})).rejects.toThrow(
      "Il server MCP ha chiuso la risposta senza completarla.",
    );
    expect(state(mcp, "web").status).toBe("ready");
  });

  it.each([
    [401, "Il server MCP ha rifiutato l'accesso (errore 401): controlla «headers»."],
    [403, "Il server MCP ha rifiutato l'accesso (errore 403): controlla «headers»."],
    [500, "Il server MCP ha risposto con l'errore 500."],
    [404, "Il server MCP ha risposto con l'errore 404."],
  ])("a start answered %i fails with the status", async (status, message) => {
    const { mcp } = await start({ status });
    await expect(mcp.start("web")).rejects.toThrow(message);
    expect(state(mcp, "web")).toMatchObject({ status: "error", error: message, tools: [] });
  });

  it("reports a server that cannot be reached", async () => {
    const mcp = manager({ gone: { url: `http://127.0.0.1:${await freePort()}/mcp` } });
    const message = "Server MCP non raggiungibile: controlla che sia in esecuzione e che l'indirizzo sia giusto.";
    await expect(mcp.start("gone")).rejects.toThrow(message);
    expect(state(mcp, "gone")).toMatchObject({ status: "error", error: message });
  });

  it.each([
    ["localhost:3000", "«localhost:3000» non è un indirizzo http:// o https://."],
    ["ftp://127.0.0.1/mcp", "«ftp://127.0.0.1/mcp» non è un indirizzo http:// o https://."],
    ["http://", "«http://» non è un indirizzo valido."],
  ])("reports the address %j it refuses, with the reason, and sends nothing", async (url, reason) => {
    const asked: string[] = [];
    const mcp = new McpManager({
      fetch: async (input) => (asked.push(String(input)), Promise.reject(new Error("no network"))),
      mcpStart: () => Promise.reject(new Error("no process")),
      mcpSend: () => Promise.reject(new Error("no process")),
      mcpStop: async () => undefined,
      onMcpEvent: async () => () => undefined,
    });
    mcp.setConfig({ bad: { url } });
    const message = `Indirizzo del server MCP non valido: ${reason}`;
    await expect(mcp.start("bad")).rejects.toThrow(message);
    expect(state(mcp, "bad")).toMatchObject({ status: "error", error: message });
    expect(asked).toEqual([]);
  });

  it("asks for an address without a path at its root, as a browser does", async () => {
    const asked: string[] = [];
    const mcp = new McpManager({
      fetch: async (input, init) => (asked.push(String(input)), fetch(input, init)),
      mcpStart: () => Promise.reject(new Error("no process")),
      mcpSend: () => Promise.reject(new Error("no process")),
      mcpStop: async () => undefined,
      onMcpEvent: async () => () => undefined,
    });
    const port = await freePort();
    mcp.setConfig({ root: { url: `HTTP://127.0.0.1:${port}` } });
    await expect(mcp.start("root")).rejects.toThrow("Server MCP non raggiungibile");
    expect(asked).toEqual([`http://127.0.0.1:${port}/`]);
  });
});

describe("the bound of a message over Streamable HTTP", () => {
  const MiB = 1024 * 1024;
  let server: FakeMcpHttp | undefined;
  afterEach(async () => {
    await server?.close();
    server = undefined;
  });

  // Each is refused as it comes: the client stops reading, so the server stops writing long
  // before the end (what sockets and buffers took meanwhile aside).
  it.each([
    ["a JSON answer of 200 MB", { bytes: 200 * MiB, as: "json" as const }],
    ["a JSON answer announcing 200 MB", { bytes: 200 * MiB, as: "json" as const, announce: true }],
    ["one event of 400 MB", { bytes: 400 * MiB, as: "sse" as const }],
  ])("refuses %s with an error naming the server", async (_what, largeTools) => {
    server = await startFakeMcpHttp({ largeTools });
    const mcp = manager({ grande: { url: server.url } });
    const message = messages.limits.mcpTooLarge("grande", MCP_MESSAGE_BYTES / MiB);
    await expect(mcp.start("grande")).rejects.toThrow(message);
    expect(state(mcp, "grande")).toMatchObject({ status: "error", error: message, tools: [] });
    await new Promise((resolve) => setTimeout(resolve, 300));
    expect(server.largeWritten).toBeLessThan(4 * MCP_MESSAGE_BYTES);
  });

  it.each(["json", "sse"] as const)("takes a tool list just within the bound (%s)", async (as) => {
    server = await startFakeMcpHttp({ largeTools: { bytes: MCP_MESSAGE_BYTES - 1024, as } });
    const mcp = manager({ lunga: { url: server.url } });
    await mcp.start("lunga");
    const { tools } = state(mcp, "lunga");
    expect(tools.length).toBeGreaterThan(10_000);
    expect(tools.at(-1)?.name).toBe(`t${String(tools.length - 1).padStart(8, "0")}`);
  });
});
