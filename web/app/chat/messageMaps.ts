// What the chat page looks up by message, worked out once per message list: a list is never
// changed in place (every change of a chat makes a new array), so its identity says whether the
// maps still hold. A redraw for any other reason (the chat list saved, a run starting in another
// chat, the settings) finds them ready instead of scanning the whole history again. A new list
// with the same earlier turns (a streamed piece, a new question) scans only what is new.
import { samePrefix } from "../../chat/turnRecords";
import { contextUsage } from "../../engine/contextBudget";
import type { ChatMessage, ChatRecord, ToolMessage, UserMessage } from "../../storage/records";

/** Lookups by key; the maps of a long list answer only these. */
export interface Lookup<K, V> {
  get(key: K): V | undefined;
  has(key: K): boolean;
}

export interface MessageMaps {
  toolResults: Lookup<string, ToolMessage>;
  /** Last assistant message of each turn → the turn's user message. */
  turnOfAnswer: Lookup<string, string>;
  users: Lookup<string, UserMessage>;
  /** The last answer that closes a turn (the last key of turnOfAnswer). */
  lastAnswerId: string | undefined;
}

interface Entry {
  maps: MessageMaps;
  /** The summary cut last asked for and its position. */
  summary?: { upToId: string; index: number };
  /** The context use last worked out, with the window and summary time it was for. */
  usage?: { window: number; summaryAt: number | undefined; value: ReturnType<typeof contextUsage> };
}

const entries = new WeakMap<readonly ChatMessage[], Entry>();

interface Scanned {
  toolResults: Map<string, ToolMessage>;
  turnOfAnswer: Map<string, string>;
  users: Map<string, UserMessage>;
  lastAnswerId: string | undefined;
}

/** The maps of list[from, to); `to` is the end of the list or the start of a turn. */
function scanRange(list: readonly ChatMessage[], from: number, to: number): Scanned {
  const toolResults = new Map<string, ToolMessage>();
  const turnOfAnswer = new Map<string, string>();
  const users = new Map<string, UserMessage>();
  let turn: string | undefined;
  let lastAnswer: string | undefined;
  let lastAnswerId: string | undefined;
  for (let i = from; i < to; i++) {
    const message = list[i];
    if (message.role === "tool") toolResults.set(message.toolCallId, message);
    else if (message.role === "user") {
      users.set(message.id, message);
      if (turn && lastAnswer) turnOfAnswer.set((lastAnswerId = lastAnswer), turn);
      turn = message.id;
      lastAnswer = undefined;
    } else lastAnswer = message.id;
  }
  if (turn && lastAnswer) turnOfAnswer.set((lastAnswerId = lastAnswer), turn);
  return { toolResults, turnOfAnswer, users, lastAnswerId };
}

/** A lookup in the later layers first: later messages win, as in one pass over the list. */
class Layered<K, V> implements Lookup<K, V> {
  constructor(private readonly layers: readonly ReadonlyMap<K, V>[]) {}

  get(key: K): V | undefined {
    for (let i = this.layers.length - 1; i >= 0; i--) {
      const value = this.layers[i].get(key);
      if (value !== undefined) return value;
    }
    return undefined;
  }

  has(key: K): boolean {
    return this.layers.some((layer) => layer.has(key));
  }
}

/** Layers past this many are scanned again as one, so a lookup stays a few map reads. */
const MAX_LAYERS = 8;

/**
 * The maps of every turn before the last one, kept for the next list, in layers that each
 * start at a question: while a turn is written each streamed piece makes a new list with the
 * same earlier messages, and a new question only adds the turn before it.
 */
let earlier: { list: readonly ChatMessage[]; end: number; layers: Scanned[] } | undefined;

/** The layers of list[0, end), where list[end] is a question. */
function earlierLayers(list: readonly ChatMessage[], end: number): Scanned[] {
  const kept = earlier;
  if (kept && kept.end === end && samePrefix(kept.list, list, end)) return kept.layers;
  let layers: Scanned[];
  if (
    kept &&
    kept.end < end &&
    kept.layers.length < MAX_LAYERS &&
    list[kept.end].role === "user" &&
    samePrefix(kept.list, list, kept.end)
  ) {
    layers = [...kept.layers, scanRange(list, kept.end, end)];
  } else {
    layers = [scanRange(list, 0, end)];
  }
  earlier = { list, end, layers };
  return layers;
}

function scan(list: readonly ChatMessage[]): MessageMaps {
  let end = list.length - 1;
  while (end > 0 && list[end].role !== "user") end--;
  const layers =
    end > 0 ? [...earlierLayers(list, end), scanRange(list, end, list.length)] : [scanRange(list, 0, list.length)];
  let lastAnswerId: string | undefined;
  for (let i = layers.length - 1; i >= 0 && lastAnswerId === undefined; i--) lastAnswerId = layers[i].lastAnswerId;
  return {
    toolResults: new Layered(layers.map((layer) => layer.toolResults)),
    turnOfAnswer: new Layered(layers.map((layer) => layer.turnOfAnswer)),
    users: new Layered(layers.map((layer) => layer.users)),
    lastAnswerId,
  };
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

/** The key of each row of a message list, by position: the id of the message there. */
export interface RowKeys {
  list: readonly ChatMessage[];
  key(index: number): string | number;
}

/**
 * The row keys of `list`: `kept` itself while the list has the same ids in the same order (a
 * streamed piece changes a message, never its id). The list's virtualiser lays every row out
 * again when it is handed a new key function, which in a long chat is the largest part of
 * drawing each streamed piece; comparing the ids is a small part of that.
 */
export function rowKeys(list: readonly ChatMessage[], kept: RowKeys | undefined): RowKeys {
  if (kept && (kept.list === list || sameIds(kept.list, list))) return kept;
  return { list, key: (index) => list[index]?.id ?? index };
}

function sameIds(a: readonly ChatMessage[], b: readonly ChatMessage[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = a.length - 1; i >= 0; i--) if (a[i] !== b[i] && a[i].id !== b[i].id) return false;
  return true;
}
