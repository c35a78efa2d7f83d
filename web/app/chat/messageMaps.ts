// What the chat page looks up by message, worked out once per message list: a list is never
// changed in place (every change of a chat makes a new array), so its identity says whether the
// maps still hold. A redraw for any other reason (the chat list saved, a run starting in another
// chat, the settings) finds them ready instead of scanning the whole history again.
import { contextUsage } from "../../engine/contextBudget";
import type { ChatMessage, ChatRecord, ToolMessage, UserMessage } from "../../storage/records";

export interface MessageMaps {
  toolResults: ReadonlyMap<string, ToolMessage>;
  /** Last assistant message of each turn → the turn's user message. */
  turnOfAnswer: ReadonlyMap<string, string>;
  users: ReadonlyMap<string, UserMessage>;
}

interface Entry {
  maps: MessageMaps;
  /** The summary cut last asked for and its position. */
  summary?: { upToId: string; index: number };
  /** The context use last worked out, with the window and summary time it was for. */
  usage?: { window: number; summaryAt: number | undefined; value: ReturnType<typeof contextUsage> };
}

const entries = new WeakMap<readonly ChatMessage[], Entry>();

function scan(list: readonly ChatMessage[]): MessageMaps {
  const toolResults = new Map<string, ToolMessage>();
  const turnOfAnswer = new Map<string, string>();
  const users = new Map<string, UserMessage>();
  let turn: string | undefined;
  let lastAnswer: string | undefined;
  for (const message of list) {
    if (message.role === "tool") toolResults.set(message.toolCallId, message);
    else if (message.role === "user") {
      users.set(message.id, message);
      if (turn && lastAnswer) turnOfAnswer.set(lastAnswer, turn);
      turn = message.id;
      lastAnswer = undefined;
    } else lastAnswer = message.id;
  }
  if (turn && lastAnswer) turnOfAnswer.set(lastAnswer, turn);
  return { toolResults, turnOfAnswer, users };
}

function entryOf(list: readonly ChatMessage[]): Entry {
  let entry = entries.get(list);
  if (!entry) {
    entry = { maps: scan(list) };
    entries.set(list, entry);
  }
  return entry;
}

export function messageMaps(list: readonly ChatMessage[]): MessageMaps {
  return entryOf(list).maps;
}

/** Position of the last message the compaction summary covers; -1 without a summary. */
export function summaryIndexOf(chat: ChatRecord): number {
  const upToId = chat.summary?.upToId;
  if (upToId === undefined) return -1;
  const entry = entryOf(chat.messages);
  if (entry.summary?.upToId !== upToId) {
    entry.summary = { upToId, index: chat.messages.findIndex((m) => m.id === upToId) };
  }
  return entry.summary.index;
}

/** The context use the last answer reported (see `contextUsage`), kept per message list. */
export function contextUsageOf(chat: ChatRecord, window: number): ReturnType<typeof contextUsage> {
  const entry = entryOf(chat.messages);
  const summaryAt = chat.summary?.at;
  const known = entry.usage;
  if (known && known.window === window && known.summaryAt === summaryAt) return known.value;
  const value = contextUsage(chat, window);
  entry.usage = { window, summaryAt, value };
  return value;
}
