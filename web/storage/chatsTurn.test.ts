import { afterEach, describe, expect, it, vi } from "vitest";
import { createNodeFacade } from "../../tests/support/node-facade";
import { loadChat, saveChat } from "./chats";
import { createTurnSaver } from "./chatsTurn";
import type { ChatRecord } from "./records";

describe("turn saves in a page whose timers are held back", () => {
  afterEach(() => vi.useRealTimers());

  it("still land: the wait before a save is not a timer", async () => {
    const store = createNodeFacade();
    const base: ChatRecord = { id: "a", title: "Chat a", messages: [], createdAt: 1, updatedAt: 1 };
    await saveChat(store, base);
    // A hidden page's timers may not fire for a long while; a stopped fake clock stands for that.
    vi.useFakeTimers({ toFake: ["setTimeout", "setInterval"] });
    const save = createTurnSaver(store, base);
    const next: ChatRecord = {
      ...base,
      messages: [{ id: "m1", role: "user", content: "ciao", createdAt: 2 }],
      updatedAt: 2,
    };
    await expect(save(next)).resolves.toMatchObject({ updatedAt: 2 });
    vi.useRealTimers();
    expect((await loadChat(store, "a"))?.messages.map((m) => m.id)).toEqual(["m1"]);
  });
});
