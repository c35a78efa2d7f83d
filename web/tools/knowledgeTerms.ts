// A document's search terms as stored beside its chunk file, so that opening a base reads a
// small file instead of reading and tokenising every chunk again. The file names the tokeniser's
// version and carries the SHA-256 and the byte size of the chunk file it was made from: terms of
// another version or that do not decode are not trusted; a chunk file of another size (another
// program, a second window) is not theirs, and neither is one whose digest differs once it is
// read. Such documents are tokenised again.
//
// Layout: "PKT" and the version byte, the 32-byte stamp, then unsigned LEB128 numbers: the chunk
// file's byte size, the number of chunks, the number of terms, the byte length of the terms' UTF-8 text (joined by
// line feeds, which no term holds), that text, each chunk's number of tokens, and for each term
// the number of chunks holding it followed by (chunk minus the previous chunk, count) pairs.
import type { DocumentTerms } from "./knowledge";

/** Changes whenever the tokens of a text could change (the tokeniser, the stop words). */
export const TERMS_VERSION = 1;
const MAGIC = [0x50, 0x4b, 0x54];
const STAMP_BYTES = 32;
const HEAD_BYTES = MAGIC.length + 1 + STAMP_BYTES;

/** The stamp of a chunk file's stored form: the SHA-256 of its bytes (text as UTF-8). */
export async function chunkStamp(data: Uint8Array | string): Promise<Uint8Array> {
  const bytes = typeof data === "string" ? new TextEncoder().encode(data) : data;
  return new Uint8Array(await globalThis.crypto.subtle.digest("SHA-256", bytes as BufferSource));
}

class Writer {
  private bytes = new Uint8Array(1 << 12);
  length = 0;

  private room(extra: number): void {
    if (this.length + extra <= this.bytes.length) return;
    let size = this.bytes.length * 2;
    while (size < this.length + extra) size *= 2;
    const grown = new Uint8Array(size);
    grown.set(this.bytes.subarray(0, this.length));
    this.bytes = grown;
  }

  raw(data: ArrayLike<number>): void {
    this.room(data.length);
    this.bytes.set(data, this.length);
    this.length += data.length;
  }

  number(value: number): void {
    this.room(5);
    let v = value;
    while (v >= 0x80) {
      this.bytes[this.length++] = (v % 0x80) | 0x80;
      v = Math.floor(v / 0x80);
    }
    this.bytes[this.length++] = v;
  }

  done(): Uint8Array {
    return this.bytes.slice(0, this.length);
  }
}

/** The stored form of a document's terms, stamped with its chunk file's stamp and byte size. */
export function encodeTerms(terms: DocumentTerms, stamp: Uint8Array, size: number): Uint8Array {
  const out = new Writer();
  out.raw([...MAGIC, TERMS_VERSION]);
  out.raw(stamp);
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
  return out.done();
}

class Damaged extends Error {}

/** Stored terms as read: the chunk file they were made from (its stamp and byte size) and the terms. */
export interface StoredTerms {
  stamp: Uint8Array;
  size: number;
  terms: DocumentTerms;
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
 * Stored terms, or null when they are of another version or do not decode whole. A count past
 * what the bytes can hold is damage, never a size to allocate.
 */
export function readStoredTerms(bytes: Uint8Array): StoredTerms | null {
  if (bytes.length < HEAD_BYTES) return null;
  for (let k = 0; k < MAGIC.length; k++) if (bytes[k] !== MAGIC[k]) return null;
  if (bytes[MAGIC.length] !== TERMS_VERSION) return null;
  const stamp = bytes.slice(MAGIC.length + 1, HEAD_BYTES);
  let at = HEAD_BYTES;
  const number = (): number => {
    let value = 0;
    let scale = 1;
    for (let k = 0; k < 5; k++) {
      if (at >= bytes.length) throw new Damaged();
      const byte = bytes[at++];
      value += (byte & 0x7f) * scale;
      if (byte < 0x80) return value;
      scale *= 0x80;
    }
    throw new Damaged();
  };
  try {
    const size = number();
    const chunkCount = number();
    // Each chunk's length takes at least one byte: a count past what is left is damage.
    if (chunkCount > bytes.length - at) return null;
    const termCount = number();
    const textBytes = number();
    if (textBytes > bytes.length - at) return null;
    const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes.subarray(at, at + textBytes));
    at += textBytes;
    const words = termCount === 0 ? [] : text.split("\n");
    if (words.length !== termCount) return null;
    const lengths: number[] = new Array<number>(chunkCount);
    for (let i = 0; i < chunkCount; i++) lengths[i] = number();
    const postings = new Map<string, number[]>();
    for (const word of words) {
      const pairs = number();
      // Each pair takes at least two bytes: a count past what is left is damage, not a size to allocate.
      if (word === "" || postings.has(word) || pairs === 0 || pairs * 2 > bytes.length - at) return null;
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
    return at === bytes.length ? { stamp, size, terms: { lengths, postings } } : null;
  } catch (err) {
    if (err instanceof Damaged || err instanceof TypeError) return null;
    throw err;
  }
}
