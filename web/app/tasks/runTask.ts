// One run of a scheduled task: its prompt sent as a turn of the task's own chat, read-only.
// The turn itself is the chat-run service's; this module gives it a read-only setting
// (plan mode, the task's folder, knowledge, skills and MCP servers) and an approval that
// lets through only the task's own MCP servers.
import type { AppConfig, ProviderConfig } from "../../storage/config";
import { storedChatForWrite } from "../../storage/chats";
import { createTurnSaver } from "../../storage/chatsTurn";
import type { DataStore } from "../../storage/dataJson";
import type { AssistantRecord, ChatRecord } from "../../storage/records";
import type { ConfirmFn } from "../../tools/approvals";
import { resolveModel } from "../../provider/providerModels";
import type { ListedModel } from "../../provider/providerTypes";
import type { SkillInfo } from "../../tools/toolbox";
import type { ScheduledTask } from "./taskRecord";

export const NO_TASK_MODEL = "Nessun modello disponibile per l'attività.";

/** The part of the chat turn's input that a task run fills in. */
export interface TaskTurnInput {
  chat: ChatRecord;
  text: string;
  task: { id: string; name: string };
  provider: ProviderConfig;
  model: string;
  config: AppConfig;
  assistant: AssistantRecord;
  skills: SkillInfo[];
  mcpNames: string[];
  confirm: ConfirmFn;
  signal: AbortSignal;
  onUpdate: (chat: ChatRecord) => void;
}

/** What a task run needs of its host: the chat turn and the data folder. */
export interface TaskRunHost {
  store: DataStore;
  runChatTurn(input: TaskTurnInput): Promise<ChatRecord>;
  now(): number;
}

export interface TaskRunContext {
  config: AppConfig;
  /** Every installed skill. */
  skills: SkillInfo[];
  models: ListedModel[];
  /** Names of every configured MCP server. */
  mcpNames: string[];
  signal: AbortSignal;
  onUpdate: (chat: ChatRecord) => void;
  /** Laid over the record before it is stored: what the person changed while the run went on. */
  overlay?: (chat: ChatRecord) => ChatRecord;
}

/** Only a tool of one of the task's MCP servers goes ahead; writes, commands and memory never do. */
export function taskApproval(task: Pick<ScheduledTask, "mcpServers">): ConfirmFn {
  return async (request) => request.kind === "mcp" && (task.mcpServers ?? []).includes(request.server);
}

async function taskChat(
  store: DataStore,
  task: ScheduledTask,
  now: number,
): Promise<{ stored: ChatRecord | null; chat: ChatRecord }> {
  const stored = await storedChatForWrite(store, task.chatId);
  const chat: ChatRecord = stored ?? { id: task.chatId, title: "", messages: [], createdAt: now, updatedAt: now };
  const marked: ChatRecord = {
    ...chat,
    title: task.name,
    taskId: task.id,
    mode: "plan",
    knowledgeId: task.knowledgeId ?? "",
  };
  if (task.model !== undefined) marked.model = task.model;
  else delete marked.model;
  return { stored, chat: marked };
}

/** The settings of the run, in the form of an assistant: an empty list means none. */
function taskAssistant(task: ScheduledTask): AssistantRecord {
  const assistant: AssistantRecord = {
    id: task.id,
    name: task.name,
    systemPrompt: "",
    skills: [...(task.skills ?? [])],
    mcpServers: [...(task.mcpServers ?? [])],
    createdAt: task.createdAt,
    updatedAt: task.updatedAt,
  };
  if (task.knowledgeId !== undefined) assistant.knowledgeId = task.knowledgeId;
  if (task.workspace !== undefined) assistant.workspace = task.workspace;
  return assistant;
}

/**
 * Runs the task once and stores its chat, merged into the stored record (a rename made while
 * it ran stays); rejects when no model can be used. The caller holds the chat's slot in the
 * running map, so the chat is read after any turn before it has been stored.
 */
export async function runScheduledTask(
  task: ScheduledTask,
  context: TaskRunContext,
  host: TaskRunHost,
): Promise<ChatRecord> {
  const { stored, chat } = await taskChat(host.store, task, host.now());
  const reference = task.model || context.config.defaultModel || context.models[0]?.ref || "";
  const resolved = resolveModel(reference, context.config, context.models);
  if (!resolved) throw new Error(NO_TASK_MODEL);
  const result = await host.runChatTurn({
    chat,
    text: task.prompt,
    task: { id: task.id, name: task.name },
    provider: resolved.provider,
    model: resolved.model,
    config: context.config,
    assistant: taskAssistant(task),
    skills: context.skills,
    mcpNames: context.mcpNames,
    confirm: taskApproval(task),
    signal: context.signal,
    onUpdate: context.onUpdate,
  });
  return createTurnSaver(host.store, stored, context.overlay)(result);
}
