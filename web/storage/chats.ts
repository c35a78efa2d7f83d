// Chats: one file per chat under chats/, and chats/index.json, the list the sidebar shows.
// The index is rebuilt from the chat files when it is missing or broken.
import { enqueueWrite } from "./writeQueue";
import { listAll, mapLimited, readDataJson, readDataStamped, toJsonText, type DataStore } from "./dataJson";
import { recordVersion } from "../backend/recordVersion";
import { messages } from "../texts/index";
import { errorMessage } from "../backend/errors";
import { readRecord, readRecordBytes, SWAP_ROUNDS, versionedRead, type RecordRead } from "./recordSwap";
import { isAsideName, moveAside } from "./damaged";
import type { ChatRecord, ChatSummary } from "./records";
import type { FileEntry } from "../backend/types";
import { parseChatBytes, writeChatFile } from "./chatsText";
import { isCutChat, loadTail, storeTail, TAIL_FROM_BYTES, tailPath } from "./chatTail";
import { parseChatInSlices } from "./chatSlices";
import { nextTask } from "./nextTask";
import { checkRecordSize, RECORD_BOUNDS } from "./recordBounds";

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

/** The list a stored index holds, or null when it does not parse or is not a list. */
function parseIndex(bytes: Uint8Array): ChatSummary[] | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
  } catch {
    return null;
  }
  if (!Array.isArray(parsed)) return null;
  return parsed.filter(hasId) as ChatSummary[];
}

/** The index file's text; an index past the record bound is refused (it could not be read back). */
function indexText(list: ChatSummary[]): string {
  const text = toJsonText(list);
  checkRecordSize(INDEX, new TextEncoder().encode(text).length, RECORD_BOUNDS.record);
  return text;
}

/** Chat files read at the same time during a rebuild. */
const REBUILD_READS = 16;

/** The ids of the chat files a listing of chats/ holds: "<id>.json", index and aside copies left out. */
function chatFileIds(entries: readonly FileEntry[]): string[] {
  return entries
    .filter((e) => !e.isDir && e.name.endsWith(".json") && e.name !== "index.json" && !isAsideName(e.name))
    .map((e) => e.name.slice(0, -".json".length));
}

/**
 * The summaries of the chat files `names` of chats/; a file that does not parse is moved aside,
 * one that cannot be read is skipped. With `own`, only a record whose id is its file's name counts.
 */
async function summariesOf(store: DataStore, names: readonly string[], own = false): Promise<ChatSummary[]> {
  const records = await mapLimited(names, REBUILD_READS, async (name) => {
    const path = `chats/${name}`;
    const read = await readRecord(store, null, path).catch(() => null);
    if (!read?.bytes) return null;
    const chat = parseChatBytes(read.bytes);
    if (chat === undefined) await moveAside(store, path, read.bytes, { remove: true }).catch(() => undefined);
    if (own && hasId(chat) && `${chat.id}.json` !== name) return null;
    return chat ?? null;
  });
  return records.filter(hasId).map((r) => toChatSummary(r as ChatRecord));
}

/** The index made again from the chat files; a chat file that does not parse is moved aside. */
async function rebuiltIndex(store: DataStore, entries: readonly FileEntry[]): Promise<ChatSummary[]> {
  const files = entries.filter((e) => !e.isDir && e.name !== "index.json" && !isAsideName(e.name));
  return summariesOf(
    store,
    files.map((e) => e.name),
  );
}

/**
 * The chat files are the truth: a stored index that lacks a chat file (its own write failed or
 * was cut after the chat's) gets its entry, and an entry without a file goes. Null when the
 * index and the files agree. `saving` is the chat a save is about to list anyway: not read.
 */
async function reconciledIndex(
  store: DataStore,
  list: ChatSummary[],
  entries: readonly FileEntry[],
  saving?: string,
): Promise<{ list: ChatSummary[]; changes: ChatIndexChange[] } | null> {
  const files = new Set(chatFileIds(entries));
  const listed = new Set(list.map((s) => s.id));
  const kept = list.filter((s) => files.has(s.id));
  const missing = [...files].filter((id) => !listed.has(id) && id !== saving);
  if (missing.length === 0 && kept.length === list.length) return null;
  const added = await summariesOf(
    store,
    missing.map((id) => `${id}.json`),
    true,
  );
  if (added.length === 0 && kept.length === list.length) return null;
  const dropped = list.filter((s) => !files.has(s.id)).map((s) => s.id);
  const changes: ChatIndexChange[] = [...dropped.map((id) => ({ deleted: id })), ...added.map((saved) => ({ saved }))];
  return { list: [...kept, ...added], changes };
}

/** What one read of the index asks the store for at once: the file's bytes and the folder's listing. */
interface IndexAsk {
  read: Promise<RecordRead>;
  entries: Promise<FileEntry[]>;
}

function askIndex(store: DataStore): IndexAsk {
  return quietly({ read: readRecord(store, null, INDEX), entries: listAll(store, "chats") });
}

/** The asks with their failures marked as handled: each is awaited, or not needed, later. */
function quietly(ask: IndexAsk): IndexAsk {
  ask.read.catch(() => undefined);
  ask.entries.catch(() => undefined);
  return ask;
}

/**
 * The index file as it is now, with its version; a missing or broken one is rebuilt and stored,
 * and one that disagrees with the chat files is mended and stored (the watchers told). `first`
 * is the first round's reads when they were already asked for.
 */
async function readIndexFile(store: DataStore, round = 1, first?: IndexAsk, saving?: string): Promise<KnownIndex> {
  const ask = first ?? askIndex(store);
  const read = await ask.read;
  const list = read.bytes === null ? null : parseIndex(read.bytes);
  let next: ChatSummary[];
  let changes: ChatIndexChange[] = [];
  if (list) {
    // A folder that cannot be listed says nothing about which chats are there: the index stays.
    const entries = await ask.entries.catch(() => null);
    const mended = entries && (await reconciledIndex(store, list, entries, saving));
    if (!mended) return { list, version: read.version };
    ({ list: next, changes } = mended);
  } else {
    if (read.bytes !== null) await moveAside(store, INDEX, read.bytes);
    next = await rebuiltIndex(store, await ask.entries);
  }
  const text = indexText(next);
  if (await store.writeIf(null, INDEX, text, read.version)) {
    for (const change of changes) tellWatchers(store, change);
    return { list: next, version: await recordVersion(text) };
  }
  // Another program wrote the index meanwhile: its list is read.
  if (round >= SWAP_ROUNDS) throw new Error(messages.records.busy(INDEX));
  return readIndexFile(store, round + 1, undefined, saving);
}

/** One change of the index made by a save or a delete of this page. */
export type ChatIndexChange = { saved: ChatSummary } | { deleted: string };
type IndexWatcher = (change: ChatIndexChange) => void;

/** A list of the index with the version of the file it was read from or written to. */
interface KnownIndex {
  list: ChatSummary[];
  version: string;
}

/**
 * The index as this page last read or wrote it, in file order. Saves and deletes start from it
 * instead of reading the whole file again, and write only over that version: when another
 * program changed the file meanwhile, the change is made again on the file as it is. It is
 * forgotten while a write is under way and after a failed one, so the next job reads the file.
 */
const known = new WeakMap<DataStore, KnownIndex>();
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

function tellWatchers(store: DataStore, change: ChatIndexChange): void {
  for (const watcher of watchers.get(store) ?? []) {
    try {
      watcher(change);
    } catch {
      // A watcher's failure is its own; the write has happened.
    }
  }
}

/** Applies one change to the stored index: a saved entry goes to the end, a deleted one goes. */
async function changeIndex(store: DataStore, change: ChatIndexChange): Promise<void> {
  const id = "saved" in change ? change.saved.id : change.deleted;
  for (let round = 1; ; round++) {
    const base = known.get(store) ?? (await indexFileRead(store, id)());
    known.delete(store);
    writes.set(store, (writes.get(store) ?? 0) + 1);
    const list = base.list.filter((s) => s.id !== id);
    if ("saved" in change) list.push(change.saved);
    const text = indexText(list);
    if (await store.writeIf(null, INDEX, text, base.version)) {
      known.set(store, { list, version: await recordVersion(text) });
      break;
    }
    if (round >= SWAP_ROUNDS) throw new Error(messages.records.busy(INDEX));
  }
  tellWatchers(store, change);
}

/**
 * Asks for the index file's bytes and the chat folder's listing at once; the function it gives
 * finishes the read (version, parse, a rebuild or a mend when needed) and keeps the result as
 * known when no write overlapped. `saving` is the chat whose save asks (see reconciledIndex).
 */
function indexFileRead(store: DataStore, saving?: string): () => Promise<KnownIndex> {
  const before = writes.get(store) ?? 0;
  const bytes = readRecordBytes(store, null, INDEX);
  const ask = quietly({ read: bytes.then(versionedRead), entries: listAll(store, "chats") });
  return async () => {
    const index = await readIndexFile(store, 1, ask, saving);
    if ((writes.get(store) ?? 0) === before) known.set(store, index);
    return index;
  };
}

/** The chat list, newest first, read from the file. A well-read index is sorted but not rewritten. */
export async function loadChatIndex(store: DataStore): Promise<ChatSummary[]> {
  known.delete(store);
  return [...(await indexFileRead(store)()).list].sort(byNewest);
}

/** The chat, or null when missing; rejects when the file does not parse. */
export async function loadChat(store: DataStore, id: string): Promise<ChatRecord | null> {
  const writes = chatWrites(store, id);
  const quiet = !writing(store, id);
  const chat = await readChatFile(store, id);
  // Only a read that no write of the chat overlapped surely gives what the file holds.
  if (chat && quiet && !writing(store, id) && chatWrites(store, id) === writes) rememberChat(store, chat, writes);
  return chat;
}

/** The identity and size of the file each record was read from or written to (program only). */
const fileOfRecord = new WeakMap<ChatRecord, { identity: string; size: number }>();

/**
 * The record a chat file holds; rejects, naming the file, when it holds JSON that is not a chat
 * this version keeps (its messages not a list of objects).
 */
function asChat(path: string, parsed: unknown): ChatRecord {
  const chat = parsed as ChatRecord;
  if (!isObject(parsed) || !Array.isArray(chat.messages) || !chat.messages.every(isObject))
    throw new Error(messages.records.notAChat(path));
  return chat;
}

async function readChatFile(store: DataStore, id: string): Promise<ChatRecord | null> {
  const path = chatPath(id);
  if (!store.desktop) {
    const parsed = await readDataJson<unknown>(store, path);
    return parsed === null ? null : asChat(path, parsed);
  }
  const read = await readDataStamped(store, path);
  if (!read) return null;
  // A long chat's text is parsed in tasks of its own, not in the one that decoded it, and a
  // slice of its messages at a time.
  let parsed: unknown;
  if (read.size >= TAIL_FROM_BYTES) {
    await nextTask();
    parsed = await parseChatInSlices(read.text, nextTask);
  } else parsed = JSON.parse(read.text);
  const chat = asChat(path, parsed);
  fileOfRecord.set(chat, { identity: read.identity, size: read.size });
  return chat;
}

/**
 * Opens a chat for the screen. A long chat whose tail matches its file as it is now is handed
 * to `show` first (a record marked cut), and its whole file is read once `show` has settled
 * (the page lets the frame that shows it be drawn first: a long body read beside it would hold
 * that frame back). The answer is the whole record, as storedChatForWrite gives it. A missing,
 * damaged or stale tail of a long chat is made again from the whole read, after the writes
 * already queued. A chat this page holds as its file is given at once.
 */
export async function openStoredChat(
  store: DataStore,
  id: string,
  show: (cut: ChatRecord) => Promise<void> | void,
): Promise<ChatRecord | null> {
  const cut = keptChat(store, id) ? undefined : await loadTail(store, id, chatPath(id));
  if (cut) await show(cut);
  const chat = await storedChatForWrite(store, id);
  const file = chat ? fileOfRecord.get(chat) : undefined;
  if (chat && file && !cut) {
    const record = chat;
    void enqueueWrite(() => storeTail(store, record, file.identity, file.size));
  }
  return chat;
}

/**
 * The chat as its file holds it: the record this page last wrote or read for it while nothing
 * has written the file since, else read from the file. The record is shared: never change it.
 */
export function storedChat(store: DataStore, id: string): Promise<ChatRecord | null> {
  const kept = keptChat(store, id);
  return kept ? Promise.resolve(kept) : loadChat(store, id);
}

/** The record this page last wrote or read for the chat, while nothing has written its file since. */
function keptChat(store: DataStore, id: string): ChatRecord | undefined {
  const kept = knownChats.get(store)?.get(id);
  return kept && kept.writes === chatWrites(store, id) && !writing(store, id) ? kept.chat : undefined;
}

/**
 * The stored chat for a writer that will replace the file: a file that does not parse is moved
 * aside first (and the person told), so its bytes are never written over; null then. Any other
 * failure to read rejects, so nothing is written over a file that could not be looked at.
 */
export async function storedChatForWrite(store: DataStore, id: string): Promise<ChatRecord | null> {
  try {
    return await storedChat(store, id);
  } catch (err) {
    const path = chatPath(id);
    const read = await readRecord(store, null, path);
    if (read.bytes === null || parseChatBytes(read.bytes) !== undefined) throw err;
    const bytes = read.bytes;
    await changeChatFile(store, id, async () => void (await moveAside(store, path, bytes, { remove: true })));
    return null;
  }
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
  const title = chat.title || messages.chat.untitled;
  // Only the last messages of a chat still being read: writing them would lose the others.
  if (isCutChat(chat)) throw new Error(messages.records.chatNotSaved(title, messages.records.chatNotWhole));
  let file: { identity: string; size: number } | undefined;
  try {
    await changeChatFile(store, chat.id, async () => void (file = await writeChatFile(store, chatPath(chat.id), chat)));
  } catch (err) {
    throw new Error(messages.records.chatNotSaved(title, errorMessage(err)), { cause: err });
  }
  if (file) fileOfRecord.set(chat, file);
  rememberChat(store, chat, chatWrites(store, chat.id));
  try {
    await changeIndex(store, { saved: toChatSummary(chat) });
  } catch (err) {
    throw new Error(messages.records.indexNotSaved(errorMessage(err)), { cause: err });
  }
  if (file) await storeTail(store, chat, file.identity, file.size);
}

/** Writes the chat, then moves its summary to the end of the index. */
export function saveChat(store: DataStore, chat: ChatRecord): Promise<void> {
  return enqueueWrite(() => writeChatNow(store, chat));
}

/** Removes the chat's file (its failure fails the job), its images and snapshots, and its index entry. */
export function deleteChat(store: DataStore, id: string): Promise<void> {
  return enqueueWrite(async () => {
    await changeChatFile(store, id, () => store.remove(null, chatPath(id)));
    await store.remove(null, tailPath(id)).catch(() => undefined);
    await store.remove(null, `images/${id}`).catch(() => undefined);
    await store.remove(null, `snapshots/${id}`).catch(() => undefined);
    await changeIndex(store, { deleted: id });
  });
}
