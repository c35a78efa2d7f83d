import { describe, expect, it } from "vitest";
import { WRITE_PIECE_BYTES, writeInPieces } from "./pieceWrite";

interface Sent {
  bytes: number[];
  headers: Record<string, string>;
}

/** A shell that records each piece and answers it once `answer` is called. */
function pacedShell() {
  const sent: Sent[] = [];
  const waiting: ((reply: string) => void)[] = [];
  const send = (bytes: Uint8Array, headers: Record<string, string>) => {
    sent.push({ bytes: [...bytes], headers });
    return new Promise<string>((resolve) => waiting.push(resolve));
  };
  const answer = async (reply: string) => {
    waiting.shift()?.(reply);
    // Lets the writer go on to its next piece, if any.
    await new Promise((r) => setTimeout(r, 0));
  };
  return { sent, send, answer };
}

describe("writeInPieces", () => {
  it("sends a write of up to one piece in one go, as it is", async () => {
    const shell = pacedShell();
    const bytes = new Uint8Array([1, 2, 3, 4]);
    const done = writeInPieces(shell.send, bytes, { path: "a" }, 4);
    await shell.answer("identità");
    await expect(done).resolves.toBe("identità");
    expect(shell.sent).toEqual([{ bytes: [1, 2, 3, 4], headers: { path: "a" } }]);
  });

  it("sends a larger one piece after piece, each only once the one before is answered", async () => {
    const shell = pacedShell();
    const bytes = Uint8Array.from({ length: 10 }, (_, i) => i);
    const done = writeInPieces(shell.send, bytes, { path: "a", expected: "none" }, 4);
    await new Promise((r) => setTimeout(r, 0));
    expect(shell.sent).toHaveLength(1);
    await shell.answer("null");
    expect(shell.sent).toHaveLength(2);
    await shell.answer("null");
    await shell.answer("true");
    await expect(done).resolves.toBe("true");
    const transfer = shell.sent[0].headers.transfer;
    expect(transfer).toMatch(/^[0-9a-f]{32}$/);
    expect(shell.sent).toEqual([
      { bytes: [0, 1, 2, 3], headers: { path: "a", expected: "none", transfer, piece: "0" } },
      { bytes: [4, 5, 6, 7], headers: { path: "a", expected: "none", transfer, piece: "1" } },
      { bytes: [8, 9], headers: { path: "a", expected: "none", transfer, piece: "2", last: "1" } },
    ]);
  });

  it("stops at a refused piece and gives its error; another write is another transfer", async () => {
    const sent: Record<string, string>[] = [];
    const send = async (_bytes: Uint8Array, headers: Record<string, string>) => {
      sent.push(headers);
      if (headers.piece === "1") throw new Error("Parte del file mancante");
      return null;
    };
    const bytes = new Uint8Array(12);
    await expect(writeInPieces(send, bytes, { path: "a" }, 4)).rejects.toThrow("Parte del file mancante");
    expect(sent.map((h) => h.piece)).toEqual(["0", "1"]);
    await expect(writeInPieces(send, new Uint8Array(5), { path: "a" }, 4)).rejects.toThrow();
    expect(sent[2].transfer).not.toBe(sent[0].transfer);
  });

  it("cuts at a mebibyte, with an exact multiple ending on a full last piece", async () => {
    const pieces: { length: number; headers: Record<string, string> }[] = [];
    const send = async (bytes: Uint8Array, headers: Record<string, string>) => {
      pieces.push({ length: bytes.length, headers });
      return null;
    };
    await writeInPieces(send, new Uint8Array(2 * WRITE_PIECE_BYTES), { path: "a" });
    expect(pieces.map((p) => [p.length, p.headers.piece, p.headers.last])).toEqual([
      [WRITE_PIECE_BYTES, "0", undefined],
      [WRITE_PIECE_BYTES, "1", "1"],
    ]);
  });
});
