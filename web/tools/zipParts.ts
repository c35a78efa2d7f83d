// The parts of a zip archive (a .docx) unpacked with limits: the central directory is read and
// checked before anything is inflated (encryption, a damaged structure, a total declared size
// past the limit), and each part is inflated while counting, never past the size its directory
// entry declares, so a small archive cannot unpack into gigabytes.

/** Why an archive cannot be unpacked. */
export type DocumentProblem = "encrypted" | "damaged" | "tooLarge";

export class DocumentError extends Error {
  constructor(
    readonly problem: DocumentProblem,
    detail: string,
  ) {
    super(detail);
    this.name = "DocumentError";
  }
}

export interface ZipEntry {
  name: string;
  method: number;
  flags: number;
  crc: number;
  compressedSize: number;
  size: number;
  localOffset: number;
}

export interface ZipLimits {
  /** The most bytes the chosen parts may unpack to, all together. */
  maxUnpacked: number;
  /** The most entries a directory may list. */
  maxEntries: number;
}

const END_SIGNATURE = 0x06054b50;
const CENTRAL_SIGNATURE = 0x02014b50;
const LOCAL_SIGNATURE = 0x04034b50;
/** The end record is 22 bytes, followed by a comment of at most 65,535. */
const END_SEARCH = 22 + 0xffff;
/** An office file protected with a password is not a zip but a compound file with this start. */
const COMPOUND_FILE = [0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1];

const damaged = (detail: string) => new DocumentError("damaged", detail);

/** The entries of the archive's central directory, checked for what can be read. */
export function readZipDirectory(bytes: Uint8Array, limits: ZipLimits): ZipEntry[] {
  if (COMPOUND_FILE.every((byte, i) => bytes[i] === byte)) {
    throw new DocumentError("encrypted", "compound file (a password-protected office document)");
  }
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let end = -1;
  for (let at = bytes.length - 22; at >= Math.max(0, bytes.length - END_SEARCH); at--) {
    if (view.getUint32(at, true) === END_SIGNATURE) {
      end = at;
      break;
    }
  }
  if (end < 0) throw damaged("no end of central directory");
  const count = view.getUint16(end + 10, true);
  const size = view.getUint32(end + 12, true);
  const offset = view.getUint32(end + 16, true);
  // Zip64 archives mark their counts and offsets with all ones; a document never needs them.
  if (count === 0xffff || size === 0xffffffff || offset === 0xffffffff) throw damaged("zip64 archive");
  if (count > limits.maxEntries) throw new DocumentError("tooLarge", `${count} entries`);
  if (offset + size > end) throw damaged("central directory out of bounds");

  const decoder = new TextDecoder("utf-8");
  const entries: ZipEntry[] = [];
  let at = offset;
  for (let i = 0; i < count; i++) {
    if (at + 46 > offset + size || view.getUint32(at, true) !== CENTRAL_SIGNATURE) throw damaged("bad directory entry");
    const nameLength = view.getUint16(at + 28, true);
    const extraLength = view.getUint16(at + 30, true);
    const commentLength = view.getUint16(at + 32, true);
    if (at + 46 + nameLength > offset + size) throw damaged("bad directory entry");
    const entry: ZipEntry = {
      flags: view.getUint16(at + 8, true),
      method: view.getUint16(at + 10, true),
      crc: view.getUint32(at + 16, true),
      compressedSize: view.getUint32(at + 20, true),
      size: view.getUint32(at + 24, true),
      localOffset: view.getUint32(at + 42, true),
      name: decoder.decode(bytes.subarray(at + 46, at + 46 + nameLength)),
    };
    if (entry.flags & 1) throw new DocumentError("encrypted", `encrypted entry ${entry.name}`);
    if (entry.compressedSize === 0xffffffff || entry.size === 0xffffffff) throw damaged("zip64 entry");
    entries.push(entry);
    at += 46 + nameLength + extraLength + commentLength;
  }
  return entries;
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(bytes: Uint8Array): number {
  let crc = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) crc = CRC_TABLE[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

/** Raw deflate data inflated while counting: more than `size` bytes, or fewer, is damage. */
async function inflateExactly(data: Uint8Array, size: number, name: string): Promise<Uint8Array> {
  const out = new Uint8Array(size);
  let written = 0;
  const stream = new Blob([data as BlobPart]).stream().pipeThrough(new DecompressionStream("deflate-raw"));
  const reader = stream.getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read().catch(() => {
        throw damaged(`bad compressed data in ${name}`);
      });
      if (done) break;
      if (written + value.length > size) {
        await reader.cancel().catch(() => undefined);
        throw damaged(`${name} unpacks to more than its directory says`);
      }
      out.set(value, written);
      written += value.length;
    }
  } finally {
    reader.releaseLock();
  }
  if (written !== size) throw damaged(`${name} unpacks to less than its directory says`);
  return out;
}

/**
 * The chosen parts unpacked. Their declared sizes together must stay within the limit before
 * anything is inflated; each one is then inflated to exactly its declared size and its checksum.
 */
export async function unpackZipParts(
  bytes: Uint8Array,
  entries: readonly ZipEntry[],
  limits: ZipLimits,
): Promise<Map<string, Uint8Array>> {
  const declared = entries.reduce((sum, entry) => sum + entry.size, 0);
  if (declared > limits.maxUnpacked) throw new DocumentError("tooLarge", `${declared} bytes unpacked`);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const parts = new Map<string, Uint8Array>();
  for (const entry of entries) {
    const at = entry.localOffset;
    if (at + 30 > bytes.length || view.getUint32(at, true) !== LOCAL_SIGNATURE)
      throw damaged(`bad local header of ${entry.name}`);
    const start = at + 30 + view.getUint16(at + 26, true) + view.getUint16(at + 28, true);
    const data = bytes.subarray(start, start + entry.compressedSize);
    if (start + entry.compressedSize > bytes.length) throw damaged(`${entry.name} is cut short`);
    let content: Uint8Array;
    if (entry.method === 0) {
      if (entry.compressedSize !== entry.size) throw damaged(`${entry.name} has two sizes`);
      content = data.slice();
    } else if (entry.method === 8) {
      content = await inflateExactly(data, entry.size, entry.name);
    } else {
      throw damaged(`${entry.name} uses compression method ${entry.method}`);
    }
    if (crc32(content) !== entry.crc) throw damaged(`${entry.name} fails its checksum`);
    parts.set(entry.name, content);
  }
  return parts;
}

/** The parts as a new archive whose entries are stored, for a reader that unzips on its own. */
export function storedArchive(parts: ReadonlyMap<string, Uint8Array>): Uint8Array {
  const encoder = new TextEncoder();
  const locals: Uint8Array[] = [];
  const centrals: Uint8Array[] = [];
  let offset = 0;
  for (const [name, data] of parts) {
    const nameBytes = encoder.encode(name);
    const crc = crc32(data);
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, LOCAL_SIGNATURE, true);
    local.setUint16(4, 20, true);
    local.setUint16(6, 0x0800, true);
    local.setUint32(14, crc, true);
    local.setUint32(18, data.length, true);
    local.setUint32(22, data.length, true);
    local.setUint16(26, nameBytes.length, true);
    const central = new DataView(new ArrayBuffer(46));
    central.setUint32(0, CENTRAL_SIGNATURE, true);
    central.setUint16(4, 20, true);
    central.setUint16(6, 20, true);
    central.setUint16(8, 0x0800, true);
    central.setUint32(16, crc, true);
    central.setUint32(20, data.length, true);
    central.setUint32(24, data.length, true);
    central.setUint16(28, nameBytes.length, true);
    central.setUint32(42, offset, true);
    locals.push(new Uint8Array(local.buffer), nameBytes, data);
    centrals.push(new Uint8Array(central.buffer), nameBytes);
    offset += 30 + nameBytes.length + data.length;
  }
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, END_SIGNATURE, true);
  end.setUint16(8, parts.size, true);
  end.setUint16(10, parts.size, true);
  end.setUint32(
    12,
    centrals.reduce((sum, part) => sum + part.length, 0),
    true,
  );
  end.setUint32(16, offset, true);
  const all = [...locals, ...centrals, new Uint8Array(end.buffer)];
  const out = new Uint8Array(all.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of all) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}
