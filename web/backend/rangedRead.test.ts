import { describe, expect, it } from "vitest";
import { readInRanges } from "./rangedRead";

const encoder = new TextEncoder();

/** A shell answering ranges of the first of `versions`, of the next one after `changeAfterReads` reads. */
function shell(versions: { identity: string; text: string }[], changeAfterReads = Infinity) {
  const reads: [number, number][] = [];
  let version = 0;
  const read = async (offset: number, length: number) => {
    reads.push([offset, length]);
    if (reads.length > changeAfterReads && version < versions.length - 1) version++;
    const { identity, text } = versions[version];
    const bytes = encoder.encode(text);
    const head = encoder.encode(`${identity}\n${bytes.length}\n`);
    const range = bytes.subarray(Math.min(offset, bytes.length), Math.min(offset + length, bytes.length));
    const reply = new Uint8Array(head.length + range.length);
    reply.set(head);
    reply.set(range, head.length);
    return reply;
  };
  return { read, reads };
}

const text = (r: { bytes: Uint8Array }) => new TextDecoder().decode(r.bytes);

describe("readInRanges", () => {
  it("reads a file of up to one range in one reply, a larger one range after range", async () => {
    const small = shell([{ identity: "a", text: "ciao" }]);
    const read = await readInRanges(small.read, "cambiato", 4);
    expect([read.identity, text(read)]).toEqual(["a", "ciao"]);
    expect(small.reads).toEqual([[0, 4]]);

    const large = shell([{ identity: "b", text: "0123456789" }]);
    const whole = await readInRanges(large.read, "cambiato", 4);
    expect([whole.identity, text(whole)]).toEqual(["b", "0123456789"]);
    expect(large.reads).toEqual([
      [0, 4],
      [4, 4],
      [8, 4],
    ]);
    const empty = shell([{ identity: "c", text: "" }]);
    expect(text(await readInRanges(empty.read, "cambiato", 4))).toBe("");
  });

  it("reads again from the start a file replaced midway, and gives up on one that keeps changing", async () => {
    const replaced = shell(
      [
        { identity: "v1", text: "0123456789" },
        { identity: "v2", text: "abcdefgh" },
      ],
      1,
    );
    const read = await readInRanges(replaced.read, "cambiato", 4);
    expect([read.identity, text(read)]).toEqual(["v2", "abcdefgh"]);
    expect(replaced.reads).toEqual([
      [0, 4],
      [4, 4],
      [0, 4],
      [4, 4],
    ]);

    // Changed at the same size between any two reads: only the identity tells.
    let reads = 0;
    const changing = async (offset: number, length: number) =>
      encoder.encode(`v${reads++}\n10\n${"0123456789".slice(offset, offset + length)}`);
    await expect(readInRanges(changing, "«a.json» è cambiato", 4)).rejects.toThrow("«a.json» è cambiato");
    expect(reads).toBe(6);
  });

  it("refuses a reply without its identity and size", async () => {
    await expect(readInRanges(async () => encoder.encode("solo testo"), "cambiato", 4)).rejects.toThrow(
      "Risposta non valida",
    );
  });
});
