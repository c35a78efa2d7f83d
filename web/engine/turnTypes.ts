// The inputs of one agent turn.
import type { ProviderConfig } from "../storage/config";
import type { ChatMessage, ImageRef, KnowledgeSource } from "../storage/records";
import type { HttpClient } from "../provider/providerClient";
import type { JsonSchemaFormat } from "../provider/providerTypes";
import type { RunContext, ToolDefinition, ToolResult } from "../tools/tool";
import type { RecordRoom } from "./recordRoom";

/** The part of a ToolBox the loop uses. */
export interface TurnToolbox {
  definitions(): ToolDefinition[];
  run(name: string, argsText: string, context?: RunContext): Promise<ToolResult>;
  forget(path: string): void;
}

export interface ChatSummaryRef {
  text: string;
  upToId: string;
  at: number;
}

export interface TurnOptions {
  /** The facade's fetch, through which the provider is reached. */
  http: HttpClient;
  provider: Pick<ProviderConfig, "baseUrl" | "apiKey">;
  model: string;
  system: string;
  history: ChatMessage[];
  toolbox: TurnToolbox;
  verify?: () => Promise<string | undefined | null>;
  sources?: KnowledgeSource[];
  signal: AbortSignal;
  maxSteps?: number;
  contextWindow?: number;
  params?: Record<string, number>;
  responseFormat?: JsonSchemaFormat;
  summary?: ChatSummaryRef;
  onUpdate: (messages: ChatMessage[]) => void;
  /** Each time a request to the model is about to go out. */
  onRequest?: () => void;
  onError?: (error: unknown) => void;
  /** Data URLs of stored images by file (the image store provides it); none are sent without it. */
  loadImages?: (refs: ImageRef[]) => Promise<Map<string, string>>;
  /** The room the chat's file leaves the turn's own messages; unbounded without it. */
  recordRoom?: RecordRoom;
}
