// Records that more than one program changes (MEMORY.md files, the chat index, chats a task
// or a headless job writes) are read, changed and written back by compare-and-swap: the write
// names the version that was read and happens only while the file still holds it, so a change
// is never made from a stale copy. A lost race reads the newer file and makes the change again.
import { errorMessage } from "../backend/errors";
import { recordVersion } from "../backend/recordVersion";
import type { BackendFacade, Root } from "../backend/types";
import { messages } from "../texts/index";

export type SwapStore = Pick<BackendFacade, "desktop" | "read" | "readBytes" | "writeIf">;

/** One read of a record: its bytes (null when there is no file) and their version. */
export interface RecordRead {
  bytes: Uint8Array | null;
  version: string;
}

const NOT_FOUND = "File non trovato: ";
/** Rounds of one change: each lost round means another program wrote the file meanwhile. */
export const SWAP_ROUNDS = 20;

/** The file as it is now. The browser preview keeps texts, read as such. */
export async function readRecord(store: SwapStore, root: Root, path: string): Promise<RecordRead> {
  return versionedRead(await readRecordBytes(store, root, path));
}

/** The record's bytes, null when there is no file: the read without the work of its version. */
export async function readRecordBytes(store: SwapStore, root: Root, path: string): Promise<Uint8Array | null> {
  if (!store.desktop) {
    const text = await store.read(root, path);
    return text === null ? null : new TextEncoder().encode(text);
  }
  try {
    return await store.readBytes(root, path);
  } catch (err) {
    if (errorMessage(err).startsWith(NOT_FOUND)) return null;
    throw err;
  }
}

/** The read of `bytes` with their version, as the compare-and-swap writes compare it. */
export async function versionedRead(bytes: Uint8Array | null): Promise<RecordRead> {
  return { bytes, version: await recordVersion(bytes) };
}

/** What one round of a change decides: the new text (none leaves the file as it is) and the answer. */
export interface RecordChange<T> {
  text?: string;
  result: T;
}

/**
 * Reads the record, lets `change` work out the new text from what it holds now and writes it
 * only over that version; when another program wrote in between, the round starts again on the
 * newer file (at most SWAP_ROUNDS times).
 */
export async function updateRecord<T>(
  store: SwapStore,
  root: Root,
  path: string,
  change: (read: RecordRead) => Promise<RecordChange<T>> | RecordChange<T>,
): Promise<T> {
  for (let round = 1; ; round++) {
    const read = await readRecord(store, root, path);
    const next = await change(read);
    if (next.text === undefined) return next.result;
    if (await store.writeIf(root, path, next.text, read.version)) return next.result;
    if (round >= SWAP_ROUNDS) throw new Error(messages.records.busy(path));
  }
}
