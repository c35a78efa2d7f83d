import { describe, expect, it } from "vitest";
import { base64ToBytes, bytesToBase64 } from "./base64";

describe("Base64 helpers", () => {
  it.each([
    [[], ""],
    [[0x66], "Zg=="],
    [[0x66, 0x6f], "Zm8="],
    [[0x66, 0x6f, 0x6f], "Zm9v"],
    [[0xfb, 0xff, 0xbf], "+/+/"],
  ])("encodes %o as %s and back", (bytes, text) => {
    expect(bytesToBase64(new Uint8Array(bytes))).toBe(text);
    expect([...base64ToBytes(text)]).toEqual(bytes);
  });

  it("round-trips every byte value", () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    const text = bytesToBase64(all);
    expect(text).toBe(Buffer.from(all).toString("base64"));
    expect(base64ToBytes(text)).toEqual(all);
  });

  it("encodes arrays far larger than one slice, across slice borders", () => {
    // 2 MiB + 1: many slices, and slice borders that do not fall on a 3-byte group.
    const big = new Uint8Array(2 * 1024 * 1024 + 1);
    for (let i = 0; i < big.length; i++) big[i] = (i * 7919) & 0xff;
    const text = bytesToBase64(big);
    expect(text).toBe(Buffer.from(big).toString("base64"));
    // Buffer.equals: a deep toEqual over megabytes is far too slow.
    expect(Buffer.from(base64ToBytes(text)).equals(Buffer.from(big))).toBe(true);
  });

  it("rejects text that is not Base64", () => {
    expect(() => base64ToBytes("no*base64")).toThrow();
  });
});
