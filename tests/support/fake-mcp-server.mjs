// A scripted MCP server over standard input and output, for the cases the reference servers
// never show: tools listed in three pages, a cursor that repeats, requests from the server,
// answers with a text id, lines that are not JSON or not UTF-8, and an exit mid-request.
// FAKE_MCP_CURSOR=repeat makes every page hand out the same cursor;
// FAKE_MCP_INIT=exit makes the server end on "initialize";
// FAKE_MCP_TOOLS_BYTES=n lists, in one page, tools enough for an answer of about n bytes.
import { createInterface } from "node:readline";

const send = (message) => process.stdout.write(`${JSON.stringify(message)}\n`);
const answer = (id, result) => send({ jsonrpc: "2.0", id, result });
const text = (value) => ({ content: [{ type: "text", text: value }] });

let generation = "a";
const waiting = new Map();
process.stderr.write("fake server up\n");

/** Tools of the same length, as many as make an answer of about `bytes` bytes. */
function toolsOfBytes(bytes) {
  const tool = (n) => ({
    name: `t${String(n).padStart(8, "0")}`,
    description: "Uno strumento di una lista molto lunga.",
    inputSchema: { type: "object", properties: { path: { type: "string" } } },
  });
  const count = Math.floor((bytes - 64) / (JSON.stringify(tool(0)).length + 1));
  return Array.from({ length: count }, (_, n) => tool(n));
}

function listTools(id, cursor) {
  const tool = (n) => ({
    name: `${generation}${n}`,
    description: `tool ${generation}${n}`,
    inputSchema: { type: "object", properties: {} },
  });
  const bytes = Number(process.env.FAKE_MCP_TOOLS_BYTES ?? 0);
  if (bytes > 0) return answer(id, { tools: toolsOfBytes(bytes) });
  if (process.env.FAKE_MCP_CURSOR === "repeat") return answer(id, { tools: [tool(1)], nextCursor: "again" });
  if (cursor === undefined) return answer(id, { tools: [tool(1)], nextCursor: "p2" });
  if (cursor === "p2") return answer(id, { tools: [tool(2)], nextCursor: "p3" });
  return answer(id, { tools: [tool(3)] });
}

function callTool(id, name, args) {
  switch (name) {
    case "echo":
      return answer(id, text(`echo ${JSON.stringify(args)}`));
    case "change":
      generation = "b";
      send({ jsonrpc: "2.0", method: "notifications/tools/list_changed" });
      return answer(id, text("changed"));
    case "ask":
      // Both answers of the client come back as the tool's text.
      waiting.set("ping-1", null);
      waiting.set("sample-1", null);
      waiting.set("call", id);
      send({ jsonrpc: "2.0", id: "ping-1", method: "ping" });
      send({ jsonrpc: "2.0", id: "sample-1", method: "sampling/createMessage", params: {} });
      return;
    case "string-id":
      return answer(String(id), text("lost"));
    case "noise":
      process.stdout.write("not json at all\n[1,2]\n   \n");
      send({ jsonrpc: "2.0", id: 999999, result: text("stray") });
      return answer(id, text("clean"));
    case "fail":
      return send({ jsonrpc: "2.0", id, error: { code: -32000, message: "boom" } });
    case "fail-bare":
      return send({ jsonrpc: "2.0", id, error: { code: -32000 } });
    case "is-error":
      return answer(id, { content: [{ type: "text", text: "bad input" }], isError: true });
    case "bad-utf8":
      process.stdout.write(Buffer.from([0x7b, 0xff, 0xfe, 0x7d, 0x0a]));
      return;
    case "exit":
      process.stderr.write("one\ntwo\nthree\nfour\n", () => setTimeout(() => process.exit(1), 50));
      return;
    case "slow":
      return;
    default:
      return send({ jsonrpc: "2.0", id, error: { code: -32602, message: `unknown tool ${name}` } });
  }
}

createInterface({ input: process.stdin }).on("line", (line) => {
  const message = JSON.parse(line);
  if (message.method === undefined) {
    // An answer of the client to one of our requests.
    waiting.set(message.id, message);
    if ([...waiting.values()].every((value) => value !== null)) {
      const call = waiting.get("call");
      answer(call, text(JSON.stringify([waiting.get("ping-1"), waiting.get("sample-1")])));
      waiting.clear();
    }
    return;
  }
  switch (message.method) {
    case "initialize":
      if (process.env.FAKE_MCP_INIT === "exit") {
        process.stderr.write("cannot start: missing token\n", () => setTimeout(() => process.exit(2), 50));
        return;
      }
      return answer(message.id, {
        protocolVersion: message.params.protocolVersion,
        capabilities: { tools: { listChanged: true } },
        serverInfo: { name: "fake", version: "1" },
      });
    case "tools/list":
      return listTools(message.id, message.params?.cursor);
    case "tools/call":
      return callTool(message.id, message.params.name, message.params.arguments);
    default:
      if (message.id !== undefined) answer(message.id, {});
  }
});
