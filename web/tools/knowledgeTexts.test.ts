import { describe, expect, it } from "vitest";
import type { KnowledgeFile } from "../storage/records";
import { chunkStamp } from "./knowledgeTerms";
import { encodeTextPieces, PIECE_CHUNKS, readTextPiece } from "./knowledgeTexts";

// Texts that stress the stored form: accents, a letter outside the BMP, an empty name part.
function doc(chunks: number): KnowledgeFile {
  const chunkList = Array.from({ length: chunks }, (_, i) => ({
    i: i * 2,
    text: `città 𝒜lfa ${i} perché`.repeat(1 + (i % 5)),
  }));
  return { id: "d1", name: "manuale «due».txt", size: 1, addedAt: 0, chunks: chunkList };
}

describe("stored text pieces", () => {
  it("give back each chunk of the document, in pieces", async () => {
    for (const count of [1, PIECE_CHUNKS, PIECE_CHUNKS + 1, 3 * PIECE_CHUNKS - 1]) {
      const file = doc(count);
      const stamp = await chunkStamp(JSON.stringify(file));
      const pieces = encodeTextPieces(file, stamp);
      expect(pieces).toHaveLength(Math.ceil(count / PIECE_CHUNKS));
      const read = pieces.map((bytes, n) => readTextPiece(bytes, stamp, n, count));
      expect(read.flatMap((p) => p?.chunks ?? [])).toEqual(file.chunks);
      expect(read.every((p) => p?.docId === "d1" && p.docName === file.name)).toBe(true);
    }
  });

  it("are not trusted for another chunk file, another place, another version or bytes that do not decode whole", async () => {
    const file = doc(2 * PIECE_CHUNKS + 5);
    const stamp = await chunkStamp(JSON.stringify(file));
    const pieces = encodeTextPieces(file, stamp);
    const good = pieces[1];
    const edited = (at: number, value: number) => Uint8Array.from(good, (v, k) => (k === at ? value : v));
    // One chunk of 5 MB: whole, but past the bound.
    const huge = encodeTextPieces({ ...file, chunks: [{ i: 0, text: "a".repeat(5 << 20) }] }, stamp)[0];
    const cases: [string, Uint8Array, Uint8Array, number, number][] = [
      ["another chunk file", good, await chunkStamp("{}"), 1, file.chunks.length],
      ["another piece", pieces[2], stamp, 1, file.chunks.length],
      ["a document of another length", pieces[2], stamp, 2, file.chunks.length + 1],
      ["another version", edited(3, 3), stamp, 1, file.chunks.length],
      ["the version before the check", edited(3, 1), stamp, 1, file.chunks.length],
      [
        "a text changed at the same size",
        edited(good.length - 2, good[good.length - 2] ^ 1),
        stamp,
        1,
        file.chunks.length,
      ],
      ["not this format", edited(0, 0x7b), stamp, 1, file.chunks.length],
      ["cut short", good.subarray(0, good.length - 1), stamp, 1, file.chunks.length],
      ["a byte too many", Uint8Array.from([...good, 0]), stamp, 1, file.chunks.length],
      ["empty", new Uint8Array(), stamp, 1, file.chunks.length],
      ["larger than a piece can be", huge, stamp, 0, 1],
    ];
    for (const [name, bytes, withStamp, piece, count] of cases)
      expect(readTextPiece(bytes, withStamp, piece, count), name).toBeNull();
    for (let at = 36; at < good.length; at += 61)
      expect(() => readTextPiece(edited(at, good[at] ^ 0xff), stamp, 1, file.chunks.length)).not.toThrow();
  });
});
