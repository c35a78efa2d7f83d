// A long chat's tail: chats/tails/<id>.json holds its last messages with the identity of the
// chat file they were cut from, so the chat can show before its whole file is read. It is a
// cache: written (new file and rename) after each write of a long chat's file, rebuilt after a
// whole read whenever it is missing, damaged, of another version or cut from another file, and
// trusted only while the chat file's identity now is the one it names. A record made from it
// is marked cut: it is never written as the chat (see isCutChat).
import { parseChatBytes, wrappedChatBytes } from "./chatsText";
import type { DataStore } from "./dataJson";
import type { ChatMessage, ChatRecord } from "./records";
import { RECORD_BOUNDS } from "./recordBounds";

const VERSION = 1;
/** Messages a tail keeps: more than a tall window shows. */
export const TAIL_MESSAGES = 30;
/** Chat files smaller than this are read whole at once and get no tail. */
export const TAIL_FROM_BYTES = 64 * 1024;
/** A tail larger than this is not kept, nor trusted (a few huge messages): the whole file is read instead. */
const TAIL_MAX_BYTES = RECORD_BOUNDS.chatTail;

export function tailPath(id: string): string {
  return `chats/tails/${id}.json`;
}

/** The mark of a record cut from a tail; a symbol key, so spreads keep it and JSON never shows it. */
const CUT = Symbol("cut from a tail");

/** Whether the record, or one spread from it, holds only a chat's last messages. */
export function isCutChat(chat: ChatRecord): boolean {
  return Object.hasOwn(chat, CUT);
}

/** How many messages the whole chat holds, for a cut record. */
export function cutTotal(chat: ChatRecord): number | undefined {
  return (chat as unknown as Record<symbol, number | undefined>)[CUT];
}

/** Where the tail starts: about TAIL_MESSAGES from the end, at a user message so each turn shown is whole. */
function tailStart(list: readonly ChatMessage[]): number {
  const from = Math.max(0, list.length - TAIL_MESSAGES);
  for (let i = from; i < list.length; i++) if (list[i].role === "user") return i;
  return from;
}

/**
 * The tail file's bytes for `chat` as written with `identity`; undefined when it would be too
 * large. The record goes in as the chat file writes it, so the messages' bytes kept from that
 * write are copied, not made again.
 */
export function tailBytes(chat: ChatRecord, identity: string): Uint8Array | undefined {
  const record = { ...chat, messages: chat.messages.slice(tailStart(chat.messages)) };
  // Each character takes a byte or more: texts that pass the bound alone make a tail too large,
  // known without writing out (for a huge answer) megabytes in one task.
  let chars = 0;
  for (const message of record.messages) chars += message.content.length;
  if (chars > TAIL_MAX_BYTES) return undefined;
  const head = `{"version":${VERSION},"stamp":${JSON.stringify(identity)},"total":${chat.messages.length},"chat":`;
  const bytes = wrappedChatBytes(head, record, "}");
  return bytes.length <= TAIL_MAX_BYTES ? bytes : undefined;
}

/**
 * Stores the tail of `chat`, whose file of `size` bytes has `identity`; a short chat gets none.
 * A failure only costs the next opening its head start.
 */
export async function storeTail(store: DataStore, chat: ChatRecord, identity: string, size: number): Promise<void> {
  if (size < TAIL_FROM_BYTES || identity === "" || identity === "none" || isCutChat(chat)) return;
  const bytes = tailBytes(chat, identity);
  try {
    if (bytes) await store.writeBytes(tailPath(chat.id), bytes);
    else await store.remove(null, tailPath(chat.id));
  } catch {
    // The cache stays as it was; its stamp keeps it from being trusted.
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/**
 * The record a tail file holds, marked cut, when it was cut from the chat file whose identity
 * is `identity` now; undefined for anything else.
 */
export function readTail(bytes: Uint8Array, id: string, identity: string): ChatRecord | undefined {
  if (identity === "none" || identity === "" || bytes.length > TAIL_MAX_BYTES) return undefined;
  const parsed = parseChatBytes(bytes);
  if (!isObject(parsed) || parsed.version !== VERSION || parsed.stamp !== identity) return undefined;
  const { chat, total } = parsed;
  if (!isObject(chat) || chat.id !== id || !Array.isArray(chat.messages)) return undefined;
  if (typeof total !== "number" || !Number.isInteger(total) || total < chat.messages.length) return undefined;
  if (!chat.messages.every(isObject)) return undefined;
  return Object.assign(chat as unknown as ChatRecord, { [CUT]: total });
}

/** The chat's tail when it matches the chat file as it is now; undefined otherwise (the whole file is read). */
export async function loadTail(store: DataStore, id: string, chatFile: string): Promise<ChatRecord | undefined> {
  if (!store.desktop) return undefined;
  try {
    const { identity, bytes } = await store.readStamped(null, tailPath(id), chatFile);
    return readTail(bytes, id, identity);
  } catch {
    return undefined;
  }
}
