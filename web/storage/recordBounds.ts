// The bound of every record of the data folder, in bytes of the stored file, declared once: a
// record is never written larger than what its reader takes back, so whatever is stored can be
// opened again. The readers' bounds are the shell's (web/backend/bridgeSurface.json,
// readBounds): the byte read for the records read whole as bytes, the text read for those read
// as text. A knowledge document's own bytes (knowledge/<id>/files/<name>) are no record: the
// program never reads them back, so they have no bound but the transfer's.
import { BYTE_READ_BOUND, TEXT_READ_BOUND } from "../backend/readBounds";
import { messages } from "../texts/index";

export { BYTE_READ_BOUND, TEXT_READ_BOUND };

export const RECORD_BOUNDS = {
  /**
   * A chat file (chats/<id>.json), read whole through the byte read: a turn cuts an answer that
   * would pass it (web/engine), a send into a full chat is refused, and a save past it fails.
   */
  chat: BYTE_READ_BOUND,
  /** A chat's tail (chats/tails/<id>.json): a cache, not written (and not trusted) past it. */
  chatTail: 512 * 1024,
  /** A knowledge document's chunk file (knowledge/<id>/index/<fileId>.json): refused at its add. */
  chunkFile: BYTE_READ_BOUND,
  /**
   * Every other record read whole through the byte read, refused past it when written: the chat
   * index, config.json, spaces.json, assistants, knowledge.json, a document's terms and text
   * pieces, tasks, telegram.json (writeDataJson and the writers beside it). Images have their
   * own, smaller bound when prepared; damaged copies and settings backups are bytes read.
   */
  record: BYTE_READ_BOUND,
  /** The console relay's files (telegram-cli/), read through the text read. */
  relay: TEXT_READ_BOUND,
} as const;

const MIB = 1024 * 1024;

/** Fails, naming the file, when `size` bytes would pass `bound`. */
export function checkRecordSize(path: string, size: number, bound: number): void {
  if (size > bound) throw new Error(messages.records.tooLarge(path, Math.ceil(size / MIB), bound / MIB));
}
