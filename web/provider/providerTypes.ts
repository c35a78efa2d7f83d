// What callers hand to the provider client and what it hands back, piece by piece.

/** One model of a provider's list. */
export interface ModelInfo {
  id: string;
  /** Context size in tokens; absent when the provider does not say. */
  context?: number;
}

/** One entry of the application's model list. */
export interface ListedModel {
  ref: string;
  id: string;
  providerId: string;
  providerName: string;
  context?: number;
}

/** A tool as offered to the model, in the provider's function-tool form. */
export interface FunctionToolSpec {
  type: "function";
  function: { name: string; description?: string; parameters?: Record<string, unknown> };
}

export interface ProviderToolCall {
  id: string;
  type: "function";
  function: { name: string; arguments: string };
}

export type ProviderContentPart = { type: "text"; text: string } | { type: "image_url"; image_url: { url: string } };

/** The conversation in the OpenAI chat form. */
export type ProviderMessage =
  | { role: "system"; content: string }
  | { role: "user"; content: string | ProviderContentPart[] }
  | { role: "assistant"; content: string | null; tool_calls?: ProviderToolCall[] }
  | { role: "tool"; tool_call_id: string; content: string };

export interface ChatRequest {
  /** The model id, not a reference. */
  model: string;
  messages: ProviderMessage[];
  tools?: FunctionToolSpec[];
  /** Model parameters already under their API names; absent when none is set. */
  params?: Record<string, number>;
  /** The `response_format` of a JSON-schema answer. */
  responseFormat?: JsonSchemaFormat;
}

/** The answer format that asks for JSON following a schema. */
export interface JsonSchemaFormat {
  type: "json_schema";
  json_schema: { name: string; schema?: Record<string, unknown>; strict?: boolean };
}

export interface ToolCallDelta {
  index: number;
  id?: string;
  name?: string;
  /** A fragment to append to the call's arguments. */
  arguments?: string;
}

export interface TokenUsage {
  input: number;
  output: number;
  /** Cached prompt tokens, only when the provider reports them. */
  cached?: number;
}

export interface ChunkPiece {
  type: "chunk";
  /** Non-empty fragments to append. */
  content?: string;
  reasoning?: string;
  toolCalls?: ToolCallDelta[];
  finishReason?: string;
}

export type StreamPiece = { type: "routed"; routedVia: string } | ChunkPiece | { type: "usage"; usage: TokenUsage };
