// JSON records of the data folder: one whole file per record, written as two-space JSON
// with no final line break (absent keys are left out), read back with a strict parser.
import { errorMessage } from "../backend/errors";
import type { BackendFacade, FileEntry } from "../backend/types";
import { listFolder } from "./listing";
import { nextTask } from "./nextTask";
import { checkRecordSize, RECORD_BOUNDS } from "./recordBounds";

/** The facade methods the storage module uses. */
export type DataStore = Pick<
  BackendFacade,
  | "desktop"
  | "listPage"
  | "read"
  | "write"
  | "writeBytes"
  | "writeIf"
  | "writeBytesIf"
  | "readBytes"
  | "readStamped"
  | "remove"
>;

const NOT_FOUND = "File non trovato: ";

/** A random UUID; without the platform's generator, random and time digits in base 36. */
export function newId(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return Math.random().toString(36).slice(2) + Date.now().toString(36);
}

/** The record's file text. */
export function toJsonText(value: unknown): string {
  return JSON.stringify(value, null, 2);
}

/**
 * The text of a data-folder file, or null when it does not exist. In the program records are
 * read through the byte path (20 MiB cap) and decoded as strict UTF-8, so a chat larger than
 * the 2 MiB text read still opens; the browser preview keeps texts and reads them as such.
 */
export async function readDataText(store: DataStore, path: string): Promise<string | null> {
  if (!store.desktop) return store.read(null, path);
  let bytes: Uint8Array;
  try {
    bytes = await store.readBytes(null, path);
  } catch (err) {
    if (errorMessage(err).startsWith(NOT_FOUND)) return null;
    throw err;
  }
  return utf8Text(bytes);
}

const NOT_UTF8 = "Il file non è testo (UTF-8)";

function utf8Text(bytes: Uint8Array): string {
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    throw new Error(NOT_UTF8);
  }
}

/** The most bytes decoded in one task: a chat file of megabytes decoded at once held the page. */
export const DECODE_SLICE_BYTES = 512 * 1024;

/**
 * The same text as utf8Text, decoded a slice per task (`wait` gives the next one): a character
 * cut by a slice's end is carried over to the next slice, so the result and its failures are
 * those of a whole decode.
 */
export async function utf8TextInSlices(
  bytes: Uint8Array,
  wait: () => Promise<void>,
  slice = DECODE_SLICE_BYTES,
): Promise<string> {
  if (bytes.length <= slice) return utf8Text(bytes);
  const decoder = new TextDecoder("utf-8", { fatal: true });
  const parts: string[] = [];
  for (let at = 0; at < bytes.length; at += slice) {
    if (at > 0) await wait();
    try {
      parts.push(decoder.decode(bytes.subarray(at, at + slice), { stream: at + slice < bytes.length }));
    } catch {
      throw new Error(NOT_UTF8);
    }
  }
  return parts.join("");
}

/**
 * A data-folder file's text with the identity and size of the file read (program only); null when
 * missing. A long file is decoded a slice per task.
 */
export async function readDataStamped(
  store: DataStore,
  path: string,
): Promise<{ text: string; identity: string; size: number } | null> {
  let read: { identity: string; bytes: Uint8Array };
  try {
    read = await store.readStamped(null, path, path);
  } catch (err) {
    if (errorMessage(err).startsWith(NOT_FOUND)) return null;
    throw err;
  }
  return { text: await utf8TextInSlices(read.bytes, nextTask), identity: read.identity, size: read.bytes.length };
}

/** The parsed record, or null when the file is missing; rejects when it does not parse. */
export async function readDataJson<T = unknown>(store: DataStore, path: string): Promise<T | null> {
  const text = await readDataText(store, path);
  return text === null ? null : (JSON.parse(text) as T);
}

/** Every entry of one folder of the data folder (not recursive), however many pages it takes. */
export function listAll(store: DataStore, folder: string): Promise<FileEntry[]> {
  return listFolder(store, null, folder);
}

/** `work` applied to every item, at most `width` at a time; results in item order. */
export async function mapLimited<T, R>(
  items: readonly T[],
  width: number,
  work: (item: T) => Promise<R>,
): Promise<R[]> {
  const results = new Array<R>(items.length);
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const i = next++;
      results[i] = await work(items[i]);
    }
  };
  await Promise.all(Array.from({ length: Math.min(width, items.length) }, worker));
  return results;
}

/**
 * Writes the record whole; the native side creates missing folders. A record past the byte
 * read's bound is refused, naming it: it could be stored but never read again.
 */
export function writeDataJson(store: DataStore, path: string, value: unknown): Promise<void> {
  const text = toJsonText(value);
  try {
    checkRecordSize(path, new TextEncoder().encode(text).length, RECORD_BOUNDS.record);
  } catch (err) {
    return Promise.reject(err instanceof Error ? err : new Error(String(err)));
  }
  return store.write(null, path, text);
}
