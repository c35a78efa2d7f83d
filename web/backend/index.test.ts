import { afterEach, describe, expect, it, vi } from "vitest";

// index.ts picks its variant when it loads, so every case loads a fresh copy.
async function freshIndex() {
  vi.resetModules();
  return import("./index");
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("getBackend", () => {
  it("answers one desktop facade when the shell's internals are present", async () => {
    vi.stubGlobal("window", {
      __PELMORA__: { token: "t", version: "0.3.15", listen: () => 1, unlisten: () => undefined },
    });
    const { getBackend } = await freshIndex();
    const first = getBackend();
    const second = getBackend();
    const [a, b] = await Promise.all([first, second]);
    expect(a).toBe(b);
    expect(a.desktop).toBe(true);
    expect(await getBackend()).toBe(a);
    expect(await a.appVersion()).toBe("0.3.15");
  });

  it("answers the browser preview without them, and keeps that choice", async () => {
    const { getBackend } = await freshIndex();
    // Internals appearing after load do not switch the variant.
    vi.stubGlobal("window", { __PELMORA__: { token: "t", version: "1", listen: () => 1, unlisten: () => undefined } });
    const [a, b] = await Promise.all([getBackend(), getBackend()]);
    expect(a).toBe(b);
    expect(a.desktop).toBe(false);
    expect(await a.dataDir()).toBe("(browser) localStorage");
  });

  it("re-exports the Base64 helpers", async () => {
    const { base64ToBytes, bytesToBase64 } = await freshIndex();
    expect(base64ToBytes(bytesToBase64(new Uint8Array([1, 2, 3])))).toEqual(new Uint8Array([1, 2, 3]));
  });
});
