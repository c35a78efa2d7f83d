// The byte forms the knowledge index stores beside each chunk file (knowledgeTerms.ts,
// knowledgeTexts.ts): raw bytes and unsigned LEB128 numbers, written into a growing buffer and
// read back with every count checked against the bytes that are left.
import { crc32 } from "./zipParts";

export class ByteWriter {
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

  /** A text as its UTF-8 byte length and bytes. */
  text(value: string): void {
    const bytes = new TextEncoder().encode(value);
    this.number(bytes.length);
    this.raw(bytes);
  }

  done(): Uint8Array {
    return this.bytes.slice(0, this.length);
  }
}

/** Bytes that end early or hold what their form cannot: the stored file is not trusted. */
export class Damaged extends Error {}

export class ByteReader {
  at: number;

  constructor(
    private readonly bytes: Uint8Array,
    at = 0,
  ) {
    this.at = at;
  }

  /** Bytes not read yet. */
  left(): number {
    return this.bytes.length - this.at;
  }

  number(): number {
    let value = 0;
    let scale = 1;
    for (let k = 0; k < 5; k++) {
      if (this.at >= this.bytes.length) throw new Damaged();
      const byte = this.bytes[this.at++];
      value += (byte & 0x7f) * scale;
      if (byte < 0x80) return value;
      scale *= 0x80;
    }
    throw new Damaged();
  }

  /** `length` bytes as strict UTF-8. */
  utf8(length: number): string {
    if (length > this.left()) throw new Damaged();
    const bytes = this.bytes.subarray(this.at, this.at + length);
    this.at += length;
    try {
      return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    } catch {
      throw new Damaged();
    }
  }

  /** A text written by ByteWriter.text. */
  text(): string {
    return this.utf8(this.number());
  }
}

/** The bytes with room for a check after `at` filled with the CRC-32 of what follows it. */
export function sealed(bytes: Uint8Array, at: number): Uint8Array {
  new DataView(bytes.buffer, bytes.byteOffset).setUint32(at, crc32(bytes.subarray(at + 4)));
  return bytes;
}

/** Whether the check at `at` is the CRC-32 of what follows it. */
export function isSealed(bytes: Uint8Array, at: number): boolean {
  if (bytes.length < at + 4) return false;
  return new DataView(bytes.buffer, bytes.byteOffset).getUint32(at) === crc32(bytes.subarray(at + 4));
}
