// The file text of a chat record: the same two-space JSON as every record (toJsonText), built
// so that a long chat is not turned into text whole on every save. Each message's text is kept
// beside the message object it came from, so a save writes out only the messages that are new
// since the last one. Message objects are never changed once they are part of a record the
// page holds (a turn changes only its own copies and hands out fresh ones), which is what
// makes their text safe to keep.
import type { ChatMessage, ChatRecord } from "./records";
import { toJsonText, type DataStore } from "./dataJson";

/** A message's text at its place in the file: inside the record's "messages" list. */
const messageTexts = new WeakMap<object, string>();

/** `text` as it stands one or more levels down: every line after the first moved right. */
function indented(text: string, spaces: string): string {
  return text.replaceAll("\n", `\n${spaces}`);
}

function messageText(message: ChatMessage): string {
  if (typeof message !== "object" || message === null) return JSON.stringify(message) ?? "null";
  let text = messageTexts.get(message);
  if (text === undefined) {
    text = indented(JSON.stringify(message, null, 2), "    ");
    messageTexts.set(message, text);
  }
  return text;
}

function messagesText(list: readonly ChatMessage[]): string {
  if (list.length === 0) return "[]";
  const items: string[] = new Array<string>(list.length);
  for (let i = 0; i < list.length; i++) items[i] = messageText(list[i]);
  return `[\n    ${items.join(",\n    ")}\n  ]`;
}

/** The chat's file text, equal to toJsonText(chat). */
export function chatJsonText(chat: ChatRecord): string {
  const record = chat as unknown as Record<string, unknown>;
  if (!Array.isArray(chat.messages) || typeof record.toJSON === "function") return toJsonText(chat);
  const parts: string[] = [];
  for (const key of Object.keys(record)) {
    const value = record[key];
    const text = key === "messages" ? messagesText(chat.messages) : JSON.stringify(value, null, 2);
    // Keys whose value JSON leaves out (undefined, functions, symbols) are left out here too.
    if (text === undefined) continue;
    parts.push(`${JSON.stringify(key)}: ${key === "messages" ? text : indented(text, "  ")}`);
  }
  return parts.length === 0 ? "{}" : `{\n  ${parts.join(",\n  ")}\n}`;
}

/**
 * Writes a chat's file text. In the program it goes as its UTF-8 bytes, to the same atomic
 * write of the data folder: a long chat's text is then not quoted once more into a command's
 * JSON and read back out of it.
 */
export function writeChatText(store: DataStore, path: string, text: string): Promise<void> {
  return store.desktop ? store.writeBytes(path, new TextEncoder().encode(text)) : store.write(null, path, text);
}
