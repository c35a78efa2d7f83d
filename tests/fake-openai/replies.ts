// Builders of what OpenAI-compatible servers send: stream chunks, SSE framing, usage,
// tool-call fragments and the error bodies of common failures.
import type { ScriptedReply } from "./server";

const SSE_HEADERS = { "content-type": "text/event-stream; charset=utf-8", "cache-control": "no-cache" };

let serial = 0;

export interface DeltaFields {
  role?: "assistant";
  content?: string | null;
  reasoning_content?: string;
  reasoning?: string;
  tool_calls?: ToolCallFragment[];
}

export interface ToolCallFragment {
  /** Some providers leave it out; clients then use the position in the list. */
  index?: number;
  id?: string;
  type?: "function";
  function?: { name?: string; arguments?: string };
}

/** One chat.completion.chunk with a single choice. */
export function chunk(delta: DeltaFields, finishReason: string | null = null, model = "fake-model"): object {
  return {
    id: `chatcmpl-fake-${++serial}`,
    object: "chat.completion.chunk",
    created: 1_700_000_000,
    model,
    choices: [{ index: 0, delta, logprobs: null, finish_reason: finishReason }],
  };
}

/** The closing usage chunk that `stream_options.include_usage` asks for (no choices). */
export function usageChunk(prompt: number, completion: number, cached?: number): object {
  return {
    id: `chatcmpl-fake-${++serial}`,
    object: "chat.completion.chunk",
    created: 1_700_000_000,
    model: "fake-model",
    choices: [],
    usage: {
      prompt_tokens: prompt,
      completion_tokens: completion,
      total_tokens: prompt + completion,
      ...(cached === undefined ? {} : { prompt_tokens_details: { cached_tokens: cached } }),
    },
  };
}

/** A whole (non-streamed) chat.completion answer. */
export function completion(content: string, usage?: { prompt: number; completion: number }): object {
  return {
    id: `chatcmpl-fake-${++serial}`,
    object: "chat.completion",
    created: 1_700_000_000,
    model: "fake-model",
    choices: [
      { index: 0, message: { role: "assistant", content, refusal: null }, logprobs: null, finish_reason: "stop" },
    ],
    ...(usage
      ? {
          usage: {
            prompt_tokens: usage.prompt,
            completion_tokens: usage.completion,
            total_tokens: usage.prompt + usage.completion,
          },
        }
      : {}),
  };
}

/** One SSE event carrying a JSON value (or a text as it is). */
export function sseEvent(data: unknown): string {
  return `data: ${typeof data === "string" ? data : JSON.stringify(data)}\n\n`;
}

export const SSE_DONE = "data: [DONE]\n\n";

/** The UTF-8 bytes of a text cut at the given byte offsets (to split characters and lines). */
export function splitBytes(text: string, ...offsets: number[]): Uint8Array[] {
  const bytes = new TextEncoder().encode(text);
  const cuts = [0, ...offsets, bytes.length];
  return cuts.slice(1).map((end, i) => bytes.slice(cuts[i], end));
}

/** The UTF-8 bytes of a text cut one byte into the first occurrence of each given character. */
export function splitInside(text: string, ...characters: string[]): Uint8Array[] {
  const encoder = new TextEncoder();
  const offsets = characters.map((c) => {
    const at = text.indexOf(c);
    if (at < 0 || encoder.encode(c).length < 2) throw new Error(`cannot cut inside ${JSON.stringify(c)}`);
    return encoder.encode(text.slice(0, at)).length + 1;
  });
  return splitBytes(text, ...offsets.sort((a, b) => a - b));
}

/** A streamed answer: the given raw pieces, with event-stream headers. */
export function streamReply(chunks: (string | Uint8Array)[], extra: Partial<ScriptedReply> = {}): ScriptedReply {
  return { ...extra, headers: { ...SSE_HEADERS, ...extra.headers }, chunks };
}

/** A streamed answer of whole events, one event per write, ending with [DONE]. */
export function eventsReply(events: unknown[], extra: Partial<ScriptedReply> = {}): ScriptedReply {
  return streamReply([...events.map(sseEvent), SSE_DONE], extra);
}

let toolCallCount = 0;

/**
 * A streamed answer that calls one tool with `args` (as JSON) and nothing else. Without an
 * `id`, each call gets one of its own.
 */
export function toolCallReply(name: string, args: unknown, id = `call_${name}_${++toolCallCount}`): ScriptedReply {
  return eventsReply([
    chunk({ role: "assistant", content: null }),
    chunk({ tool_calls: [{ index: 0, id, type: "function", function: { name, arguments: JSON.stringify(args) } }] }),
    chunk({}, "tool_calls"),
  ]);
}

/** A short streamed text answer with usage, split into the given fragments. */
export function textReply(fragments: string[], usage = { prompt: 12, completion: 5 }): ScriptedReply {
  return eventsReply([
    chunk({ role: "assistant", content: "" }),
    ...fragments.map((f) => chunk({ content: f })),
    chunk({}, "stop"),
    usageChunk(usage.prompt, usage.completion),
  ]);
}

/** An OpenAI-style error answer. */
export function errorReply(
  status: number,
  message: string,
  type = "invalid_request_error",
  code: string | null = null,
): ScriptedReply {
  return { status, body: { error: { message, type, param: null, code } } };
}

/** Error answers as real providers give them. */
export const failures = {
  unauthorized: () =>
    errorReply(401, "Incorrect API key provided: sk-fake.", "invalid_request_error", "invalid_api_key"),
  notFound: () =>
    errorReply(
      404,
      "The model `nope` does not exist or you do not have access to it.",
      "invalid_request_error",
      "model_not_found",
    ),
  badRequest: () => errorReply(400, "Unrecognized request argument supplied: stream_options"),
  unprocessable: () => ({
    status: 422,
    body: { detail: [{ loc: ["body", "response_format"], msg: "field not supported" }] },
  }),
  payloadTooLarge: () => ({
    status: 413,
    statusText: "Payload Too Large",
    headers: { "content-type": "text/html" },
    body: "<html><head><title>413 Request Entity Too Large</title></head><body><center><h1>413 Request Entity Too Large</h1></center></body></html>",
  }),
  overflow: () =>
    errorReply(
      400,
      "This model's maximum context length is 8,192 tokens. However, your messages resulted in 9,000 tokens. Please reduce the length of the messages.",
      "invalid_request_error",
      "context_length_exceeded",
    ),
  overloaded: () => errorReply(503, "The server is overloaded, please try again later.", "server_error"),
} satisfies Record<string, () => ScriptedReply>;
