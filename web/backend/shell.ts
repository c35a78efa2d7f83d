// The page's side of the native shell's transport. Everything travels over the app's own
// scheme: commands under /__ipc/, shell facilities under /__shell/, the HTTP client under
// /__http/. Only the main view receives the internals object (and its token) at start-up.
import { ContinuedBody, HeldRun } from "./continuedBody";
import type { CommandName, RawCommandName, ShellOperation } from "./bridgeSurface";
import surface from "./bridgeSurface.json";
import { httpUrl } from "./httpUrl";
import { keptBeforeFailure } from "./keptBeforeFailure";

export interface ShellInternals {
  token: string;
  version: string;
  /** Set by the shell at document start: false in a window, which has no headless task. */
  headless?: boolean;
  listen(event: string, handler: (payload: unknown) => void): number;
  listenRuns(event: string, handler: (run: unknown) => void): number;
  unlisten(id: number): void;
}

declare global {
  interface Window {
    __PELMORA__?: ShellInternals;
  }
}

export function shellInternals(): ShellInternals | undefined {
  return typeof window === "undefined" ? undefined : window.__PELMORA__;
}

/** True when the shell has said this page runs in a window: there is no headless task to ask for. */
export function windowedRun(): boolean {
  return shellInternals()?.headless === false;
}

const ORIGIN = "pelmora://localhost";

function internals(): ShellInternals {
  const found = shellInternals();
  if (!found) throw new Error("Disponibile solo nell'app desktop");
  return found;
}

// A failed call answers with the header x-pelmora-error and the plain text as body; the
// promise is rejected with that text unchanged.
async function settle(response: Response): Promise<Response> {
  if (response.headers.get("x-pelmora-error") !== null) {
    throw await response.text();
  }
  return response;
}

/**
 * A byte reply taken piece by piece as the engine hands them over, each copied at once into a
 * buffer of the size the reply declares: arrayBuffer(), or one join at the end, makes and fills
 * a buffer of many megabytes in one task of the page (100 ms and more for a chunk file of
 * 15 MB on a busy machine), while a piece's copy takes well under a millisecond.
 */
async function replyBytes(response: Response): Promise<Uint8Array> {
  const declared = Number(response.headers.get("content-length") ?? NaN);
  if (!response.body || !Number.isSafeInteger(declared)) return new Uint8Array(await response.arrayBuffer());
  const reader = response.body.getReader();
  let bytes = new Uint8Array(declared);
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    // More than declared: the buffer grows (never in the shell's replies, which declare their size).
    if (size + value.length > bytes.length) {
      const grown = new Uint8Array(Math.max(bytes.length * 2, size + value.length));
      grown.set(bytes.subarray(0, size));
      bytes = grown;
    }
    bytes.set(value, size);
    size += value.length;
  }
  return size === bytes.length ? bytes : bytes.subarray(0, size);
}

async function readReply(response: Response): Promise<unknown> {
  await settle(response);
  const type = response.headers.get("content-type") ?? "";
  if (type.startsWith("application/octet-stream")) return replyBytes(response);
  const text = await response.text();
  return text === "" ? null : JSON.parse(text);
}

// The shell's bounds for a call's body, from the declaration its command table is built from:
// the JSON arguments of a command, a raw command's own bound, a shell operation's arguments.
export const JSON_BODY_LIMIT: number = surface.bodyBounds.json;
export const SHELL_BODY_LIMIT: number = surface.bodyBounds.shell;

export function commandBodyLimit(command: CommandName): number {
  const declared = surface.commands[command] as { maxBody?: number };
  return declared.maxBody ?? JSON_BODY_LIMIT;
}

/** The shell's own refusal of a body over its bound, word for word. */
export function bodyTooLarge(what: string, limit: number): string {
  const MiB = 1024 * 1024;
  const bound = limit % MiB === 0 ? `${limit / MiB} MiB` : `${limit} byte`;
  return `Richiesta troppo grande per ${what} (oltre ${bound})`;
}

/**
 * A call's body checked against its bound before it leaves the page, so that an oversized one
 * is refused here instead of crossing into the shell first: text whose UTF-8 cannot reach the
 * bound goes as it is, any other is encoded once and goes as those bytes, with its length
 * declared (`x-pelmora-length`) for the shell to check before it reads any of it.
 */
export function boundedBody(
  body: string | Uint8Array,
  limit: number,
  what: string,
): { body: BodyInit; headers: Record<string, string> } {
  if (typeof body === "string") {
    if (body.length * 3 <= limit) return { body, headers: {} };
    if (body.length > limit) throw bodyTooLarge(what, limit);
    return boundedBody(new TextEncoder().encode(body), limit, what);
  }
  if (body.length > limit) throw bodyTooLarge(what, limit);
  return { body: body as BodyInit, headers: { "x-pelmora-length": String(body.length) } };
}

/** Calls a program command with one JSON object of arguments. */
export async function invoke<T = unknown>(command: CommandName, args: Record<string, unknown> = {}): Promise<T> {
  const sent = boundedBody(JSON.stringify(args), commandBodyLimit(command), `il comando \`${command}\``);
  const response = await fetch(`${ORIGIN}/__ipc/${command}`, {
    method: "POST",
    headers: { ...sent.headers, "content-type": "application/json", "x-pelmora-token": internals().token },
    body: sent.body,
  });
  return (await readReply(response)) as T;
}

/** Calls a raw-body command: the bytes as body, its arguments as request headers. */
export async function invokeRaw<T = unknown>(
  command: RawCommandName,
  bytes: Uint8Array,
  headers: Record<string, string>,
): Promise<T> {
  const sent = boundedBody(bytes, commandBodyLimit(command), `il comando \`${command}\``);
  const response = await fetch(`${ORIGIN}/__ipc/${command}`, {
    method: "POST",
    headers: {
      ...headers,
      ...sent.headers,
      "content-type": "application/octet-stream",
      "x-pelmora-token": internals().token,
    },
    body: sent.body,
  });
  return (await readReply(response)) as T;
}

/** Calls one of the shell's own facilities (folder picker, opener, window, notifications). */
export async function shellCall<T = unknown>(op: ShellOperation, args: Record<string, unknown> = {}): Promise<T> {
  const sent = boundedBody(JSON.stringify(args), SHELL_BODY_LIMIT, `la funzione \`${op}\``);
  const response = await fetch(`${ORIGIN}/__shell/${op}`, {
    method: "POST",
    headers: { ...sent.headers, "content-type": "application/json", "x-pelmora-token": internals().token },
    body: sent.body,
  });
  return (await readReply(response)) as T;
}

/** Subscribes to a program event; the returned function ends the subscription. */
export function listen(event: string, handler: (payload: unknown) => void): () => void {
  const shell = internals();
  const id = shell.listen(event, handler);
  return () => shell.unlisten(id);
}

/**
 * Subscribes to an output event a run of lines at a time ({id, stream?, text, count}: `count`
 * lines in `text`, each followed by a line feed); the returned function ends it.
 */
export function listenRuns(event: string, handler: (run: unknown) => void): () => void {
  const shell = internals();
  const id = shell.listenRuns(event, handler);
  return () => shell.unlisten(id);
}

let nextRequest = 1;

function headerPairs(headers: HeadersInit | undefined): [string, string][] {
  return [...new Headers(headers ?? {}).entries()];
}

async function bodyBytes(body: BodyInit | null | undefined): Promise<Uint8Array | undefined> {
  if (body === null || body === undefined) return undefined;
  return new Uint8Array(await new Response(body).arrayBuffer());
}

type ShellPost = (meta: Record<string, unknown>, sent: BodyInit) => Promise<Response>;

/** Hands the body to the shell's client: a continued body as what follows its kept start. */
export async function handOver(post: ShellPost, body: BodyInit | null | undefined): Promise<Response> {
  if (body instanceof HeldRun) {
    // A piece that continues the run goes after what the shell kept of it so far.
    const keep = { stamp: body.stamp, bytes: body.bytes };
    return post({ keepOnly: true, ...(body.continues ? { prefix: body.stamp } : {}), keep }, body.text);
  }
  if (body instanceof ContinuedBody) {
    // The whole body goes when the shell no longer holds the start (another start, eviction).
    const keep = body.keep;
    const place = body.at === undefined ? {} : { at: body.at };
    const continued =
      body.start === undefined ? undefined : await post({ prefix: body.start, ...place, keep }, body.rest);
    if (continued && continued.headers.get("x-pelmora-http-prefix") !== "miss") return continued;
    return post({ keep }, body.whole());
  }
  // Text goes as it is (the engine encodes it as UTF-8, as it would for any request): a long
  // chat's request is not copied through a byte buffer first.
  const sent = typeof body === "string" ? body : ((await bodyBytes(body)) ?? new Uint8Array(0));
  return post({}, sent as BodyInit);
}

/** How the shell's transfer `id` ended: undefined when whole, else the error of its cut. */
async function bodyEnding(id: string): Promise<unknown> {
  const response = await fetch(`${ORIGIN}/__http_end/${id}`, {
    method: "POST",
    headers: { "x-pelmora-token": internals().token },
  });
  const told = (await response.json()) as { whole?: boolean; reason?: string };
  return told.whole === true ? undefined : new TypeError(told.reason ?? "esito del trasferimento sconosciuto");
}

/**
 * HTTP outside the page's cross-origin rules: the shell makes the request and streams the
 * answer back. Status and headers are passed through; aborting the signal aborts upstream.
 */
export async function httpFetch(input: string | URL | Request, init: RequestInit = {}): Promise<Response> {
  const request = input instanceof Request ? input : undefined;
  // The shell's HTTP client is handed the address as a browser would read it.
  const address = httpUrl(request ? request.url : String(input));
  if (!address.ok) throw new Error(`Indirizzo non consentito: ${address.reason}`);
  const url = address.url;
  const method = (init.method ?? request?.method ?? "GET").toUpperCase();
  const headers = headerPairs(init.headers ?? request?.headers);
  const body =
    init.body ?? (request && method !== "GET" && method !== "HEAD" ? await request.arrayBuffer() : undefined);
  const signal = init.signal ?? request?.signal ?? undefined;
  if (signal?.aborted) throw signal.reason ?? new DOMException("Aborted", "AbortError");

  const id = `${Date.now().toString(36)}-${nextRequest++}`;
  const cancel = () => {
    void fetch(`${ORIGIN}/__http_cancel/${id}`, {
      method: "POST",
      headers: { "x-pelmora-token": internals().token },
    }).catch(() => undefined);
  };
  signal?.addEventListener("abort", cancel, { once: true });
  const post: ShellPost = async (meta, sent) =>
    fetch(`${ORIGIN}/__http/${id}`, {
      method: "POST",
      headers: {
        "content-type": "application/octet-stream",
        "x-pelmora-token": internals().token,
        // Percent-encoded: header values must stay ASCII, URLs and header values may not be.
        "x-pelmora-http": encodeURIComponent(JSON.stringify({ url, method, headers, ...meta })),
      },
      body: sent,
      signal,
    });
  let response: Response;
  try {
    response = await handOver(post, body);
    await settle(response);
  } catch (err) {
    signal?.removeEventListener("abort", cancel);
    throw err;
  }
  const status = Number(response.headers.get("x-pelmora-http-status") ?? response.status);
  const pairs = JSON.parse(response.headers.get("x-pelmora-http-headers") ?? "[]") as [string, string][];
  const upstream = new Headers();
  for (const [name, value] of pairs) {
    try {
      upstream.append(name, value);
    } catch {
      // a header the page's Headers cannot hold is dropped
    }
  }
  const nullBody = status === 204 || status === 205 || status === 304 || method === "HEAD";
  // A relayed body ends as a body does even when it was cut: the shell tells how it ended.
  const ending = response.headers.get("x-pelmora-http-ending") === "ask" ? () => bodyEnding(id) : undefined;
  const answer = nullBody || !response.body ? null : keptBeforeFailure(response.body, ending);
  const result = new Response(answer, {
    status: status >= 200 && status <= 599 ? status : 599,
    statusText: response.headers.get("x-pelmora-http-reason") ?? "",
    headers: upstream,
  });
  Object.defineProperty(result, "url", { value: url });
  return result;
}
