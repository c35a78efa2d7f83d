// Reading the JSON that providers send: model lists, stream chunks and token usage.
import type { ChunkPiece, ModelInfo, TokenUsage, ToolCallDelta } from "./providerTypes";

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function positive(value: unknown): number | undefined {
  return typeof value === "number" && value > 0 ? value : undefined;
}

/** The models of a /models answer, one per id (a later duplicate wins), sorted by id. */
export function parseModelList(json: unknown): ModelInfo[] {
  const source = isObject(json) ? json : {};
  const list = Array.isArray(source.data) ? source.data : Array.isArray(source.models) ? source.models : [];
  const byId = new Map<string, ModelInfo>();
  for (const item of list) {
    if (typeof item === "string") {
      if (item !== "") byId.set(item, { id: item });
      continue;
    }
    if (!isObject(item)) continue;
    const id = typeof item.id === "string" ? item.id : typeof item.name === "string" ? item.name : "";
    if (id === "") continue;
    const top = isObject(item.top_provider) ? item.top_provider : {};
    const context =
      positive(item.context_length) ??
      positive(item.context_window) ??
      positive(item.max_context_length) ??
      positive(top.context_length);
    byId.set(id, context === undefined ? { id } : { id, context });
  }
  return [...byId.values()].sort((a, b) => a.id.localeCompare(b.id));
}

function nonEmptyText(value: unknown): string | undefined {
  return typeof value === "string" && value !== "" ? value : undefined;
}

/** The chunk of the first choice (its delta, or its whole message); nothing without a choice. */
export function parseChunk(json: unknown): ChunkPiece | undefined {
  if (!isObject(json) || !Array.isArray(json.choices)) return undefined;
  const choice: unknown = json.choices[0];
  if (!isObject(choice)) return undefined;
  const source = isObject(choice.delta) ? choice.delta : isObject(choice.message) ? choice.message : {};
  const piece: ChunkPiece = { type: "chunk" };
  const content = nonEmptyText(source.content);
  if (content !== undefined) piece.content = content;
  const reasoning = nonEmptyText(source.reasoning_content) ?? nonEmptyText(source.reasoning);
  if (reasoning !== undefined) piece.reasoning = reasoning;
  if (Array.isArray(source.tool_calls)) {
    piece.toolCalls = source.tool_calls.map((raw: unknown, position: number) => {
      const call = isObject(raw) ? raw : {};
      const fn = isObject(call.function) ? call.function : {};
      const delta: ToolCallDelta = { index: typeof call.index === "number" ? call.index : position };
      if (call.id !== undefined) delta.id = call.id as string;
      if (fn.name !== undefined) delta.name = fn.name as string;
      if (fn.arguments !== undefined) delta.arguments = fn.arguments as string;
      return delta;
    });
  }
  if (choice.finish_reason) piece.finishReason = choice.finish_reason as string;
  return piece;
}

/** The token usage of a chunk; nothing when `usage.prompt_tokens` is not a number. */
export function parseUsage(json: unknown): TokenUsage | undefined {
  if (!isObject(json) || !isObject(json.usage)) return undefined;
  const usage = json.usage;
  if (typeof usage.prompt_tokens !== "number") return undefined;
  const result: TokenUsage = {
    input: usage.prompt_tokens,
    output: typeof usage.completion_tokens === "number" ? usage.completion_tokens : 0,
  };
  const details = isObject(usage.prompt_tokens_details) ? usage.prompt_tokens_details : {};
  const cached =
    typeof details.cached_tokens === "number"
      ? details.cached_tokens
      : typeof usage.prompt_cache_hit_tokens === "number"
        ? usage.prompt_cache_hit_tokens
        : undefined;
  if (cached !== undefined) result.cached = cached;
  return result;
}
