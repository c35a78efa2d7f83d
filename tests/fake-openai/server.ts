// A fake OpenAI-compatible provider on 127.0.0.1 for tests across the project. Each route
// plays the replies queued for it, in order, with the chunk boundaries the test chose, and
// records every request it receives.
import { createServer, type IncomingHttpHeaders, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";

export interface ScriptedReply {
  status?: number;
  statusText?: string;
  headers?: Record<string, string>;
  /** Written one piece per write, with `pauseMs` between them, so each tends to arrive as its own read. */
  chunks?: (string | Uint8Array)[];
  /** Written at once: a text as it is, anything else as JSON. Ignored when `chunks` is given. */
  body?: unknown;
  /** Pause between chunks in milliseconds (default 5). */
  pauseMs?: number;
  /** Keep the answer open after the last chunk until the client goes away (for cancellation). */
  hang?: boolean;
  /** Send nothing at all, not even the headers, until the client goes away. */
  silent?: boolean;
  /** Held back, headers and all, until this settles: the test decides when the answer comes. */
  after?: Promise<unknown>;
  /**
   * Break the connection after the last chunk instead of ending the answer: "close" closes it
   * (a body shorter than its Content-Length, or a stream without its last chunk), "reset"
   * resets it.
   */
  cut?: "close" | "reset";
}

export interface RecordedRequest {
  method: string;
  /** The path after the base URL's "/v1", e.g. "/chat/completions". */
  path: string;
  headers: IncomingHttpHeaders;
  body: string;
  /** The body parsed as JSON, when it is JSON. */
  json?: unknown;
}

/**
 * The request as recorded; its JSON is parsed the first time a test reads it. The provider's
 * answer then starts at once, as the benchmarks assume: parsing a long chat's request here
 * took the fake tens of milliseconds before it answered.
 */
function recordOf(method: string, path: string, headers: IncomingHttpHeaders, body: string): RecordedRequest {
  const record: RecordedRequest = { method, path, headers, body };
  let parsed: { value: unknown } | undefined;
  Object.defineProperty(record, "json", {
    enumerable: true,
    get() {
      if (!parsed) {
        try {
          parsed = { value: JSON.parse(body) };
        } catch {
          parsed = { value: undefined }; // not a JSON body
        }
      }
      return parsed.value;
    },
  });
  return record;
}

export interface FakeOpenAI {
  /** The base URL to put in a provider's settings: "http://127.0.0.1:<port>/v1". */
  readonly baseUrl: string;
  readonly requests: RecordedRequest[];
  /** The answer of GET /models when no reply is queued for it. */
  models: unknown[];
  /** Queues replies for a path ("/chat/completions", "/models", ...), played in order. */
  reply(path: string, ...replies: ScriptedReply[]): void;
  /** Resolves when a client has gone away in the middle of an answer (counted from the start). */
  waitForDisconnect(count?: number): Promise<void>;
  close(): Promise<void>;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function startFakeOpenAI(): Promise<FakeOpenAI> {
  const queues = new Map<string, ScriptedReply[]>();
  const requests: RecordedRequest[] = [];
  let disconnects = 0;
  const waiters: { count: number; resolve: () => void }[] = [];

  function noteDisconnect(): void {
    disconnects++;
    for (const w of waiters.filter((w) => disconnects >= w.count)) {
      waiters.splice(waiters.indexOf(w), 1);
      w.resolve();
    }
  }

  async function play(res: ServerResponse, reply: ScriptedReply, gone: () => boolean): Promise<void> {
    if (reply.silent) return; // left open; the close handler notes the client going away
    if (reply.after) await reply.after;
    if (gone()) return;
    res.statusCode = reply.status ?? 200;
    if (reply.statusText !== undefined) res.statusMessage = reply.statusText;
    const headers = { ...reply.headers };
    if (reply.chunks === undefined && reply.body !== undefined && typeof reply.body !== "string") {
      headers["content-type"] ??= "application/json";
    }
    for (const [name, value] of Object.entries(headers)) res.setHeader(name, value);

    if (reply.chunks === undefined) {
      const body =
        reply.body === undefined ? "" : typeof reply.body === "string" ? reply.body : JSON.stringify(reply.body);
      res.end(body);
      return;
    }
    res.flushHeaders();
    res.socket?.setNoDelay(true);
    for (const chunk of reply.chunks) {
      if (gone()) return;
      res.write(chunk);
      await sleep(reply.pauseMs ?? 5);
    }
    if (reply.hang) return; // left open; the close handler notes the client going away
    if (reply.cut === "reset") res.socket?.resetAndDestroy();
    else if (reply.cut === "close") res.socket?.destroy();
    else res.end();
  }

  const server = createServer((req, res) => {
    const pieces: Buffer[] = [];
    req.on("data", (piece: Buffer) => pieces.push(piece));
    req.on("end", () => {
      const body = Buffer.concat(pieces).toString("utf8");
      const path = (req.url ?? "/").replace(/^\/v1(?=\/|$)/, "").replace(/\?.*$/, "");
      const record = recordOf(req.method ?? "GET", path, req.headers, body);
      requests.push(record);

      let finished = false;
      res.on("finish", () => (finished = true));
      res.on("close", () => {
        if (!finished) noteDisconnect();
      });

      const queued = queues.get(path)?.shift();
      const reply: ScriptedReply =
        queued ??
        (path === "/models" && req.method === "GET"
          ? { body: { object: "list", data: fake.models } }
          : { status: 500, body: { error: { message: `no scripted reply for ${req.method} ${path}` } } });
      play(res, reply, () => res.destroyed).catch((err: unknown) => res.destroy(err as Error));
    });
  });

  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;

  const fake: FakeOpenAI = {
    baseUrl: `http://127.0.0.1:${port}/v1`,
    requests,
    models: [],
    reply(path, ...replies) {
      queues.set(path, [...(queues.get(path) ?? []), ...replies]);
    },
    waitForDisconnect(count = 1) {
      if (disconnects >= count) return Promise.resolve();
      return new Promise((resolve) => waiters.push({ count, resolve }));
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
  return fake;
}
