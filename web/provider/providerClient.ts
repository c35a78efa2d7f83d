// The page's connection to language models: any provider that speaks the OpenAI-compatible
// HTTP interface, reached only through the facade's fetch. One call, one request; nothing
// is kept between calls.
import type { BackendFacade } from "../backend/types";
import type { ProviderConfig } from "../storage/config";
import { ContinuedBody, HeldRun } from "../backend/continuedBody";
import { keptWith, repeatsUpTo } from "../storage/kept";
import { nextTask } from "../storage/nextTask";
import { PeerLimitError, readTextWithin, readWithin, requestSignal, within } from "../backend/boundedRead";
import { isAbortError } from "../backend/errors";
import { messages } from "../texts/index";
import {
  buildProviderError,
  errorInAnswer,
  ProviderStreamError,
  rejectedHints,
  STREAM_IDLE_MS,
  WHOLE_ANSWER_BYTES,
} from "./providerErrors";
import { TextDeltaReader } from "./providerDelta";
import { addJsonPieces, piecesOfRead, type StreamEnd } from "./providerEvents";
import { parseModelList } from "./providerParse";
import { SseParser } from "./providerSse";
import type {
  ChatRequest,
  FunctionToolSpec,
  JsonSchemaFormat,
  ModelInfo,
  ProviderMessage,
  StreamPiece,
} from "./providerTypes";

/** The only facade method the client needs. */
export type HttpClient = Pick<BackendFacade, "fetch"> & Partial<Pick<BackendFacade, "keepsBodyStarts">>;

type Provider = Pick<ProviderConfig, "baseUrl" | "apiKey">;

const PROMPT_CACHE_HOST = "openrouter.ai";

/**
 * The longest wait for the answer to a chat request to begin: a provider may think for minutes
 * over a long prompt before it sends its headers.
 */
export const ANSWER_WAIT_MS = 300_000;
export { STREAM_IDLE_MS, WHOLE_ANSWER_BYTES };

/** A bound reached while waiting on the provider, as the stream error the turn retries. */
function quietError(err: PeerLimitError): ProviderStreamError {
  const seconds = Math.round(err.bound / 1000);
  const text =
    err.limit === "size"
      ? messages.limits.providerTooLarge(Math.round(err.bound / (1024 * 1024)))
      : err.limit === "idle"
        ? messages.limits.providerQuiet(seconds)
        : messages.limits.providerNoAnswer(seconds);
  return new ProviderStreamError(text, "");
}

/**
 * What a failure while reading an answer's body becomes: a bound reached is said as such; a
 * transfer that broke (reset, cut short, undecodable) is a stream error the turn retries, with
 * what had arrived kept; a stop stays a stop.
 */
function readFailure(err: unknown): unknown {
  if (err instanceof PeerLimitError) return quietError(err);
  if (isAbortError(err) || err instanceof ProviderStreamError) return err;
  const reason = err instanceof Error ? err.message : String(err);
  return new ProviderStreamError(messages.limits.providerCut(reason), "");
}

/** A whole answer's JSON, read within the bounds of an answer. */
async function answerJson(response: Response): Promise<unknown> {
  let text: string;
  try {
    text = await readTextWithin(response, { idleMs: STREAM_IDLE_MS, maxBytes: WHOLE_ANSWER_BYTES });
  } catch (err) {
    throw readFailure(err);
  }
  const json: unknown = JSON.parse(text);
  const error = errorInAnswer(json, text);
  if (error) throw error;
  return json;
}

export function providerUrl(provider: Pick<ProviderConfig, "baseUrl">, path: "/models" | "/chat/completions"): string {
  return provider.baseUrl.trim().replace(/\/+$/, "") + path;
}

export function providerHeaders(provider: Pick<ProviderConfig, "apiKey">): Record<string, string> {
  const headers: Record<string, string> = { "Content-Type": "application/json" };
  const key = provider.apiKey.trim();
  if (key !== "") headers.Authorization = `Bearer ${key}`;
  return headers;
}

/** Whether the request should carry a prompt-cache marker (Anthropic models behind OpenRouter). */
export function usesPromptCache(provider: Pick<ProviderConfig, "baseUrl">, model: string): boolean {
  let host: string;
  try {
    host = new URL(provider.baseUrl.trim()).hostname;
  } catch {
    return false;
  }
  const onService = host === PROMPT_CACHE_HOST || host.endsWith(`.${PROMPT_CACHE_HOST}`);
  return onService && (model.startsWith("anthropic/") || model.startsWith("~anthropic/"));
}

export async function fetchModels(http: HttpClient, provider: Provider, signal?: AbortSignal): Promise<ModelInfo[]> {
  const response = await http.fetch(providerUrl(provider, "/models"), {
    method: "GET",
    headers: providerHeaders(provider),
    signal,
  });
  if (!response.ok) throw await buildProviderError(response);
  return parseModelList(await answerJson(response));
}

export async function fetchModelIds(http: HttpClient, provider: Provider, signal?: AbortSignal): Promise<string[]> {
  return (await fetchModels(http, provider, signal)).map((m) => m.id);
}

/** The body of a streamed chat request; model parameters come first, under their API names. */
export interface ChatBody {
  model: string;
  messages: ProviderMessage[];
  tools?: FunctionToolSpec[];
  stream: true;
  stream_options?: { include_usage: boolean };
  response_format?: JsonSchemaFormat;
  /** Asks OpenRouter to cache the prompt of Anthropic models. */
  cache_control?: { type: "ephemeral" };
}

export function buildChatBody(provider: Provider, request: ChatRequest): ChatBody {
  const body: ChatBody = {
    ...request.params,
    model: request.model,
    messages: request.messages,
    tools: request.tools,
    stream: true,
    stream_options: { include_usage: true },
  };
  if (request.responseFormat) body.response_format = request.responseFormat;
  if (!request.tools || request.tools.length === 0) delete body.tools;
  if (usesPromptCache(provider, request.model)) body.cache_control = { type: "ephemeral" };
  return body;
}

/** A message's JSON and its length in UTF-8 bytes. */
interface MessageText {
  text: string;
  bytes: number;
}

/**
 * Each request message's JSON, kept with the message: the messages of a long history are the
 * same objects from turn to turn, so each is turned into text once.
 */
const messageJson = new WeakMap<object, MessageText>();

const encoder = new TextEncoder();

/** The UTF-8 length of `text`; JSON text is mostly ASCII, whose length is its own. */
function utf8Bytes(text: string): number {
  return /^[\u0000-\u007f]*$/.test(text) ? text.length : encoder.encode(text).length;
}

/**
 * A body's text in three parts: up to and with the opening bracket of its messages, each
 * message's text, and what follows the messages' closing bracket; with how many characters
 * were made afresh rather than kept.
 */
export interface BodyParts {
  head: string;
  texts: string[];
  bytes: number[];
  tail: string;
  fresh: number;
}

/** The messages whose texts were last made, to go on from (short lists go around it). */
let lastTexts: { list: readonly ProviderMessage[]; head: number; texts: string[]; bytes: number[] } | undefined;
const TEXTS_RUN_FROM = 64;

/**
 * The messages' texts, each kept with its message. A plain loop into lists of the right
 * length: the engine runs Array.from with a mapping function through the iterator protocol,
 * several times slower over a history of thousands of messages.
 */
function messageTexts(list: readonly ProviderMessage[], parts: BodyParts): void {
  // The history after the system messages repeats the last body's: its texts are taken over.
  let head = 0;
  while (head < list.length && head < 2 && list[head].role === "system") head++;
  const last = lastTexts?.head === head ? lastTexts : undefined;
  const upTo = last ? repeatsUpTo(list, last.list, head) : 0;
  const taken = last && upTo > head;
  const texts = taken ? last.texts.slice(0, upTo) : new Array<string>(list.length);
  const bytes = taken ? last.bytes.slice(0, upTo) : new Array<number>(list.length);
  const make = (i: number) => {
    const kept = keptWith(messageJson, list[i], () => {
      const text = JSON.stringify(list[i]) ?? "null";
      parts.fresh += text.length;
      return { text, bytes: utf8Bytes(text) };
    });
    texts[i] = kept.text;
    bytes[i] = kept.bytes;
  };
  for (let i = 0; i < head; i++) make(i);
  for (let i = taken ? upTo : head; i < list.length; i++) make(i);
  parts.texts = texts;
  parts.bytes = bytes;
  if (list.length >= TEXTS_RUN_FROM) lastTexts = { list, head, texts, bytes };
}

export function chatBodyParts(body: ChatBody): BodyParts {
  const parts: BodyParts = { head: "", texts: [], bytes: [], tail: "", fresh: 0 };
  const before: string[] = [];
  const after: string[] = [];
  let messagesSeen = false;
  for (const [key, value] of Object.entries(body)) {
    if (key === "messages" && Array.isArray(value) && !messagesSeen) {
      messageTexts(value as ProviderMessage[], parts);
      messagesSeen = true;
      continue;
    }
    const text = JSON.stringify(value);
    parts.fresh += text?.length ?? 0;
    // Values JSON leaves out (undefined, functions) are left out here too.
    if (text !== undefined) (messagesSeen ? after : before).push(`${JSON.stringify(key)}:${text}`);
  }
  if (!messagesSeen) {
    parts.head = `{${before.join(",")}}`;
    return parts;
  }
  before.push(`"messages":[`);
  parts.head = `{${before.join(",")}`;
  parts.tail = `]${after.map((field) => `,${field}`).join("")}}`;
  return parts;
}

/** The whole text of a body's parts. */
function wholeText(parts: BodyParts): string {
  return `${parts.head}${parts.texts.join(",")}${parts.tail}`;
}

/** The body as JSON text, the same as JSON.stringify(body). */
export function chatBodyText(body: ChatBody): string {
  return wholeText(chatBodyParts(body));
}

/**
 * The start of a body the shell was asked to keep: its head and its messages' texts; or a run
 * of messages held ahead of a request (no head), which a body repeats from its message `from`.
 */
interface KeptStart {
  stamp: string;
  head: string | undefined;
  texts: readonly string[];
  from: number;
}

/** The starts most recently handed to the shell, newest first; the shell keeps as many. */
export interface KeptStarts {
  list: KeptStart[];
}

/** How many body starts the page remembers; the shell keeps at least as many. */
const KEPT_STARTS = 8;

/** The starts this page handed to the shell's HTTP client. */
const pageStarts: KeptStarts = { list: [] };

/** How many of `texts` the kept start holds, or -1 when it is not a start of them. */
function sharedTexts(start: KeptStart, head: string, texts: readonly string[]): number {
  if (start.head !== head || start.texts.length > texts.length) return -1;
  // Each text was kept with its message, so a repeated history compares by reference.
  for (let i = 0; i < start.texts.length; i++) if (start.texts[i] !== texts[i]) return -1;
  return start.texts.length;
}

/** How many of `texts` a held run covers, or -1 when they do not repeat it at its place. */
function heldTexts(run: KeptStart, texts: readonly string[]): number {
  const { from } = run;
  if (run.texts.length === 0 || from + run.texts.length > texts.length) return -1;
  for (let i = 0; i < run.texts.length; i++) if (run.texts[i] !== texts[from + i]) return -1;
  return run.texts.length;
}

/**
 * The body for the shell's HTTP client: the rest after the longest start it was asked to keep
 * (by this page, for an earlier request) that this body repeats, and this body's own start
 * (its head and messages) to keep under a new stamp for the next request.
 */
export function continuedBody(
  parts: BodyParts,
  starts: KeptStarts = pageStarts,
  newStamp: () => string = () => crypto.randomUUID(),
): ContinuedBody {
  const { head, texts, tail } = parts;
  let best: KeptStart | undefined;
  let shared = -1;
  for (const start of starts.list) {
    const count = start.head === undefined ? heldTexts(start, texts) : sharedTexts(start, head, texts);
    if (count > shared) [best, shared] = [start, count];
  }
  let bytes = utf8Bytes(head) + Math.max(0, texts.length - 1);
  for (const size of parts.bytes) bytes += size;
  const keep = { stamp: newStamp(), bytes };
  starts.list = [{ stamp: keep.stamp, head, texts, from: 0 }, ...starts.list].slice(0, KEPT_STARTS);
  const whole = () => wholeText(parts);
  if (!best) return new ContinuedBody(undefined, whole(), keep, whole);
  // A held run goes after the body's own start (its head and the messages before the run).
  const from = best.head === undefined ? best.from : 0;
  const end = from + shared;
  const before = best.head === undefined ? `${head}${texts.slice(0, from).join(",")}${from > 0 ? "," : ""}` : "";
  const rest = `${before}${end > 0 && texts.length > end ? "," : ""}${texts.slice(end).join(",")}${tail}`;
  return new ContinuedBody(best.stamp, rest, keep, whole, before === "" ? undefined : utf8Bytes(before));
}

/** How long the shell may take to keep a run handed over ahead (it only copies it). */
const HOLD_WAIT_MS = 10_000;

/**
 * Characters of a held run handed over at a time: each piece is a task of its own, since
 * handing text to the shell costs the page's thread in proportion to its size.
 */
const HELD_PIECE = 256 * 1024;
/** Messages whose texts are made in one task. */
const HELD_TEXTS_STEP = 2_000;

/** Hands one piece of a held run to the shell; true when it kept it. */
async function holdPiece(http: HttpClient, provider: Provider, piece: HeldRun): Promise<boolean> {
  const gaveUp = new AbortController();
  const response = await within(
    http.fetch(providerUrl(provider, "/chat/completions"), {
      method: "POST",
      body: piece as unknown as BodyInit,
      signal: gaveUp.signal,
    }),
    HOLD_WAIT_MS,
    (err) => gaveUp.abort(err),
  );
  await response.body?.cancel().catch(() => undefined);
  // Kept: 204. A shell that lost the run's start meanwhile answers its miss instead.
  return response.status === 204;
}

/**
 * Hands the shell the messages of a later request from its message `from` on, ahead of that
 * request (the history of a chat just opened, which its first send repeats after its own
 * system prompt): that send then hands over only the rest. The messages' texts are kept with
 * them as a send keeps them; the run goes in pieces of about HELD_PIECE characters, each in a
 * task of its own and each continuing the one before under the same stamp. True when the
 * shell kept the whole run.
 */
export async function holdMessages(
  http: HttpClient,
  provider: Provider,
  messages: readonly ProviderMessage[],
  from: number,
  /** True once the run is no longer wanted (a send began): it then stops between tasks. */
  stop: () => boolean = () => false,
  starts: KeptStarts = pageStarts,
  newStamp: () => string = () => crypto.randomUUID(),
): Promise<boolean> {
  if (!http.keepsBodyStarts || messages.length <= from) return false;
  const parts: BodyParts = { head: "", texts: [], bytes: [], tail: "", fresh: 0 };
  // The texts over ever longer parts of the list, each going on from the one before.
  for (let end = Math.min(messages.length, from + HELD_TEXTS_STEP); ; end += HELD_TEXTS_STEP) {
    messageTexts(end >= messages.length ? messages : messages.slice(0, end), parts);
    if (end >= messages.length) break;
    await nextTask();
    if (stop()) return false;
  }
  const texts = parts.texts.slice(from);
  const stamp = newStamp();
  let bytes = 0;
  for (let at = 0; at < texts.length;) {
    await nextTask();
    if (stop()) return false;
    let end = at;
    let chars = 0;
    for (; end < texts.length && (end === at || chars + texts[end].length <= HELD_PIECE); end++) {
      chars += texts[end].length + 1;
      bytes += parts.bytes[from + end] + (end > 0 ? 1 : 0);
    }
    const text = `${at > 0 ? "," : ""}${texts.slice(at, end).join(",")}`;
    if (!(await holdPiece(http, provider, new HeldRun(stamp, text, bytes, at > 0)))) return false;
    at = end;
  }
  // Known only once the shell has it: a send meanwhile hands over its whole body.
  starts.list = [{ stamp, head: undefined, texts, from }, ...starts.list].slice(0, KEPT_STARTS);
  return true;
}

/**
 * Characters of a body made afresh past which it is handed over in a task of its own. Below
 * it (a long chat whose messages' texts were all kept, a short chat) the text took a few
 * milliseconds, and waiting a task would let the chat's redraw for the new message go first.
 */
const FRESH_TEXT_TASK = 256 * 1024;

/** Control characters become blanks, white space is collapsed, at most 120 characters. */
function cleanRoutedVia(header: string | null): string {
  if (!header) return "";
  return header
    .replace(/[\u0000-\u001f\u007f]/g, " ")
    .replace(/\s+/g, " ")
    .trim()
    .slice(0, 120);
}

/**
 * Sends one streamed chat request and yields its pieces as the bytes arrive. A 400 or 422 is
 * answered by one resend without the streaming options and the cache marker, which some
 * providers refuse. Stopping the iteration cancels the answer's body.
 */
export async function* streamChat(
  http: HttpClient,
  provider: Provider,
  request: ChatRequest,
  signal?: AbortSignal,
): AsyncGenerator<StreamPiece, void, undefined> {
  // Follows the caller's signal; a bound that is reached aborts it, which lets the peer go.
  const link = requestSignal(signal);
  try {
    yield* streamAnswer(http, provider, request, link);
  } catch (err) {
    throw err instanceof PeerLimitError ? quietError(err) : err;
  } finally {
    link.dispose();
  }
}

/** Posts the chat body, bounded by the wait for the answer's start. */
async function sendChatBody(
  http: HttpClient,
  provider: Provider,
  body: ReturnType<typeof buildChatBody>,
  link: ReturnType<typeof requestSignal>,
): Promise<Response> {
  const parts = chatBodyParts(body);
  // The shell's client keeps the start of each body: a long chat's next request hands over
  // only what it adds. Any other client gets the text.
  const sent = http.keepsBodyStarts && parts.tail !== "" ? continuedBody(parts) : wholeText(parts);
  // The body's text and its hand-over to the engine each take tens of milliseconds for a
  // request with a large attachment: the hand-over then runs in a task of its own.
  if (parts.fresh > FRESH_TEXT_TASK) await nextTask();
  return within(
    http.fetch(providerUrl(provider, "/chat/completions"), {
      method: "POST",
      headers: providerHeaders(provider),
      body: sent as BodyInit,
      signal: link.signal,
    }),
    ANSWER_WAIT_MS,
    (err) => link.abort(err),
  );
}

/** The successful answer to the chat request, after the one resend a 400 or 422 gets. */
async function answerOf(
  http: HttpClient,
  provider: Provider,
  request: ChatRequest,
  link: ReturnType<typeof requestSignal>,
): Promise<Response> {
  const body = buildChatBody(provider, request);
  const send = () => sendChatBody(http, provider, body, link);

  let response = await send();
  if (response.status === 400 || response.status === 422) {
    await response.body?.cancel().catch(() => undefined);
    delete body.stream_options;
    delete body.cache_control;
    response = await send();
  }
  if (!response.ok) {
    const rejected = response.status === 400 || response.status === 422;
    throw await buildProviderError(response, rejected ? rejectedHints(request) : "");
  }
  return response;
}

async function* streamAnswer(
  http: HttpClient,
  provider: Provider,
  request: ChatRequest,
  link: ReturnType<typeof requestSignal>,
): AsyncGenerator<StreamPiece, void, undefined> {
  const response = await answerOf(http, provider, request, link);
  const routedVia = cleanRoutedVia(response.headers.get("x-routed-via"));
  if (routedVia !== "") yield { type: "routed", routedVia };

  const contentType = response.headers.get("content-type") ?? "";
  if (contentType.includes("application/json") || !response.body) {
    const out: StreamPiece[] = [];
    addJsonPieces(await answerJson(response), out);
    yield* out;
    return;
  }

  const reader = response.body.getReader();
  const decoder = new TextDecoder("utf-8");
  const parser = new SseParser();
  const deltas = new TextDeltaReader();
  // The answer ends at its closing "[DONE]", whatever the connection does after it, or at the
  // body's whole end; a body the shell reports as cut fails its read, which is a retryable
  // stream error after the pieces that came.
  const end: StreamEnd = { reached: false };
  let finished = false;
  try {
    for (;;) {
      // A stream that stays quiet (mid-answer or mid tool call) is given up, the pieces so far kept.
      const { done, value } = await readWithin(reader, STREAM_IDLE_MS).catch((err: unknown) => {
        if (err instanceof PeerLimitError) link.abort(err);
        throw readFailure(err);
      });
      if (done) break;
      const text = decoder.decode(value, { stream: true });
      // A loop, not yield*: delegating to a plain iterator from an async generator wraps each
      // piece in promises of its own.
      for (const piece of piecesOfRead((events) => parser.feedTo(text, events), deltas, end)) yield piece;
      // Nothing after "[DONE]" is read: the body is let go (finally).
      if (end.reached) return;
    }
    finished = true;
    for (const piece of piecesOfRead((events) => parser.endTo(events, decoder.decode()), deltas, end)) yield piece;
  } finally {
    if (!finished) await reader.cancel().catch(() => undefined);
    reader.releaseLock();
  }
}
