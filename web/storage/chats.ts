// Chats: one file per chat under chats/, and chats/index.json, the list the sidebar shows.
// The index is rebuilt from the chat files when it is missing or broken.
import { enqueueWrite } from "./writeQueue";
import { listAll, mapLimited, readDataJson, readDataText, writeDataJson, type DataStore } from "./dataJson";
import type { ChatRecord, ChatSummary } from "./records";
import { writeChatFile } from "./chatsText";

const INDEX = "chats/index.json";

export function chatPath(id: string): string {
  return `chats/${id}.json`;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function hasId(value: unknown): value is { id: string } {
  return isObject(value) && typeof value.id === "string" && value.id !== "";
}

export function toChatSummary(chat: ChatRecord): ChatSummary {
  return {
    id: chat.id,
    title: chat.title,
    assistantId: chat.assistantId,
    taskId: chat.taskId,
    spaceId: chat.spaceId,
    workspace: chat.workspace,
    looping: chat.loop?.status === "running" ? true : undefined,
    updatedAt: chat.updatedAt,
  };
}

function byNewest(a: ChatSummary, b: ChatSummary): number {
  const ta = typeof a.updatedAt === "number" ? a.updatedAt : 0;
  const tb = typeof b.updatedAt === "number" ? b.updatedAt : 0;
  return tb - ta;
}

/** The stored index, or null when it is missing, does not parse or is not a list. */
async function readIndex(store: DataStore): Promise<ChatSummary[] | null> {
  const text = await readDataText(store, INDEX);
  if (text === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (!Array.isArray(parsed)) return null;
  return parsed.filter(hasId) as ChatSummary[];
}

/** Chat files read at the same time during a rebuild. */
const REBUILD_READS = 16;

async function rebuildIndex(store: DataStore): Promise<ChatSummary[]> {
  const entries = await listAll(store, "chats");
  const files = entries.filter((e) => !e.isDir && e.name !== "index.json");
  const records = await mapLimited(files, REBUILD_READS, (e) =>
    readDataJson<unknown>(store, `chats/${e.name}`).catch(() => null),
  );
  const index = records.filter(hasId).map((r) => toChatSummary(r as ChatRecord));
  await writeIndex(store, index);
  return index;
}

/** One change of the index made by a save or a delete of this page. */
export type ChatIndexChange = { saved: ChatSummary } | { deleted: string };
type IndexWatcher = (change: ChatIndexChange) => void;

/**
 * The index as this page last read or wrote it, in file order. Saves and deletes start from it
 * instead of reading the whole file again; it is forgotten while a write is under way and after
 * a failed one, so the next job reads the file.
 */
const known = new WeakMap<DataStore, ChatSummary[]>();
/** Counts the index writes per store, so a load that read before a write does not keep its older list. */
const writes = new WeakMap<DataStore, number>();
const watchers = new WeakMap<DataStore, Set<IndexWatcher>>();

/** Calls `watcher` after every index change that a save or a delete of `store` has written. */
export function watchChatIndex(store: DataStore, watcher: IndexWatcher): () => void {
  let set = watchers.get(store);
  if (!set) watchers.set(store, (set = new Set()));
  set.add(watcher);
  return () => void set.delete(watcher);
}

/**
 * The newest-first list with one change applied: a saved entry takes its place by time (after
 * the entries of the same time, as a sort of the file would put it); the other entries stay as
 * they were, the same objects.
 */
export function withIndexChange(list: readonly ChatSummary[], change: ChatIndexChange): ChatSummary[] {
  const id = "saved" in change ? change.saved.id : change.deleted;
  const rest = list.filter((s) => s.id !== id);
  if (!("saved" in change)) return rest;
  const at = rest.findIndex((s) => byNewest(s, change.saved) > 0);
  rest.splice(at < 0 ? rest.length : at, 0, change.saved);
  return rest;
}

/** Whether this page holds the index as it last wrote or read it (every later change reached the watchers). */
export function chatIndexKnown(store: DataStore): boolean {
  return known.has(store);
}

async function writeIndex(store: DataStore, index: ChatSummary[], change?: ChatIndexChange): Promise<void> {
  known.delete(store);
  writes.set(store, (writes.get(store) ?? 0) + 1);
  await writeDataJson(store, INDEX, index);
  known.set(store, index);
  if (!change) return;
  for (const watcher of watchers.get(store) ?? []) {
    try {
      watcher(change);
    } catch {
      // A watcher's failure is its own; the write has happened.
    }
  }
}

/** The index as stored (rebuilt and written when needed), in file order. */
async function currentIndex(store: DataStore): Promise<ChatSummary[]> {
  const kept = known.get(store);
  if (kept) return [...kept];
  const before = writes.get(store) ?? 0;
  const index = (await readIndex(store)) ?? (await rebuildIndex(store));
  if ((writes.get(store) ?? 0) === before) known.set(store, [...index]);
  return index;
}

/** The chat list, newest first, read from the file. A well-read index is sorted but not rewritten. */
export async function loadChatIndex(store: DataStore): Promise<ChatSummary[]> {
  known.delete(store);
  return (await currentIndex(store)).sort(byNewest);
}

/** The chat, or null when missing; rejects when the file does not parse. */
export async function loadChat(store: DataStore, id: string): Promise<ChatRecord | null> {
  const writes = chatWrites(store, id);
  const quiet = !writing(store, id);
  const chat = await readDataJson<ChatRecord>(store, chatPath(id));
  // Only a read that no write of the chat overlapped surely gives what the file holds.
  if (chat && quiet && !writing(store, id) && chatWrites(store, id) === writes) rememberChat(store, chat, writes);
  return chat;
}

/**
 * The chat as its file holds it: the record this page last wrote or read for it while nothing
 * has written the file since, else read from the file. The record is shared: never change it.
 */
export function storedChat(store: DataStore, id: string): Promise<ChatRecord | null> {
  const kept = knownChats.get(store)?.get(id);
  if (kept && kept.writes === chatWrites(store, id) && !writing(store, id)) return Promise.resolve(kept.chat);
  return loadChat(store, id);
}

/** Counts the writes and removals of each chat file per store (see chatWrites). */
const chatFileWrites = new WeakMap<DataStore, Map<string, number>>();
/** The chats whose file is being written or removed right now, per store. */
const chatsWriting = new WeakMap<DataStore, Set<string>>();
/** The last few records this page wrote or read whole, each with the chat's write count then. */
const knownChats = new WeakMap<DataStore, Map<string, { writes: number; chat: ChatRecord }>>();
const KNOWN_CHATS = 4;

function writing(store: DataStore, id: string): boolean {
  return chatsWriting.get(store)?.has(id) ?? false;
}

function rememberChat(store: DataStore, chat: ChatRecord, writes: number): void {
  let kept = knownChats.get(store);
  if (!kept) knownChats.set(store, (kept = new Map()));
  kept.delete(chat.id);
  kept.set(chat.id, { writes, chat });
  for (const id of kept.keys()) if (kept.size > KNOWN_CHATS) kept.delete(id);
}

/** Runs a write or removal of the chat's file, counted and marked as under way while it runs. */
async function changeChatFile(store: DataStore, id: string, change: () => Promise<void>): Promise<void> {
  countChatWrite(store, id);
  let set = chatsWriting.get(store);
  if (!set) chatsWriting.set(store, (set = new Set()));
  set.add(id);
  try {
    await change();
  } finally {
    set.delete(id);
  }
}

function countChatWrite(store: DataStore, id: string): void {
  let counts = chatFileWrites.get(store);
  if (!counts) chatFileWrites.set(store, (counts = new Map()));
  counts.set(id, (counts.get(id) ?? 0) + 1);
}

/**
 * How many times this page has written or removed the chat's file (started, whether or not it
 * succeeded): a writer that finds the count where its own last write left it knows the file
 * still holds what it wrote.
 */
export function chatWrites(store: DataStore, id: string): number {
  return chatFileWrites.get(store)?.get(id) ?? 0;
}

/** The write of `saveChat` itself, for a job already in the write queue. */
export async function writeChatNow(store: DataStore, chat: ChatRecord): Promise<void> {
  await changeChatFile(store, chat.id, () => writeChatFile(store, chatPath(chat.id), chat));
  rememberChat(store, chat, chatWrites(store, chat.id));
  const summary = toChatSummary(chat);
  const index = (await currentIndex(store)).filter((s) => s.id !== chat.id);
  index.push(summary);
  await writeIndex(store, index, { saved: summary });
}

/** Writes the chat, then moves its summary to the end of the index. */
export function saveChat(store: DataStore, chat: ChatRecord): Promise<void> {
  return enqueueWrite(() => writeChatNow(store, chat));
}

/** Removes the chat's file (its failure fails the job), its images and snapshots, and its index entry. */
export function deleteChat(store: DataStore, id: string): Promise<void> {
  return enqueueWrite(async () => {
    await changeChatFile(store, id, () => store.remove(null, chatPath(id)));
    await store.remove(null, `images/${id}`).catch(() => undefined);
    await store.remove(null, `snapshots/${id}`).catch(() => undefined);
    const index = (await currentIndex(store)).filter((s) => s.id !== id);
    await writeIndex(store, index, { deleted: id });
  });
}
