// Provider failures turned into texts that tell the user what to check.
import { readTextWithin } from "../backend/boundedRead";
import { messages } from "../texts/index";

/** The longest quiet stretch inside an answer (a stream, a whole body, an error's body). */
export const STREAM_IDLE_MS = 120_000;
/** The most bytes of an answer read whole (a JSON answer, a model list, an error's body). */
export const WHOLE_ANSWER_BYTES = 32 * 1024 * 1024;

/** A non-2xx answer. `raw` is the body, or the status text when the body is empty. */
export class ProviderError extends Error {
  constructor(
    message: string,
    readonly status: number,
    readonly raw: string,
  ) {
    super(message);
    this.name = "ProviderError";
  }
}

/** An `error` event inside a successful stream. `raw` is the event's text. */
export class ProviderStreamError extends Error {
  constructor(
    message: string,
    readonly raw: string,
  ) {
    super(message);
    this.name = "ProviderStreamError";
  }
}

/** Network failures, stream errors, timeouts, rate limits and server errors are worth retrying. */
export function isRetryable(error: unknown): boolean {
  if (!(error instanceof ProviderError)) return true;
  return error.status === 408 || error.status === 429 || error.status >= 500;
}

const OVERFLOW =
  /context size|context length|context window|maximum context|context_length_exceeded|prompt is too long|too many tokens|exceeds? the (?:model(?:'s|s)? )?(?:max|context)/i;

const LIMIT = [
  /(?:context size|context length|context window)\D{0,30}?(\d+)\s*tokens/i,
  /maximum context length is (\d+)/i,
  />\s*(\d+)\s*maximum/i,
];

const ACTUAL = [
  /request \((\d+) tokens\)/i,
  /resulted in (\d+) tokens/i,
  /too long:\s*(\d+) tokens/i,
  /(\d+) tokens? (?:in|of) (?:the )?(?:messages|prompt|input)/i,
];

function firstNumber(text: string, patterns: RegExp[]): number | undefined {
  for (const pattern of patterns) {
    const found = pattern.exec(text);
    if (found) {
      const n = Number(found[1]);
      return n > 0 ? n : undefined;
    }
  }
  return undefined;
}

/**
 * Recognises a provider's "the conversation does not fit" message. The ratio (limit ÷ actual)
 * is given when both counts can be read and the actual one is over the limit.
 */
export function detectContextOverflow(text: string): { ratio?: number } | undefined {
  const plain = text.replace(/,(?=\d{3})/g, "");
  if (!OVERFLOW.test(plain)) return undefined;
  const limit = firstNumber(plain, LIMIT);
  const actual = firstNumber(plain, ACTUAL);
  return limit !== undefined && actual !== undefined && actual > limit ? { ratio: limit / actual } : {};
}

function detailOf(body: string): string {
  let detail = body.slice(0, 500);
  try {
    const json: unknown = JSON.parse(body);
    if (typeof json === "object" && json !== null) {
      const j = json as { error?: { message?: unknown }; message?: unknown };
      const inner = typeof j.error === "object" && j.error !== null ? j.error.message : undefined;
      if (typeof inner === "string") detail = inner;
      else if (typeof j.message === "string") detail = j.message;
    }
  } catch {
    // not JSON: the start of the body is the detail
  }
  return detail;
}

function hintFor(status: number): string {
  if (status === 401 || status === 403) return " Controlla la chiave API.";
  if (status === 404) return " Controlla l'URL base del provider e il nome del modello.";
  return "";
}

/**
 * The error of a non-2xx answer; `extra` is appended, unless the body tells of a context overflow.
 * The body is read under the bounds of an answer: one that stalls or grows past them counts as empty.
 */
export async function buildProviderError(response: Response, extra = ""): Promise<ProviderError> {
  const bounds = { idleMs: STREAM_IDLE_MS, maxBytes: WHOLE_ANSWER_BYTES };
  const body = await readTextWithin(response, bounds).catch(() => "");
  const detail = detailOf(body) || response.statusText;
  const tail = detectContextOverflow(body) ? messages.context.overflow : extra;
  const message = `Errore ${response.status}: ${detail}.${hintFor(response.status)}${tail}`;
  return new ProviderError(message, response.status, body || response.statusText);
}

/**
 * The error a successful answer's JSON body stands for: a body that holds only an `error` (no
 * answer, no list) is that error, with its message.
 */
export function errorInAnswer(json: unknown, raw: string): ProviderStreamError | undefined {
  if (typeof json !== "object" || json === null) return undefined;
  const { error, choices, data, models } = json as Record<string, unknown>;
  if (!error || choices !== undefined || data !== undefined || models !== undefined) return undefined;
  const message = typeof error === "object" ? (error as { message?: unknown }).message : error;
  return new ProviderStreamError(typeof message === "string" && message !== "" ? message : "Errore dal provider", raw);
}

/** The hints appended to a 400 or 422 answer of a chat request. */
export function rejectedHints(request: { responseFormat?: unknown; params?: unknown }): string {
  return (request.responseFormat ? messages.schema.rejected : "") + (request.params ? messages.params.rejected : "");
}
