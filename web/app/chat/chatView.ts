// What the chat page works out from the current chat and the application state: the chat's
// workspace, assistant, settings and model, whether it is busy, the context window and use, and
// the maps the message list needs. What scans the messages is kept per message list.
import { featureFlags, type AppConfig } from "../../storage/config";
import type { AssistantRecord, ChatRecord, ToolMessage, WorkspaceRecord } from "../../storage/records";
import type { ListedModel } from "../../provider/providerTypes";
import type { SkillInfo } from "../../tools/toolbox";
import { chatSetup, mcpNamesOf, type ChatSetup } from "../../chat/chatSetup";
import { resolveChatSettings } from "../../chat/chatSettings";
import type { ChatSettings } from "../../chat/chatTurn";
import { contextUsageOf, messageMaps, summaryIndexOf, type Lookup } from "./messageMaps";

/** The parts of the application state the page reads. */
export interface ChatAppData {
  config: AppConfig;
  models: readonly ListedModel[];
  assistants: readonly AssistantRecord[];
  spaces: readonly WorkspaceRecord[];
  skills: readonly SkillInfo[];
  running: ReadonlySet<string>;
}

export interface ChatView extends ChatSetup {
  settings: ChatSettings;
  busy: boolean;
  running: boolean;
  mode: "plan" | "build";
  usage: { used: number; ratio: number } | undefined;
  undoCount: number;
  /** Position of the last message the compaction summary covers; -1 without a summary. */
  summaryIndex: number;
  toolResults: Lookup<string, ToolMessage>;
  /** Last assistant message of each turn → the turn's user message. */
  turnOfAnswer: Lookup<string, string>;
}

export function chatView(chat: ChatRecord, data: ChatAppData, compacting: boolean): ChatView {
  const setup = chatSetup(chat, data);
  const features = featureFlags(data.config);
  const settings = resolveChatSettings(
    chat,
    setup.assistant,
    features.skills ? data.skills : [],
    features.mcp ? mcpNamesOf(data.config) : [],
    setup.space,
  );
  const running = data.running.has(chat.id);
  const { toolResults, turnOfAnswer } = messageMaps(chat.messages);
  return {
    ...setup,
    settings,
    running,
    busy: running || compacting,
    mode: features.planMode && chat.mode === "plan" ? "plan" : "build",
    usage: contextUsageOf(chat, setup.contextWindow),
    undoCount: (chat.changes?.length ?? 0) + (chat.snapshots?.length ?? 0),
    summaryIndex: summaryIndexOf(chat),
    toolResults,
    turnOfAnswer,
  };
}

/** The header's title: the chat's, else the assistant's name, else "Nuova chat". */
export function chatTitle(chat: ChatRecord, assistant: AssistantRecord | undefined, untitled: string): string {
  return chat.title || assistant?.name || untitled;
}

/** The chat with the keys merged in; `undefined` values remove a key. */
export function patchedChat(chat: ChatRecord, patch: Partial<ChatRecord>): ChatRecord {
  const next = { ...chat } as Record<string, unknown>;
  for (const [key, value] of Object.entries(patch)) {
    if (value === undefined) delete next[key];
    else next[key] = value;
  }
  return next as unknown as ChatRecord;
}

/** The waiting row's text while an answer is awaited after the last user message; undefined otherwise. */
export function waitingText(
  chat: ChatRecord,
  busy: boolean,
  compacting: boolean,
  phase: { chatId: string; text: string } | null,
  texts: { compacting: string; waiting: string },
): string | undefined {
  if (!busy || chat.messages.at(-1)?.role !== "user") return undefined;
  if (compacting) return texts.compacting;
  return phase?.chatId === chat.id ? phase.text : texts.waiting;
}
