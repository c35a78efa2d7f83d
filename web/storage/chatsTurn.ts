// Saving a chat while one of its turns runs. The turn works on the record it started from;
// meanwhile the person may rename the chat or move it to another workspace, and those edits
// reach the stored file. So each save of the turn merges into the stored record: the keys a
// turn writes come from the turn, every other key keeps the stored value when it changed
// since the turn's previous save.
import type { ChatRecord } from "./records";
import { chatWrites, storedChatForWrite, writeChatNow } from "./chats";
import type { DataStore } from "./dataJson";
import { nextTask } from "./nextTask";
import { enqueueWrite } from "./writeQueue";

/** The keys of a chat record that a turn writes. */
export const TURN_KEYS: ReadonlySet<string> = new Set([
  "messages",
  "changes",
  "snapshots",
  "memoryChanges",
  "summary",
  "loop",
  "updatedAt",
]);

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

/**
 * The turn's record merged into the stored one; `base` is the stored record as the turn last
 * saw it, `previous` the turn's own record at its previous save. A key the turn does not own
 * comes from the turn only while the turn itself changes it: once a stored value was taken, a
 * later save of the same turn keeps it.
 */
export function mergeTurnRecord(
  stored: ChatRecord | null,
  base: ChatRecord | null,
  turn: ChatRecord,
  previous?: ChatRecord,
): ChatRecord {
  if (!stored) return turn;
  const was = (base ?? {}) as Record<string, unknown>;
  const now = stored as unknown as Record<string, unknown>;
  const before = previous as unknown as Record<string, unknown> | undefined;
  const mine = turn as unknown as Record<string, unknown>;
  const merged = { ...turn } as Record<string, unknown>;
  for (const key of new Set([...Object.keys(now), ...Object.keys(was), ...Object.keys(before ?? {})])) {
    if (key === "id" || TURN_KEYS.has(key)) continue;
    const fileChanged = !same(now[key], was[key]);
    const turnKept = before !== undefined && same(mine[key], before[key]);
    if (!fileChanged && !turnKept) continue;
    if (now[key] === undefined) delete merged[key];
    else merged[key] = now[key];
  }
  return merged as unknown as ChatRecord;
}

/**
 * The save of one turn: every call merges the record into the stored one inside the write
 * queue (so no other save of the chat lands between the read and the write), lays `overlay`
 * over the result, writes it and gives it back. Each save first awaits `painted` (in the page,
 * the frame that draws the records handed to it so far; a later task where nothing draws); a
 * record overtaken meanwhile by a later one of the same turn is not written, and its save gives
 * what the later one stored.
 */
export function createTurnSaver(
  store: DataStore,
  base: ChatRecord | null,
  overlay: (chat: ChatRecord) => ChatRecord = (chat) => chat,
  painted: () => Promise<void> = nextTask,
): (chat: ChatRecord) => Promise<ChatRecord> {
  let seen = base;
  // The file's write count right after this saver's last write: while nothing else has written
  // the chat since, the stored record is `seen` and the whole file need not be read again.
  let seenWrites: number | undefined;
  let previous: ChatRecord | undefined;
  // Each record handed in is numbered; the promise of the last one stands for any record it
  // makes unnecessary to write.
  let handed = 0;
  let latest: Promise<ChatRecord> | undefined;
  return (chat) => {
    const ticket = ++handed;
    const saved = enqueueWrite(async () => {
      // Written once the page has drawn: what the turn does at once (its request, the answer
      // shown) goes first, and the queue still keeps every save of the chat in order.
      await painted();
      // A later record of the turn came meanwhile and holds all of this one: only it is
      // written. A quick answer then costs one write of a long chat, not two at once.
      if (ticket !== handed) return undefined;
      const untouched = seenWrites !== undefined && chatWrites(store, chat.id) === seenWrites;
      const stored = untouched ? seen : await storedChatForWrite(store, chat.id);
      const merged = overlay(mergeTurnRecord(stored, seen, chat, previous));
      previous = chat;
      seenWrites = undefined;
      await writeChatNow(store, merged);
      seen = merged;
      seenWrites = chatWrites(store, chat.id);
      return merged;
    }).then((merged) => merged ?? latest!);
    latest = saved;
    return saved;
  };
}
