// What a turn may add to its chat's file: the file has a bound (the largest record read back
// whole), so an answer that would pass it is cut where it reaches it, as it arrives, and the
// turn ends there with a notice; what came before the cut is kept whole. Sizes are the bytes
// the chat file stores: each message's JSON, two-space indented at its depth, as UTF-8.
import type { ChatMessage } from "../storage/records";

/** The room a chat's file leaves a turn's own messages, and the notice of an answer cut there. */
export interface RecordRoom {
  /** Bytes the turn's own messages may take in the file now (it shrinks as the turn records changes). */
  left(): number;
  /** The notice an answer cut at the bound carries. */
  notice: string;
}

/** The failure that ends a turn whose answer reached the chat's bound. */
export class RecordFullError extends Error {}

/** What an answer takes besides its texts: its keys, usage, times and the notice itself. */
export const ANSWER_OVERHEAD = 4096;
/**
 * The room a tool call needs for its result before it runs: a result is cut to 30,000
 * characters, which JSON may write as up to six bytes each.
 */
export const TOOL_RESULT_ROOM = 192 * 1024;

const encoder = new TextEncoder();
const ASCII_PLAIN = /^[\x20-\x21\x23-\x5b\x5d-\x7e]*$/;

/** The bytes a text takes inside a JSON string of the file (escapes included, quotes not). */
export function storedTextBytes(text: string): number {
  if (ASCII_PLAIN.test(text)) return text.length;
  return encoder.encode(JSON.stringify(text)).length - 2;
}

/** The bytes a message takes in the file's list (indented as the file writes it, with its separator). */
export function storedMessageBytes(message: ChatMessage): number {
  const text = JSON.stringify(message, null, 2);
  let lines = 0;
  for (let at = text.indexOf("\n"); at >= 0; at = text.indexOf("\n", at + 1)) lines++;
  return encoder.encode(text).length + 4 * lines + 6;
}

/** The longest start of `text` that takes at most `bytes` in the file (never half a character). */
export function textWithin(text: string, bytes: number): string {
  if (bytes <= 0) return "";
  if (storedTextBytes(text) <= bytes) return text;
  let low = 0;
  let high = text.length;
  while (low < high) {
    const mid = Math.ceil((low + high) / 2);
    if (storedTextBytes(text.slice(0, mid)) <= bytes) low = mid;
    else high = mid - 1;
  }
  // A surrogate pair is kept whole or left out.
  const last = text.charCodeAt(low - 1);
  return last >= 0xd800 && last <= 0xdbff ? text.slice(0, low - 1) : text.slice(0, low);
}
