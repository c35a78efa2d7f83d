// The Streamable HTTP transport of an MCP server: every JSON-RPC text is one POST, whose answer
// is either one JSON body or an event stream of messages; the server's session id and the
// negotiated protocol version ride along on every later request. An answer or an event past
// the bound of a message is refused as it comes, never read whole.
import type { BackendFacade } from "../backend/types";
import { PeerLimitError, readBodyWithin } from "../backend/boundedRead";
import { httpUrl, type HttpUrl } from "../backend/httpUrl";
import { SseParser } from "../provider/providerSse";
import { MCP_MESSAGE_BYTES, McpTooLargeError } from "./mcpMessage";

/** The connection is gone; `retry` means the session expired and a new start may succeed. */
export class McpConnectionError extends Error {
  readonly retry: boolean;
  constructor(message: string, retry: boolean) {
    super(message);
    this.name = "McpConnectionError";
    this.retry = retry;
  }
}

/** The server answered with an HTTP error status. */
export class McpHttpError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "McpHttpError";
  }
}

export const SESSION_EXPIRED = "La sessione con il server MCP è scaduta.";
export const UNREACHABLE =
  "Server MCP non raggiungibile: controlla che sia in esecuzione e che l'indirizzo sia giusto.";

/** How long the session's DELETE may take when the transport closes. */
const CLOSE_TIMEOUT_MS = 3_000;
/** How much of an error answer is read to learn whether it is about the session. */
const ERROR_TEXT_LIMIT = 4_096;

type Fetch = BackendFacade["fetch"];

/** Sets a header, replacing one of the same name written in any case. */
function put(headers: Record<string, string>, name: string, value: string): void {
  const lower = name.toLowerCase();
  for (const key of Object.keys(headers)) if (key.toLowerCase() === lower) delete headers[key];
  headers[name] = value;
}

export class McpHttpTransport {
  /** The server's name in the configuration, which the errors of its bounds name. */
  readonly server: string;
  /** The configured address as a browser reads it, or why it is refused. */
  readonly address: HttpUrl;
  readonly extra: Record<string, string>;
  readonly onMessage: (text: string) => void;
  session: string | undefined;
  protocol: string | undefined;
  readonly abort = new AbortController();
  private readonly fetcher: Fetch;

  constructor(
    fetcher: Fetch,
    server: string,
    url: string,
    extra: Record<string, string> | undefined,
    onMessage: (text: string) => void,
  ) {
    this.fetcher = fetcher;
    this.server = server;
    this.address = httpUrl(url);
    this.extra = extra ?? {};
    this.onMessage = onMessage;
  }

  /** The headers of every request: Origin, the configured ones, then session and protocol. */
  headers(): Record<string, string> {
    const headers: Record<string, string> = { Origin: "" };
    for (const [name, value] of Object.entries(this.extra)) put(headers, name, value);
    if (this.session !== undefined) put(headers, "Mcp-Session-Id", this.session);
    if (this.protocol !== undefined) put(headers, "MCP-Protocol-Version", this.protocol);
    return headers;
  }

  setProtocol(version: string | undefined): void {
    this.protocol = version;
  }

  /** Posts one JSON-RPC text and hands every message of the answer to `onMessage`. */
  async send(text: string): Promise<void> {
    const address = this.address;
    if (!address.ok) throw new McpHttpError(`Indirizzo del server MCP non valido: ${address.reason}`);
    const headers = this.headers();
    put(headers, "Content-Type", "application/json");
    put(headers, "Accept", "application/json, text/event-stream");
    try {
      const response = await this.fetcher(address.url, {
        method: "POST",
        headers,
        body: text,
        signal: this.abort.signal,
      });
      if (!response.ok) {
        if (this.session !== undefined && (await this.sessionUnknown(response))) {
          throw new McpConnectionError(SESSION_EXPIRED, true);
        }
        void response.body?.cancel().catch(() => undefined);
        throw new McpHttpError(
          response.status === 401 || response.status === 403
            ? `Il server MCP ha rifiutato l'accesso (errore ${response.status}): controlla «headers».`
            : `Il server MCP ha risposto con l'errore ${response.status}.`,
        );
      }
      const session = response.headers.get("mcp-session-id");
      if (session !== null) this.session = session;
      const type = response.headers.get("content-type") ?? "";
      if (type.includes("text/event-stream") && response.body) {
        await this.readEvents(response.body);
      } else {
        const body = await this.readWhole(response);
        if (body.trim() !== "") this.onMessage(body);
      }
    } catch (err) {
      if (err instanceof McpConnectionError || err instanceof McpHttpError || err instanceof McpTooLargeError)
        throw err;
      throw new McpConnectionError(UNREACHABLE, false);
    }
  }

  /** A JSON answer's text: refused at its announced length, or as soon as more arrives than a message may hold. */
  private async readWhole(response: Response): Promise<string> {
    try {
      const bytes = await readBodyWithin(response, { idleMs: Infinity, maxBytes: MCP_MESSAGE_BYTES });
      return new TextDecoder().decode(bytes);
    } catch (err) {
      throw err instanceof PeerLimitError ? new McpTooLargeError(this.server) : err;
    }
  }

  /**
   * True when an error answer says the server does not know our session: 404, or 400 whose
   * text names the session or an uninitialised server (what a restarted server answers).
   */
  private async sessionUnknown(response: Response): Promise<boolean> {
    if (response.status === 404) return true;
    if (response.status !== 400 || !response.body) return false;
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    let text = "";
    try {
      while (text.length < ERROR_TEXT_LIMIT) {
        const { done, value } = await reader.read();
        if (done) break;
        text += decoder.decode(value, { stream: true });
      }
    } finally {
      void reader.cancel().catch(() => undefined);
    }
    return /session|not initiali[sz]ed/i.test(text);
  }

  /**
   * Hands on each event of the stream as it completes. An event is bounded as a message is (in
   * characters as it is read, never more than its bytes): past the bound, whether it is still
   * coming or came in one read, the stream is cancelled.
   */
  private async readEvents(body: ReadableStream<Uint8Array>): Promise<void> {
    const decoder = new TextDecoder();
    const parser = new SseParser();
    const pass = (events: string[]) => {
      for (const data of events) {
        if (data.length > MCP_MESSAGE_BYTES) throw new McpTooLargeError(this.server);
        if (data.trim() !== "") this.onMessage(data);
      }
    };
    const reader = body.getReader();
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        pass(parser.feed(decoder.decode(value, { stream: true })));
        if (parser.pending > MCP_MESSAGE_BYTES) throw new McpTooLargeError(this.server);
      }
      const rest = decoder.decode();
      if (rest !== "") pass(parser.feed(rest));
      pass(parser.end());
    } catch (err) {
      void reader.cancel().catch(() => undefined);
      throw err;
    }
  }

  /** Cancels every request; ends the session on the server when there is one. */
  async close(): Promise<void> {
    this.abort.abort();
    if (this.session === undefined || !this.address.ok) return;
    try {
      const response = await this.fetcher(this.address.url, {
        method: "DELETE",
        headers: this.headers(),
        signal: AbortSignal.timeout(CLOSE_TIMEOUT_MS),
      });
      await response.body?.cancel();
    } catch {
      // The server forgets the session on its own in time.
    }
  }
}
