// Chats: one file per chat under chats/, and chats/index.json, the list the sidebar shows.
// The index is rebuilt from the chat files when it is missing or broken.
import { enqueueWrite } from "./writeQueue";
import { listAll, mapLimited, readDataJson, readDataText, writeDataJson, type DataStore } from "./dataJson";
import type { ChatRecord, ChatSummary } from "./records";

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
  await writeDataJson(store, INDEX, index);
  return index;
}

/** The index as stored (rebuilt and written when needed), in file order. */
async function currentIndex(store: DataStore): Promise<ChatSummary[]> {
  return (await readIndex(store)) ?? (await rebuildIndex(store));
}

/** The chat list, newest first. A well-read index is sorted but not rewritten. */
export async function loadChatIndex(store: DataStore): Promise<ChatSummary[]> {
  return (await currentIndex(store)).sort(byNewest);
}

/** The chat, or null when missing; rejects when the file does not parse. */
export function loadChat(store: DataStore, id: string): Promise<ChatRecord | null> {
  return readDataJson<ChatRecord>(store, chatPath(id));
}

/** The write of `saveChat` itself, for a job already in the write queue. */
export async function writeChatNow(store: DataStore, chat: ChatRecord): Promise<void> {
  await writeDataJson(store, chatPath(chat.id), chat);
  const index = (await currentIndex(store)).filter((s) => s.id !== chat.id);
  index.push(toChatSummary(chat));
  await writeDataJson(store, INDEX, index);
}

/** Writes the chat, then moves its summary to the end of the index. */
export function saveChat(store: DataStore, chat: ChatRecord): Promise<void> {
  return enqueueWrite(() => writeChatNow(store, chat));
}

/** Removes the chat's file (its failure fails the job), its images and snapshots, and its index entry. */
export function deleteChat(store: DataStore, id: string): Promise<void> {
  return enqueueWrite(async () => {
    await store.remove(null, chatPath(id));
    await store.remove(null, `images/${id}`).catch(() => undefined);
    await store.remove(null, `snapshots/${id}`).catch(() => undefined);
    const index = (await currentIndex(store)).filter((s) => s.id !== id);
    await writeDataJson(store, INDEX, index);
  });
}
