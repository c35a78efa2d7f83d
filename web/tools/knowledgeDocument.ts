// A document made ready for a knowledge base, as the document worker does it (and Node's tests in
// their own thread): its text, its chunks and its chunk file in the stored form, so that the page's
// thread never decodes, chunks or serialises a large document. A chunk file larger than the data
// folder reads back (storage/chunkFile.ts) is refused here, before anything is stored.
import { encodeChunkFile, type ChunkFileData } from "../storage/chunkFile";
import type { DocumentKind } from "./documentLimits";
import { extractDocumentWork } from "./documentWork";
import { chunkText } from "./knowledgeChunks";

/**
 * A document's content as the worker takes it: the file itself (read in the worker: reading a
 * large file into memory holds the page's thread for a long while), its bytes, or a text the
 * page extracted.
 */
export type DocumentSource =
  | { type: DocumentKind | "utf8"; blob: Blob }
  | { type: DocumentKind | "utf8"; bytes: Uint8Array }
  | { type: "text"; text: string };

/** A chunk file made ready, with the document's bytes when the worker read them. */
export interface PreparedDocument extends ChunkFileData {
  bytes?: Uint8Array;
}

/** What the chunk file says of its document besides the chunks. */
export interface ChunkFileMeta {
  id: string;
  /** The stored name. */
  name: string;
  size: number;
  addedAt: number;
}

/**
 * Bytes of a file read at a time: the engine hands a file's content to a worker through the
 * page's thread, which a whole large file would hold for hundreds of milliseconds.
 */
const READ_PIECE = 1 << 20;

async function readInPieces(blob: Blob): Promise<Uint8Array> {
  const bytes = new Uint8Array(blob.size);
  for (let at = 0; at < blob.size; at += READ_PIECE) {
    const piece = new Uint8Array(await blob.slice(at, at + READ_PIECE).arrayBuffer());
    bytes.set(piece, at);
  }
  return bytes;
}

async function sourceText(source: DocumentSource, bytes: Uint8Array | undefined): Promise<string> {
  if (source.type === "text") return source.text;
  const content = bytes ?? ("bytes" in source ? source.bytes : new Uint8Array());
  // pdf.js takes the bytes over: it gets a copy, the document's own are handed back.
  if (source.type !== "utf8") return extractDocumentWork(source.type, bytes ? content.slice() : content);
  return new TextDecoder("utf-8").decode(content);
}

/** The document's chunk file; fails when it holds no text (`shownName` names it) or is too large to search. */
export async function makeChunkFile(
  source: DocumentSource,
  meta: ChunkFileMeta,
  shownName: string,
): Promise<PreparedDocument> {
  const bytes = "blob" in source ? await readInPieces(source.blob) : undefined;
  const chunks = chunkText(await sourceText(source, bytes));
  if (chunks.length === 0) throw new Error(`Nessun testo trovato in «${shownName}».`);
  const file = encodeChunkFile({ id: meta.id, name: meta.name, size: meta.size, addedAt: meta.addedAt, chunks });
  return bytes ? { ...file, bytes } : file;
}
