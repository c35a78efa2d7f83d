// A large byte write goes to the shell in pieces: handing one body of many megabytes to the
// engine holds the page's thread for as long as the copy takes (about 20 ms a MiB). Each piece
// names the transfer, its index and, on the last, `last`; the shell puts the file in place only
// when the last piece of an unbroken transfer arrives, so a failure midway replaces nothing.
// Each piece waits for the shell's answer to the one before, which arrives in a later task:
// the page runs between two pieces.

/** The size of one piece, and the largest write sent in one go. */
export const WRITE_PIECE_BYTES = 1024 * 1024;

type Send<T> = (bytes: Uint8Array, headers: Record<string, string>) => Promise<T>;

function transferId(): string {
  const random = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(random, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** Sends `bytes` with `headers` in one go, or in pieces past `pieceBytes`; answers the last reply. */
export async function writeInPieces<T>(
  send: Send<T>,
  bytes: Uint8Array,
  headers: Record<string, string>,
  pieceBytes = WRITE_PIECE_BYTES,
): Promise<T> {
  if (bytes.length <= pieceBytes) return send(bytes, headers);
  const transfer = transferId();
  const count = Math.ceil(bytes.length / pieceBytes);
  for (let index = 0; index < count - 1; index++) {
    const piece = bytes.subarray(index * pieceBytes, (index + 1) * pieceBytes);
    await send(piece, { ...headers, transfer, piece: String(index) });
  }
  const last = bytes.subarray((count - 1) * pieceBytes);
  return send(last, { ...headers, transfer, piece: String(count - 1), last: "1" });
}
