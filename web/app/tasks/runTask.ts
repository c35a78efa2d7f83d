// One run of a scheduled task: its prompt sent as a turn of the task's own chat, read-only,
// through the one send path. The task supplies its setting (plan mode, the task's folder,
// knowledge, skills and MCP servers, its model), an approval that lets through only the
// task's own MCP servers, and how it settles; it asks nobody.
import type { AppConfig } from "../../storage/config";
import type { AssistantRecord, ChatRecord } from "../../storage/records";
import type { ConfirmFn } from "../../tools/approvals";
import type { ListedModel } from "../../provider/providerTypes";
import type { SkillInfo } from "../../tools/toolbox";
import type { ChatRuns } from "../../chat/chatRuns";
import type { TurnInput, TurnServices } from "../../chat/chatTurn";
import { loadSendPath } from "../../chat/sendPathLoad";
import type { ScheduledTask } from "./taskRecord";

/** What a task run needs of its host: the running map and the services of a chat turn. */
export interface TaskRunHost {
  runs: ChatRuns;
  services: TurnServices;
  now(): number;
  /** The chat turn; the orchestration's own by default. */
  runChatTurn?: (input: TurnInput) => Promise<ChatRecord>;
}

export interface TaskRunContext {
  config: AppConfig;
  /** Every installed skill. */
  skills: SkillInfo[];
  models: ListedModel[];
  /** Names of every configured MCP server. */
  mcpNames: string[];
  /** Hands every new record of the task's chat to the application state. */
  onUpdate: (chat: ChatRecord) => void;
  /** The run's last step, still in the chat's slot: the notification. */
  settled?: (chat: ChatRecord) => void;
  /** A run that failed, told still in the chat's slot. */
  failed?: (error: unknown) => void;
}

/** Only a tool of one of the task's MCP servers goes ahead; writes, commands and memory never do. */
export function taskApproval(task: Pick<ScheduledTask, "mcpServers">): ConfirmFn {
  return async (request) => request.kind === "mcp" && (task.mcpServers ?? []).includes(request.server);
}

/** The task's marks on its chat: its name, plan mode, its knowledge and model. */
function markTaskChat(task: ScheduledTask, chat: ChatRecord): ChatRecord {
  const marked: ChatRecord = {
    ...chat,
    title: task.name,
    taskId: task.id,
    mode: "plan",
    knowledgeId: task.knowledgeId ?? "",
  };
  if (task.model !== undefined) marked.model = task.model;
  else delete marked.model;
  return marked;
}

/** The settings of the run, in the form of an assistant: an empty list means none. */
function taskSetting(task: ScheduledTask): AssistantRecord {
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
 * Runs the task once in its chat's slot, after any turn before it, and gives the chat as
 * stored; rejects with the reason when the chat cannot send (no usable model, say).
 */
export async function runScheduledTask(
  task: ScheduledTask,
  context: TaskRunContext,
  host: TaskRunHost,
): Promise<ChatRecord> {
  const now = host.now();
  const { sendChat } = await loadSendPath();
  const result = await sendChat(
    {
      runs: host.runs,
      services: host.services,
      data: () => ({
        config: context.config,
        models: context.models,
        assistants: [],
        spaces: [],
        skills: context.skills,
        mcpNames: context.mcpNames,
      }),
      confirm: () => taskApproval(task),
      publish: context.onUpdate,
      settled: ({ chat }) => context.settled?.(chat),
      failed: context.failed,
      turns: { chat: host.runChatTurn },
    },
    {
      chat: { id: task.chatId, title: "", messages: [], createdAt: now, updatedAt: now },
      text: task.prompt,
      task: { id: task.id, name: task.name, setting: taskSetting(task), mark: (chat) => markTaskChat(task, chat) },
    },
  );
  if (result.kind === "done") return result.outcome.chat;
  throw new Error(result.kind === "blocked" ? result.reason : "");
}
