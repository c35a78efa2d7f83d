import { describe, expect, it } from "vitest";
import type { KnowledgeFile } from "../storage/records";
import { documentTerms } from "./knowledge";
import { chunkStamp, decodeTerms, encodeTerms, readStoredTerms, TERMS_VERSION } from "./knowledgeTerms";

// Words that stress the stored form: accents, a letter outside the BMP, digits, and a term in
// only a few chunks far apart (deltas past one byte) beside one in every chunk.
const WORDS = "fattura città perché 𝒜lfa 2024 magazzino ordine".split(" ");

function doc(chunks: number): KnowledgeFile {
  const text = (i: number) =>
    Array.from({ length: 3 + (i % 7) }, (_, k) => WORDS[(i * 5 + k * k) % WORDS.length]).join(" ") +
    (i % 300 === 0 ? " raro raro raro" : "") +
    " comune".repeat(1 + (i % 200));
  return {
    id: "d",
    name: "d.txt",
    size: 1,
    addedAt: 0,
    chunks: Array.from({ length: chunks }, (_, i) => ({ i, text: text(i) })),
  };
}

describe("stored search terms", () => {
  it("decode to the terms they were made from", async () => {
    for (const file of [doc(0), doc(1), doc(1000)]) {
      const stamp = await chunkStamp(JSON.stringify(file));
      const terms = documentTerms(file);
      const decoded = decodeTerms(encodeTerms(terms, stamp, 1), stamp);
      expect(decoded?.lengths).toEqual(terms.lengths);
      expect(decoded && [...decoded.postings]).toEqual([...terms.postings]);
    }
  });

  it("are not trusted for another chunk file, another version or bytes that do not decode whole", async () => {
    const file = doc(400);
    const stamp = await chunkStamp(JSON.stringify(file));
    const good = encodeTerms(documentTerms(file), stamp, 123_456);
    expect(readStoredTerms(good)?.size).toBe(123_456);
    const edited = (at: number, value: number) => {
      const bytes = good.slice();
      bytes[at] = value;
      return bytes;
    };
    const cases: [string, Uint8Array, Uint8Array][] = [
      ["another chunk file", good, await chunkStamp(JSON.stringify(doc(401)))],
      ["another version", edited(3, TERMS_VERSION + 1), stamp],
      ["not this format", edited(0, 0x7b), stamp],
      ["cut short", good.subarray(0, good.length - 1), stamp],
      ["cut in the head", good.subarray(0, 20), stamp],
      ["a byte too many", Uint8Array.from([...good, 0]), stamp],
      ["empty", new Uint8Array(), stamp],
    ];
    // A term renamed in place, at the same size: the terms no longer prove their content.
    const letter = good.indexOf(0x61, 48);
    cases.push(["a term renamed", edited(letter, 0x62), stamp]);
    // Older versions carry no check of their own, so they are made again.
    cases.push(["the version before the check", edited(3, TERMS_VERSION - 1), stamp]);
    for (const [name, bytes, withStamp] of cases) expect(decodeTerms(bytes, withStamp), name).toBeNull();
    expect(readStoredTerms(good)?.withTexts).toBe(true);
    expect(readStoredTerms(encodeTerms(documentTerms(file), stamp, 7, "1:2:7:3:4"))?.identity).toBe("1:2:7:3:4");
    // A flipped byte anywhere past the head either fails to decode or decodes to other terms,
    // never throws.
    for (let at = 36; at < good.length; at += 97)
      expect(() => decodeTerms(edited(at, good[at] ^ 0xff), stamp)).not.toThrow();
  });
});
