// The settings file's layout (config.json) and the defaults applied where a value is used.
import type { ModelParams } from "./modelParams";

export interface ProviderConfig {
  /** Never contains "::" (it separates provider and model in a model reference). */
  id: string;
  name: string;
  baseUrl: string;
  apiKey: string;
  /** Only ever true; absent means enabled. */
  disabled?: true;
}

export interface McpProcessServer {
  command: string;
  args?: string[];
  env?: Record<string, string>;
  cwd?: string;
  disabled?: true;
}

export type McpTransport = "streamable-http" | "streamable_http" | "streamableHttp" | "http";

export interface McpHttpServer {
  url: string;
  transport?: McpTransport;
  headers?: Record<string, string>;
  disabled?: true;
}

export type McpServerEntry = McpProcessServer | McpHttpServer;

export const FEATURE_KEYS = [
  "assistants",
  "knowledge",
  "planMode",
  "multiAgent",
  "skills",
  "tasks",
  "mcp",
  "goLive",
  "details",
  "params",
  "schema",
  "spaces",
  "telegram",
  "memory",
  "verify",
] as const;

export type FeatureKey = (typeof FEATURE_KEYS)[number];

/** A missing key means the feature is on. */
export type Features = Partial<Record<FeatureKey, boolean>>;

export interface TelegramConfig {
  /** Trimmed, never empty. */
  token: string;
  chatId?: number;
  user?: string;
  /** Absent means on. */
  keepAwake?: boolean;
}

export interface AppConfig {
  providers: ProviderConfig[];
  defaultModel: string;
  mcpServers: Record<string, McpServerEntry>;
  systemPrompt?: string;
  notifications?: boolean;
  disabledSkills?: string[];
  memoryDefault?: boolean;
  autoApproveDefault?: boolean;
  memoryConfirm?: boolean;
  /** Never "indigo", the default. */
  accent?: string;
  autoUpdate?: boolean;
  sidebarHidden?: boolean;
  sidebarWidth?: number;
  railOrder?: string[];
  sounds?: boolean;
  allowCommands?: boolean;
  contextWindow?: number;
  maxSteps?: number;
  maxLoopTurns?: number;
  features?: Features;
  telegram?: TelegramConfig;
  modelParams?: ModelParams;
}

export const DEFAULT_CONTEXT_WINDOW = 128_000;
export const DEFAULT_MAX_STEPS = 100;
export const DEFAULT_MAX_LOOP_TURNS = 50;

export function defaultProvider(): ProviderConfig {
  return { id: "default", name: "", baseUrl: "", apiKey: "" };
}

export function defaultConfig(): AppConfig {
  return { providers: [defaultProvider()], defaultModel: "", mcpServers: {} };
}

/** Every feature key, true unless the config switches it off. */
export function featureFlags(config: AppConfig): Record<FeatureKey, boolean> {
  const flags = {} as Record<FeatureKey, boolean>;
  for (const key of FEATURE_KEYS) flags[key] = config.features?.[key] !== false;
  return flags;
}

/** The keys spread into every new chat. */
export function newChatDefaults(config: AppConfig): { memory?: false; approval?: "auto" } {
  return {
    memory: config.memoryDefault === false ? false : undefined,
    approval: config.autoApproveDefault === true ? "auto" : undefined,
  };
}
