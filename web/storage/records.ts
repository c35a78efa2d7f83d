// Layouts of the data folder's JSON records. Optional keys are absent from the file when
// unset; times are epoch milliseconds; ids are random UUIDs and double as file names.
import type { ModelParams } from "./modelParams";

/** A model reference: provider id, "::", model id (or a bare model id in older records). */
export type ModelRef = string;

export interface ImageRef {
  /** Relative to the data folder: "images/<chatId>/<uuid>.<ext>". */
  file: string;
  name: string;
  mime: string;
}

export interface KnowledgeSource {
  n: number;
  docId: string;
  docName: string;
  chunk: number;
  text: string;
}

export interface Attachment {
  name: string;
  size: number;
  readable: boolean;
  content: string;
}

export interface TokenUsageRecord {
  input: number;
  output: number;
  context?: number;
  cached?: number;
  estimated?: boolean;
}

export interface UserMessage {
  id: string;
  role: "user";
  content: string;
  createdAt: number;
  attachments?: Attachment[];
  images?: ImageRef[];
  task?: { id: string; name: string };
  loop?: number;
  notice?: string;
}

export interface AssistantMessage {
  id: string;
  role: "assistant";
  content: string;
  model: string;
  createdAt: number;
  reasoning?: string;
  routedVia?: string;
  toolCalls?: { id: string; name: string; arguments: string }[];
  trimmed?: number;
  nudge?: string;
  structured?: true;
  error?: string;
  errorKind?: "retry" | "limit";
  usage?: TokenUsageRecord;
  sources?: KnowledgeSource[];
  endedAt?: number;
  /** The multi-agent run's record (its own module gives it a layout). */
  multi?: unknown;
}

export interface ToolMessage {
  id: string;
  role: "tool";
  toolCallId: string;
  toolName: string;
  content: string;
  createdAt: number;
  running?: true;
  error?: string;
  images?: ImageRef[];
}

export type ChatMessage = UserMessage | AssistantMessage | ToolMessage;

export interface FileChange {
  path: string;
  before: string | null;
  after: string;
  turnId: string;
  root: string;
  at: number;
}

export interface SnapshotRef {
  id: string;
  turnId: string;
  root: string;
  at: number;
  command: string;
  files: number;
  complete: boolean;
}

export interface MemoryChange {
  turnId: string;
  scope: "global" | "project";
  root?: string;
  action: "add" | "update" | "remove";
  text: string;
  previous?: string;
  before: string | null;
  after: string;
  at: number;
  undone?: true;
}

export interface LoopState {
  skill: string;
  goal: string;
  turns: number;
  limit: number;
  status: "running" | "paused" | "done";
  reason?: "user" | "limit" | "error";
  error?: string;
}

export interface ChatRecord {
  id: string;
  title: string;
  assistantId?: string;
  spaceId?: string;
  taskId?: string;
  messages: ChatMessage[];
  createdAt: number;
  updatedAt: number;
  workspace?: string;
  /** The empty text means "no knowledge", overriding the assistant's and the workspace's. */
  knowledgeId?: string;
  model?: ModelRef;
  mode?: "plan";
  approval?: "auto";
  memory?: false;
  multi?: true;
  params?: ModelParams;
  schema?: { name: string; text: string };
  summary?: { text: string; upToId: string; at: number };
  changes?: FileChange[];
  snapshots?: SnapshotRef[];
  memoryChanges?: MemoryChange[];
  loop?: LoopState;
}

export interface ChatSummary {
  id: string;
  title: string;
  assistantId?: string;
  taskId?: string;
  spaceId?: string;
  workspace?: string;
  looping?: true;
  updatedAt: number;
}

export interface WorkspaceRecord {
  id: string;
  name: string;
  createdAt: number;
  updatedAt: number;
  collapsed?: true;
  systemPrompt?: string;
  attachments?: { path: string; content: string }[];
  assistantId?: string;
  model?: ModelRef;
  knowledgeId?: string;
  workspace?: string;
  mcpServers?: string[];
  skills?: string[];
  params?: ModelParams;
}

export interface AssistantRecord {
  id: string;
  name: string;
  systemPrompt: string;
  /** An empty list gives the assistant's chats no skill. */
  skills: string[];
  /** An empty list gives the assistant's chats no MCP server. */
  mcpServers: string[];
  createdAt: number;
  updatedAt: number;
  description?: string;
  model?: ModelRef;
  workspace?: string;
  knowledgeId?: string;
}

export interface KnowledgeFileEntry {
  id: string;
  name: string;
  size: number;
  addedAt: number;
  chunkCount: number;
}

export interface KnowledgeBase {
  id: string;
  name: string;
  createdAt: number;
  /** In the order they were added; a replaced file moves to the end. */
  files: KnowledgeFileEntry[];
}

export interface KnowledgeChunk {
  i: number;
  text: string;
}

/** A document's text chunks (knowledge/<id>/index/<fileId>.json). */
export interface KnowledgeFile {
  id: string;
  name: string;
  size: number;
  addedAt: number;
  chunks: KnowledgeChunk[];
}

export interface TelegramState {
  offset?: number;
  activeChat?: string;
}
