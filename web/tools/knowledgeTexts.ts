// A document's chunk texts stored in pieces of a few dozen chunks beside its terms, so that a
// question reads only the pieces holding the chunks it quotes instead of the whole chunk file.
// Each piece carries the stamp (SHA-256) of the chunk file it was cut from: it is trusted only
// for terms of that same stamp, so a piece left from another version of the document is not;
// and a CRC-32 of its own content, so a piece changed since it was written is not either.
//
// Layout: "PKC" and the version byte, the 32-byte stamp, the 4-byte CRC-32 of everything after
// it, then unsigned LEB128 numbers and texts
// (a text is its UTF-8 byte length and bytes): the position of the piece's first chunk in the
// document, its number of chunks, the document's id and name, then each chunk's number (its
// "i") and text.
import type { KnowledgeChunk, KnowledgeFile } from "../storage/records";
import { ByteReader, ByteWriter, Damaged, isSealed, sealed } from "./knowledgeBytes";
import { sameStamp } from "./knowledgeTerms";

/** Chunks to a piece: about 35 KB of text for chunks of the usual size. */
export const PIECE_CHUNKS = 32;
/**
 * The largest piece read: thirty-two chunks of the usual size take a few dozen KB, so anything
 * near this is not one; its document is read from the chunk file instead.
 */
const PIECE_BYTES_MAX = 4 << 20;
/** Version 2: the piece's own check. */
const TEXTS_VERSION = 2;
const MAGIC = [0x50, 0x4b, 0x43];
const STAMP_BYTES = 32;
const CHECK_AT = MAGIC.length + 1 + STAMP_BYTES;
const HEAD_BYTES = CHECK_AT + 4;

/** The piece that holds the chunk at this position of its document. */
export const pieceOf = (position: number) => Math.floor(position / PIECE_CHUNKS);

/** Some chunks of a document, as a search quotes them. */
export interface TextPiece {
  docId: string;
  docName: string;
  chunks: KnowledgeChunk[];
}

/** The document's chunks in stored pieces, in order, each stamped with its chunk file's stamp. */
export function encodeTextPieces(doc: KnowledgeFile, stamp: Uint8Array): Uint8Array[] {
  const pieces: Uint8Array[] = [];
  for (let first = 0; first < doc.chunks.length; first += PIECE_CHUNKS) {
    const chunks = doc.chunks.slice(first, first + PIECE_CHUNKS);
    const out = new ByteWriter();
    out.raw([...MAGIC, TEXTS_VERSION]);
    out.raw(stamp);
    out.raw([0, 0, 0, 0]);
    out.number(first);
    out.number(chunks.length);
    out.text(doc.id);
    out.text(doc.name);
    for (const chunk of chunks) {
      out.number(chunk.i);
      out.text(chunk.text);
    }
    pieces.push(sealed(out.done(), CHECK_AT));
  }
  return pieces;
}

/**
 * Piece `piece` of a document of `chunkCount` chunks whose chunk file has this stamp, or null
 * when the bytes are another piece, of another chunk file or version, fail their own check or
 * do not decode whole.
 */
export function readTextPiece(
  bytes: Uint8Array,
  stamp: Uint8Array,
  piece: number,
  chunkCount: number,
): TextPiece | null {
  if (bytes.length < HEAD_BYTES || bytes.length > PIECE_BYTES_MAX) return null;
  for (let k = 0; k < MAGIC.length; k++) if (bytes[k] !== MAGIC[k]) return null;
  if (bytes[MAGIC.length] !== TEXTS_VERSION) return null;
  if (!sameStamp(bytes.subarray(MAGIC.length + 1, CHECK_AT), stamp) || !isSealed(bytes, CHECK_AT)) return null;
  const read = new ByteReader(bytes, HEAD_BYTES);
  try {
    const first = read.number();
    const count = read.number();
    if (first !== piece * PIECE_CHUNKS || count !== Math.min(PIECE_CHUNKS, chunkCount - first) || count <= 0)
      return null;
    const docId = read.text();
    const docName = read.text();
    const chunks: KnowledgeChunk[] = [];
    for (let k = 0; k < count; k++) chunks.push({ i: read.number(), text: read.text() });
    return read.left() === 0 ? { docId, docName, chunks } : null;
  } catch (err) {
    if (err instanceof Damaged) return null;
    throw err;
  }
}
