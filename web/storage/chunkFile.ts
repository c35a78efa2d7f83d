// A knowledge document's chunk file in its stored form (the JSON of its KnowledgeFile), and the
// bound on it: the data folder reads a file back whole only up to its byte read's bound, so a
// chunk file past that could be stored and listed but never searched. Such a document is
// refused before anything of it is stored.
import { messages } from "../texts/index";
import { toJsonText } from "./dataJson";
import { RECORD_BOUNDS } from "./recordBounds";
import type { KnowledgeFile } from "./records";

/** The largest chunk file: the byte read's bound. */
export const CHUNK_FILE_MAX = RECORD_BOUNDS.chunkFile;

/** A chunk file made ready to be stored: its bytes, and what the base's list says of it. */
export interface ChunkFileData {
  id: string;
  addedAt: number;
  chunkCount: number;
  /** The chunk file's bytes (UTF-8 JSON), its `name` the stored name. */
  data: Uint8Array;
}

const MIB = 1024 * 1024;

/** The stored form of a document's chunks; fails, in Italian, past CHUNK_FILE_MAX. */
export function encodeChunkFile(file: KnowledgeFile): ChunkFileData {
  const data = new TextEncoder().encode(toJsonText(file));
  if (data.length > CHUNK_FILE_MAX)
    throw new Error(messages.limits.documentTooLargeToSearch(Math.ceil(data.length / MIB), CHUNK_FILE_MAX / MIB));
  return { id: file.id, addedAt: file.addedAt, chunkCount: file.chunks.length, data };
}
