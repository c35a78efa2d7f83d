import { afterEach, describe, expect, it, vi } from "vitest";

// The code loaded when first needed: a load that fails rejects with an Italian message.
describe("code loaded when first needed", () => {
  afterEach(() => {
    vi.doUnmock("./sendPathEntry");
    vi.doUnmock("../provider/providerClient");
    vi.resetModules();
  });

  it.each([
    {
      what: "the send path",
      module: "./sendPathEntry",
      load: async () => (await import("./sendPathLoad")).loadSendPath(),
    },
    {
      what: "the provider's client",
      module: "../provider/providerClient",
      load: async () => (await import("../provider/providerClientLoad")).loadProviderClient(),
    },
  ])("$what: a failed load is an error in Italian", async ({ module, load }) => {
    vi.resetModules();
    vi.doMock(module, () => {
      throw new Error("file mancante");
    });
    await expect(load()).rejects.toThrow(/^Una parte del programma non si è caricata \(.+\)\. Riavvia Pelmora\.$/);
  });

  it("gives the send path's entry points once loaded", async () => {
    const { loadSendPath } = await import("./sendPathLoad");
    const send = await loadSendPath();
    expect([typeof send.sendChat, typeof send.prepareTurn, typeof send.executeTurn]).toEqual([
      "function",
      "function",
      "function",
    ]);
  });
});
