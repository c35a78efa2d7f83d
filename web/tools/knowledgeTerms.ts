// A document's search terms as stored beside its chunk file, so that opening a base reads a
// small file instead of reading and tokenising every chunk again. The file names the tokeniser's
// version, carries the SHA-256 of the chunk file it was made from, the identity that chunk file
// had when it was read (device, inode, size, modification and change times: any write to it
// changes them) and a CRC-32 of its own content. Terms are trusted without reading the chunk file
// only while it has that identity and their check holds; otherwise the chunk file is read and its
// digest compared with theirs, and what does not match is made again.
//
// Layout: "PKT" and the version byte, the 32-byte stamp, the 4-byte CRC-32 of everything after
// it, then unsigned LEB128 numbers: the identity's UTF-8 length and bytes, the chunk file's byte
// size, the number of chunks, the number of terms, the byte length of the terms' UTF-8 text
// (joined by line feeds, which no term holds), that text, each chunk's number of tokens, and for
// each term the number of chunks holding it followed by (chunk minus the previous chunk, count)
// pairs.
import type { DocumentTerms } from "./knowledge";
import { ByteReader, ByteWriter, Damaged, isSealed, sealed } from "./knowledgeBytes";

/**
 * Changes whenever the tokens of a text could change (the tokeniser, the stop words) or what is
 * stored with the terms. Version 3: the chunk file's identity and the terms' own check. Terms of
 * an older version cannot prove their content and are made again.
 */
export const TERMS_VERSION = 3;
const MAGIC = [0x50, 0x4b, 0x54];
const STAMP_BYTES = 32;
const CHECK_AT = MAGIC.length + 1 + STAMP_BYTES;
const HEAD_BYTES = CHECK_AT + 4;

/** The stamp of a chunk file's stored form: the SHA-256 of its bytes (text as UTF-8). */
export async function chunkStamp(data: Uint8Array | string): Promise<Uint8Array> {
  const bytes = typeof data === "string" ? new TextEncoder().encode(data) : data;
  return new Uint8Array(await globalThis.crypto.subtle.digest("SHA-256", bytes as BufferSource));
}

/**
 * The stored form of a document's terms, stamped with its chunk file's stamp, byte size and
 * identity (empty where the store gives none: the browser preview).
 */
export function encodeTerms(terms: DocumentTerms, stamp: Uint8Array, size: number, identity = ""): Uint8Array {
  const out = new ByteWriter();
  out.raw([...MAGIC, TERMS_VERSION]);
  out.raw(stamp);
  out.raw([0, 0, 0, 0]);
  out.text(identity);
  out.number(size);
  const words = [...terms.postings.keys()];
  const text = new TextEncoder().encode(words.join("\n"));
  out.number(terms.lengths.length);
  out.number(words.length);
  out.number(text.length);
  out.raw(text);
  for (const length of terms.lengths) out.number(length);
  for (const list of terms.postings.values()) {
    out.number(list.length / 2);
    let previous = 0;
    for (let k = 0; k < list.length; k += 2) {
      out.number(list[k] - previous);
      out.number(list[k + 1]);
      previous = list[k];
    }
  }
  return sealed(out.done(), CHECK_AT);
}

/** Stored terms as read: the chunk file they were made from (its stamp and byte size) and the terms. */
export interface StoredTerms {
  stamp: Uint8Array;
  size: number;
  /** The chunk file's identity when the terms were made or last checked against it. */
  identity: string;
  terms: DocumentTerms;
  /** Whether the chunks' texts were stored in pieces beside the terms (always, since version 2). */
  withTexts: boolean;
}

export function sameStamp(a: Uint8Array, b: Uint8Array): boolean {
  return a.length === b.length && a.every((v, k) => v === b[k]);
}

/** The terms of a chunk file with this stamp, or null when the stored ones are not its own or do not decode. */
export function decodeTerms(bytes: Uint8Array, stamp: Uint8Array): DocumentTerms | null {
  const stored = readStoredTerms(bytes);
  return stored && sameStamp(stored.stamp, stamp) ? stored.terms : null;
}

/**
 * Stored terms, or null when they are of another version, fail their own check or do not decode
 * whole. A count past what the bytes can hold is damage, never a size to allocate.
 */
export function readStoredTerms(bytes: Uint8Array): StoredTerms | null {
  if (bytes.length < HEAD_BYTES) return null;
  for (let k = 0; k < MAGIC.length; k++) if (bytes[k] !== MAGIC[k]) return null;
  if (bytes[MAGIC.length] !== TERMS_VERSION || !isSealed(bytes, CHECK_AT)) return null;
  const stamp = bytes.slice(MAGIC.length + 1, CHECK_AT);
  const read = new ByteReader(bytes, HEAD_BYTES);
  const number = () => read.number();
  try {
    const identity = read.text();
    const size = number();
    const chunkCount = number();
    // Each chunk's length takes at least one byte: a count past what is left is damage.
    if (chunkCount > read.left()) return null;
    const termCount = number();
    const textBytes = number();
    const text = read.utf8(textBytes);
    const words = termCount === 0 ? [] : text.split("\n");
    if (words.length !== termCount) return null;
    const lengths: number[] = new Array<number>(chunkCount);
    for (let i = 0; i < chunkCount; i++) lengths[i] = number();
    const postings = new Map<string, number[]>();
    for (const word of words) {
      const pairs = number();
      // Each pair takes at least two bytes: a count past what is left is damage, not a size to allocate.
      if (word === "" || postings.has(word) || pairs === 0 || pairs * 2 > read.left()) return null;
      const list: number[] = new Array<number>(pairs * 2);
      let chunk = -1;
      for (let p = 0; p < pairs; p++) {
        const step = number();
        chunk = p === 0 ? step : chunk + step;
        const count = number();
        if ((p > 0 && step === 0) || chunk >= chunkCount || count === 0) return null;
        list[2 * p] = chunk;
        list[2 * p + 1] = count;
      }
      postings.set(word, list);
    }
    if (read.left() !== 0) return null;
    return { stamp, size, identity, terms: { lengths, postings }, withTexts: true };
  } catch (err) {
    if (err instanceof Damaged) return null;
    throw err;
  }
}
