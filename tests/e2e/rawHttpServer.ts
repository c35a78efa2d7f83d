// A peer that writes HTTP answers byte by byte on a plain socket, as a provider or MCP server a
// person points the program at may: chunked bodies cut between or inside chunks, bodies shorter
// than their Content-Length, resets, compressed bodies cut or damaged, bodies held open after
// their end. Node's HTTP server frames every answer properly, so it cannot play these.
import { createServer, type Server, type Socket } from "node:net";
import type { AddressInfo } from "node:net";

export interface RawRequest {
  method: string;
  path: string;
  /** Header names in lower case. */
  headers: Record<string, string>;
  body: string;
}

/** How an answer's connection ends once its bytes were written. */
export type RawEnd =
  | { kind: "end" }
  | { kind: "close" }
  | { kind: "reset" }
  /** Left open; `ping` is written every `everyMs` when given, until the client goes. */
  | { kind: "hold"; ping?: string; everyMs?: number };

export interface RawAnswer {
  /** The bytes as written: the head and the body, framing included. */
  bytes: Buffer;
  end: RawEnd;
}

export interface RawServer {
  url: string;
  /** Every request but model lists, in order. */
  requests: RawRequest[];
  /**
   * The answer to each next request, in order; the last one answers every later request. A
   * model list ("/models") is always answered with one model, "fake-model".
   */
  answers: (RawAnswer | ((request: RawRequest) => RawAnswer))[];
  /** Connections the server still holds open. */
  open(): number;
  close(): Promise<void>;
}

/** The head of an answer: the status line and headers, each "Name: value". */
export function head(status: string, ...headers: string[]): string {
  return `HTTP/1.1 ${status}\r\n${headers.map((h) => `${h}\r\n`).join("")}\r\n`;
}

/** One chunk of a chunked body. */
export function chunked(data: string | Buffer): Buffer {
  const bytes = typeof data === "string" ? Buffer.from(data) : data;
  return Buffer.concat([Buffer.from(`${bytes.length.toString(16)}\r\n`), bytes, Buffer.from("\r\n")]);
}

/** The chunk that ends a chunked body. */
export const LAST_CHUNK = "0\r\n\r\n";

function parseHead(text: string): Omit<RawRequest, "body"> & { length: number } {
  const [line, ...rest] = text.split("\r\n");
  const [method, path] = line.split(" ");
  const headers: Record<string, string> = {};
  for (const h of rest) {
    const colon = h.indexOf(":");
    if (colon > 0) headers[h.slice(0, colon).trim().toLowerCase()] = h.slice(colon + 1).trim();
  }
  return { method, path, headers, length: Number(headers["content-length"] ?? 0) };
}

export async function startRawServer(): Promise<RawServer> {
  const sockets = new Set<Socket>();
  const timers = new Set<NodeJS.Timeout>();
  const raw: RawServer = {
    url: "",
    requests: [],
    answers: [],
    open: () => sockets.size,
    close: async () => {
      for (const t of timers) clearInterval(t);
      for (const s of sockets) s.destroy();
      await new Promise((done) => server.close(done));
    },
  };
  // A connection whose answer was ended or cut takes no further request (one sent on it
  // before the client saw the end is tried again on a new connection).
  const spent = new WeakSet<Socket>();
  const answer = (socket: Socket, request: RawRequest) => {
    if (spent.has(socket)) return;
    if (request.path.endsWith("/models")) {
      const list = JSON.stringify({ data: [{ id: "fake-model", object: "model" }] });
      return void socket.write(
        head("200 OK", "Content-Type: application/json", `Content-Length: ${list.length}`) + list,
      );
    }
    raw.requests.push(request);
    const index = Math.min(raw.requests.length - 1, raw.answers.length - 1);
    const planned = raw.answers[index];
    if (!planned) return void socket.destroy();
    const { bytes, end } = typeof planned === "function" ? planned(request) : planned;
    if (end.kind !== "hold") spent.add(socket);
    // The cut comes only once the bytes left Node (a socket destroyed earlier drops what it
    // still holds) and the client had a moment to read them (a reset drops what it has not).
    socket.write(bytes, () => {
      if (end.kind === "end") return void socket.end();
      if (end.kind === "hold") {
        if (!end.ping) return;
        const timer = setInterval(() => socket.write(end.ping!), end.everyMs ?? 1000);
        timers.add(timer);
        socket.once("close", () => {
          clearInterval(timer);
          timers.delete(timer);
        });
        return;
      }
      setTimeout(() => (end.kind === "reset" ? socket.resetAndDestroy() : socket.destroy()), 300);
    });
  };
  const server: Server = createServer((socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    socket.on("error", () => undefined);
    let pending = Buffer.alloc(0);
    socket.on("data", (data: Buffer) => {
      pending = Buffer.concat([pending, data]);
      for (;;) {
        const at = pending.indexOf("\r\n\r\n");
        if (at < 0) return;
        const parsed = parseHead(pending.subarray(0, at).toString("latin1"));
        if (pending.length < at + 4 + parsed.length) return;
        const body = pending.subarray(at + 4, at + 4 + parsed.length).toString("utf8");
        pending = pending.subarray(at + 4 + parsed.length);
        const { length: _length, ...request } = parsed;
        answer(socket, { ...request, body });
      }
    });
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  raw.url = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  return raw;
}
