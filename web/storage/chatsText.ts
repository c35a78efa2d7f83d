// The file text of a chat record: the same two-space JSON as every record (toJsonText), built
// so that a long chat is not turned into text whole on every save. Each message's text (or, for
// the program's byte write, its UTF-8) is kept beside the message object it came from, so a save writes out only the messages that are new
// since the last one. Message objects are never changed once they are part of a record the
// page holds (a turn changes only its own copies and hands out fresh ones), which is what
// makes their text safe to keep.
import type { ChatMessage, ChatRecord } from "./records";
import { toJsonText, type DataStore } from "./dataJson";
import { keptWith, repeatsUpTo } from "./kept";
import { nextTask } from "./nextTask";
import { checkRecordSize, RECORD_BOUNDS } from "./recordBounds";

/** A message's text at its place in the file: inside the record's "messages" list. */
const messageTexts = new WeakMap<object, string>();
/** The same as UTF-8, for the program's byte write; kept apart so each form is made only where used. */
const messageBytes = new WeakMap<object, Uint8Array>();

const encoder = new TextEncoder();

/** `text` as it stands one or more levels down: every line after the first moved right. */
function indented(text: string, spaces: string): string {
  return text.replaceAll("\n", `\n${spaces}`);
}

/** A message's text inside the record's "messages" list, made afresh. */
function formatMessage(message: ChatMessage): string {
  if (typeof message !== "object" || message === null) return JSON.stringify(message) ?? "null";
  return indented(JSON.stringify(message, null, 2), "    ");
}

const messageText = (message: ChatMessage) => keptWith(messageTexts, message, () => formatMessage(message));
const messageUtf8 = (message: ChatMessage) =>
  keptWith(messageBytes, message, () => encoder.encode(formatMessage(message)));

/** Between two messages of the list. */
const SEPARATOR = ",\n    ";
const SEPARATOR_BYTES = encoder.encode(SEPARATOR);

/** A piece of the file: text, or the messages of the list, at their place. */
type Piece = string | { messages: readonly ChatMessage[] };

/** The file in pieces, in order; undefined when the record is not a plain one. */
function chatPieces(chat: ChatRecord): Piece[] | undefined {
  const record = chat as unknown as Record<string, unknown>;
  if (!Array.isArray(chat.messages) || typeof record.toJSON === "function") return undefined;
  const pieces: Piece[] = [];
  for (const key of Object.keys(record)) {
    const opening = pieces.length === 0 ? "{\n  " : ",\n  ";
    if (key === "messages") {
      if (chat.messages.length === 0) {
        pieces.push(`${opening}"messages": []`);
        continue;
      }
      pieces.push(`${opening}"messages": [\n    `, { messages: chat.messages }, "\n  ]");
      continue;
    }
    const text = JSON.stringify(record[key], null, 2);
    // Keys whose value JSON leaves out (undefined, functions, symbols) are left out here too.
    if (text === undefined) continue;
    pieces.push(`${opening}${JSON.stringify(key)}: ${indented(text, "  ")}`);
  }
  pieces.push(pieces.length === 0 ? "{}" : "\n}");
  return pieces;
}

/**
 * The messages of one chat's list as the file holds them, joined by their separators, with
 * where each message ends. A save of a long chat differs from the one before by its last few
 * messages (the new question, the answer being written), so it keeps the bytes of the messages
 * its list repeats and writes only the rest; the bytes are never handed out, only copied.
 */
interface ByteRun {
  /** The list the run was last made for. */
  list: readonly ChatMessage[];
  /** ends[i]: where message i's bytes end. */
  ends: number[];
  /** Room for more than the bytes in use. */
  bytes: Uint8Array;
}

/** The run of each chat, kept with its first message: a chat's list keeps that object while it grows. */
const byteRuns = new WeakMap<object, ByteRun>();

/** The bytes of `list` inside the file's "messages" list, from the kept run where it repeats it. */
function messagesUtf8(list: readonly ChatMessage[]): Uint8Array {
  const first: unknown = list[0];
  const owner = typeof first === "object" && first !== null ? first : undefined;
  let run = owner && byteRuns.get(owner);
  if (!run) {
    run = { list: [], ends: [], bytes: new Uint8Array(0) };
    if (owner) byteRuns.set(owner, run);
  }
  const same = repeatsUpTo(list, run.list, 0);
  run.ends.length = same;
  let size = same === 0 ? 0 : run.ends[same - 1];
  for (let i = same; i < list.length; i++) {
    const message = messageUtf8(list[i]);
    const at = i === 0 ? size : size + SEPARATOR_BYTES.length;
    if (at + message.length > run.bytes.length) {
      const grown = new Uint8Array(Math.max(2 * run.bytes.length, at + message.length, 4096));
      grown.set(run.bytes.subarray(0, size));
      run.bytes = grown;
    }
    if (i > 0) run.bytes.set(SEPARATOR_BYTES, size);
    run.bytes.set(message, at);
    size = at + message.length;
    run.ends.push(size);
  }
  run.list = list;
  return run.bytes.subarray(0, size);
}

/** The most UTF-8 of new messages made in one task while a chat's file is being prepared. */
const SLICE_BYTES = 64 * 1024;

/**
 * Makes and keeps the UTF-8 of the messages that the chat's kept run does not hold yet, a slice
 * per task. A save adds a few messages, but the first save of a long chat in a session finds
 * none kept: made in one go, its history held the page's thread for a quarter of a second and
 * more, and with it the answer that had just come in.
 */
async function keepMessageBytes(list: readonly ChatMessage[]): Promise<void> {
  const first: unknown = list[0];
  const run = typeof first === "object" && first !== null ? byteRuns.get(first) : undefined;
  let made = 0;
  for (let i = run ? repeatsUpTo(list, run.list, 0) : 0; i < list.length; i++) {
    const message = list[i];
    if (typeof message !== "object" || message === null || messageBytes.has(message)) continue;
    made += messageUtf8(message).length;
    if (made >= SLICE_BYTES) {
      made = 0;
      await nextTask();
    }
  }
}

/** The chat's file text, equal to toJsonText(chat). */
export function chatJsonText(chat: ChatRecord): string {
  const pieces = chatPieces(chat);
  if (!pieces) return toJsonText(chat);
  return pieces
    .map((piece) => (typeof piece === "string" ? piece : Array.from(piece.messages, messageText).join(SEPARATOR)))
    .join("");
}

/**
 * The chat's file as UTF-8, equal to the encoded chatJsonText(chat). The messages' bytes are
 * kept, each with its message and joined for the chat's list, so a save of a long chat copies
 * them in one piece instead of turning the whole history into text and encoding it again.
 */
export function chatJsonBytes(chat: ChatRecord): Uint8Array {
  const pieces = chatPieces(chat);
  if (!pieces) return encoder.encode(toJsonText(chat));
  const parts = pieces.map((piece) =>
    typeof piece === "string" ? encoder.encode(piece) : messagesUtf8(piece.messages),
  );
  let size = 0;
  for (const part of parts) size += part.length;
  const bytes = new Uint8Array(size);
  let at = 0;
  for (const part of parts) {
    bytes.set(part, at);
    at += part.length;
  }
  return bytes;
}

/**
 * The byte size of the chat's file, as chatJsonBytes gives it, without putting the file
 * together; the messages' bytes are made (a slice per task) and kept, as a save does.
 */
export async function chatFileSize(chat: ChatRecord): Promise<number> {
  const pieces = chatPieces(chat);
  if (!pieces) return encoder.encode(toJsonText(chat)).length;
  await keepMessageBytes(chat.messages);
  let size = 0;
  for (const piece of pieces)
    size += typeof piece === "string" ? encoder.encode(piece).length : messagesUtf8(piece.messages).length;
  return size;
}

/** `prefix`, then the chat's file as chatJsonBytes gives it, then `suffix`, as one run of UTF-8. */
export function wrappedChatBytes(prefix: string, chat: ChatRecord, suffix: string): Uint8Array {
  const head = encoder.encode(prefix);
  const body = chatJsonBytes(chat);
  const tail = encoder.encode(suffix);
  const bytes = new Uint8Array(head.length + body.length + tail.length);
  bytes.set(head);
  bytes.set(body, head.length);
  bytes.set(tail, head.length + body.length);
  return bytes;
}

/**
 * Writes a chat's file. In the program it goes as its UTF-8 bytes, to the same atomic write of
 * the data folder: a long chat's text is then not quoted once more into a command's JSON and
 * read back out of it. Answers the identity and size of the file written, where known. A file
 * past the chat's bound is refused (naming it): it could never be opened again.
 */
export async function writeChatFile(
  store: DataStore,
  path: string,
  chat: ChatRecord,
): Promise<{ identity: string; size: number } | undefined> {
  if (!store.desktop) {
    const text = chatJsonText(chat);
    checkRecordSize(path, encoder.encode(text).length, RECORD_BOUNDS.chat);
    return void (await store.write(null, path, text));
  }
  if (Array.isArray(chat.messages)) await keepMessageBytes(chat.messages);
  const bytes = chatJsonBytes(chat);
  checkRecordSize(path, bytes.length, RECORD_BOUNDS.chat);
  const identity = await store.writeBytes(path, bytes);
  return typeof identity === "string" ? { identity, size: bytes.length } : undefined;
}

/** The record a chat file holds; undefined when it does not parse as a JSON object. */
export function parseChatBytes(bytes: Uint8Array): unknown {
  try {
    const parsed: unknown = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes));
    return typeof parsed === "object" && parsed !== null && !Array.isArray(parsed) ? parsed : undefined;
  } catch {
    return undefined;
  }
}
