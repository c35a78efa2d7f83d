import { describe, expect, it } from "vitest";
import { utf8TextInSlices } from "./dataJson";

const encode = (text: string) => new TextEncoder().encode(text);

describe("utf8TextInSlices", () => {
  // Two-, three- and four-byte characters, so that every slice size below cuts some of them.
  const text = `{"a":"${"è€😀x".repeat(40)}"}\n`;

  it.each([1, 2, 3, 5, 7, 64, 10_000])("gives the whole decode's text in slices of %i bytes", async (slice) => {
    let tasks = 0;
    const decoded = await utf8TextInSlices(encode(text), async () => void tasks++, slice);
    expect(decoded).toBe(text);
    expect(tasks).toBe(Math.max(0, Math.ceil(encode(text).length / slice) - 1));
  });

  it("drops a leading byte-order mark as a whole decode does", async () => {
    const bytes = new Uint8Array([0xef, 0xbb, 0xbf, ...encode("ciao")]);
    expect(await utf8TextInSlices(bytes, async () => undefined, 2)).toBe("ciao");
  });

  it.each([
    ["a byte that is never UTF-8", [0x61, 0xff, 0x62, 0x63]],
    ["a character cut at the end", [...encode("abcd"), 0xe2, 0x82]],
    ["a lone continuation byte after a slice's end", [0x61, 0x62, 0x80, 0x63]],
  ])("refuses %s, as a whole decode does", async (_what, bytes) => {
    await expect(utf8TextInSlices(new Uint8Array(bytes), async () => undefined, 2)).rejects.toThrow(
      "Il file non è testo (UTF-8)",
    );
  });
});
