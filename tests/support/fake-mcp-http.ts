// A small Streamable HTTP MCP endpoint on 127.0.0.1 for the cases a reference server does not
// show on demand: answers as JSON or as an event stream split across writes, sessions that
// expire or that a restart forgot (404, or 400 with a text), a request answered "202 Accepted"
// without a body, fixed error statuses, and a tool list of any size made as it is sent.
// Every request is recorded with its headers.
import { createServer, type IncomingHttpHeaders, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

export interface RecordedRequest {
  method: string;
  headers: IncomingHttpHeaders;
  body: string;
}

export interface FakeMcpHttp {
  url: string;
  readonly requests: RecordedRequest[];
  /** Forgets every session (as after a restart): the next request that carries one is refused. */
  expire(): void;
  /** From now on forgets every session right after making it, as a server that keeps restarting. */
  forgetAlways(): void;
  /** Bytes of the large tool lists written so far (see `largeTools`). */
  readonly largeWritten: number;
  close(): Promise<void>;
}

export interface FakeMcpHttpOptions {
  /** How answers come back; "sse" also sends a notification before each answer. */
  answer?: "json" | "sse";
  /** Every POST gets this status with no body. */
  status?: number;
  /**
   * How a request carrying a session the server does not know is answered: 404 with no body
   * by default; a restarted server may answer 400 with a JSON-RPC error naming the session.
   */
  unknownSession?: { status: number; text?: string };
  /**
   * `tools/list` is answered with a list of about `bytes` bytes, made and written a piece at a
   * time as the client takes it: as one JSON body (its length announced or not) or as one event.
   */
  largeTools?: { bytes: number; as: "json" | "sse"; announce?: boolean };
}

/** One tool of a large list; every one the same length. */
function listedTool(i: number): string {
  return JSON.stringify({
    name: `t${String(i).padStart(8, "0")}`,
    description: "Uno strumento di una lista molto lunga.",
    inputSchema: { type: "object", properties: { path: { type: "string" } } },
  });
}

/**
 * Writes the answer to request `id`, a tool list of about `bytes` bytes, waiting whenever the
 * client is behind and stopping once it has gone. `written` is told each piece's size.
 */
async function writeLargeTools(
  res: ServerResponse,
  id: unknown,
  large: NonNullable<FakeMcpHttpOptions["largeTools"]>,
  written: (bytes: number) => void,
): Promise<void> {
  const head = `${large.as === "sse" ? "data: " : ""}{"jsonrpc":"2.0","id":${JSON.stringify(id)},"result":{"tools":[`;
  const tail = `]}}${large.as === "sse" ? "\n\n" : ""}`;
  const toolBytes = listedTool(0).length + 1;
  const count = Math.max(1, Math.floor((large.bytes - head.length - tail.length) / toolBytes));
  const headers: Record<string, string> = {
    "content-type": large.as === "sse" ? "text/event-stream" : "application/json",
  };
  if (large.announce) headers["content-length"] = String(head.length + count * toolBytes - 1 + tail.length);
  res.writeHead(200, headers);
  let gone = false;
  res.on("close", () => (gone = true));
  const send = async (text: string) => {
    written(text.length);
    if (res.write(text) || gone) return;
    await new Promise<void>((resolve) => {
      const go = () => {
        res.off("drain", go).off("close", go);
        resolve();
      };
      res.on("drain", go).on("close", go);
    });
  };
  await send(head);
  const perPiece = Math.ceil((256 * 1024) / toolBytes);
  for (let i = 0; i < count && !gone; i += perPiece) {
    const pieces: string[] = [];
    for (let k = i; k < Math.min(count, i + perPiece); k++) pieces.push(listedTool(k));
    await send(`${i > 0 ? "," : ""}${pieces.join(",")}`);
  }
  if (!gone) res.end(tail);
}

export async function startFakeMcpHttp(options: FakeMcpHttpOptions = {}): Promise<FakeMcpHttp> {
  const requests: RecordedRequest[] = [];
  const sessions = new Set<string>();
  let sessionCount = 0;
  let forgetful = false;
  let largeWritten = 0;

  function reply(res: ServerResponse, message: unknown, headers: Record<string, string> = {}): void {
    const text = JSON.stringify(message);
    if (options.answer !== "sse") {
      res.writeHead(200, { "content-type": "application/json", ...headers }).end(text);
      return;
    }
    res.writeHead(200, { "content-type": "text/event-stream", ...headers });
    res.write(`event: message\ndata: ${JSON.stringify({ jsonrpc: "2.0", method: "notifications/message" })}\n\n`);
    // The answer split inside its data line and without the final blank line.
    const half = Math.floor(text.length / 2);
    res.write(`id: 1\r\ndata: ${text.slice(0, half)}`);
    setTimeout(() => res.end(`${text.slice(half)}\r\n`), 5);
  }

  const server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (chunk: Buffer) => chunks.push(chunk));
    req.on("end", () => {
      const body = Buffer.concat(chunks).toString("utf8");
      requests.push({ method: req.method ?? "", headers: req.headers, body });
      const session = req.headers["mcp-session-id"];
      if (typeof session === "string" && !sessions.has(session)) {
        const unknown = options.unknownSession ?? { status: 404 };
        if (unknown.text === undefined) return void res.writeHead(unknown.status).end();
        const error = { jsonrpc: "2.0", error: { code: -32000, message: unknown.text }, id: null };
        return void res.writeHead(unknown.status, { "content-type": "application/json" }).end(JSON.stringify(error));
      }
      if (req.method === "DELETE") {
        if (typeof session === "string") sessions.delete(session);
        return void res.writeHead(200).end();
      }
      if (options.status !== undefined) return void res.writeHead(options.status).end();

      const message = JSON.parse(body);
      if (message.id === undefined) return void res.writeHead(202).end();
      const answer = (result: unknown) => reply(res, { jsonrpc: "2.0", id: message.id, result });
      switch (message.method) {
        case "initialize": {
          const id = `s-${++sessionCount}`;
          if (!forgetful) sessions.add(id);
          return reply(
            res,
            { jsonrpc: "2.0", id: message.id, result: { protocolVersion: "2025-03-26", capabilities: {} } },
            { "mcp-session-id": id },
          );
        }
        case "tools/list":
          if (options.largeTools) {
            return void writeLargeTools(res, message.id, options.largeTools, (bytes) => (largeWritten += bytes));
          }
          return answer({ tools: [{ name: "hello", inputSchema: { type: "object" } }, { name: "accepted" }] });
        case "tools/call":
          if (message.params.name === "accepted") return void res.writeHead(202).end();
          return answer({ content: [{ type: "text", text: `hello ${message.params.arguments.who}` }] });
        default:
          return answer({});
      }
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;

  return {
    url: `http://127.0.0.1:${port}/mcp`,
    requests,
    expire: () => sessions.clear(),
    forgetAlways: () => void (forgetful = true),
    get largeWritten() {
      return largeWritten;
    },
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
