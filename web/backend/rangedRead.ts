// A file that may be large is read in ranges: one reply of many megabytes arrives in pieces
// the engine joins as the page is busy, into tasks of the page of 100 ms and more. Each range's
// reply (fs_read_bytes with offset and length) starts with the identity of the file read and its
// size, so the reader knows when it has the whole file, and that every range is of one file: a
// file replaced or changed midway is read again from its start, a few times at most.

/** The size of one range, and the largest file read in one reply. */
export const READ_RANGE_BYTES = 1024 * 1024;
/** How many times a file that changed while it was read is read again. */
const READS = 3;

type ReadRange = (offset: number, length: number) => Promise<Uint8Array>;

interface Range {
  identity: string;
  size: number;
  bytes: Uint8Array;
}

/** One reply: the identity, a line feed, the size, a line feed, then the bytes. */
function parseRange(reply: Uint8Array): Range {
  const first = reply.indexOf(10);
  const second = first < 0 ? -1 : reply.indexOf(10, first + 1);
  const size = second < 0 ? NaN : Number(new TextDecoder().decode(reply.subarray(first + 1, second)));
  if (!Number.isSafeInteger(size)) throw new Error("Risposta non valida");
  return { identity: new TextDecoder().decode(reply.subarray(0, first)), size, bytes: reply.subarray(second + 1) };
}

/** The whole file and the identity it had, read in ranges of `rangeBytes`. */
export async function readInRanges(
  read: ReadRange,
  changed: string,
  rangeBytes = READ_RANGE_BYTES,
): Promise<{ identity: string; bytes: Uint8Array }> {
  for (let attempt = 0; attempt < READS; attempt++) {
    const first = parseRange(await read(0, rangeBytes));
    if (first.bytes.length >= first.size) return { identity: first.identity, bytes: first.bytes };
    const bytes = new Uint8Array(first.size);
    bytes.set(first.bytes);
    let at = first.bytes.length;
    while (at < first.size) {
      const next = parseRange(await read(at, rangeBytes));
      if (next.identity !== first.identity || next.size !== first.size || next.bytes.length === 0) break;
      bytes.set(next.bytes.subarray(0, first.size - at), at);
      at += next.bytes.length;
    }
    if (at >= first.size) return { identity: first.identity, bytes };
  }
  throw new Error(changed);
}
