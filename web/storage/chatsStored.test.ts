// The chat record as its file holds it, from what this page last wrote or read while nothing
// has written the file since; a read that a write overlapped is never taken for the file.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import type { BackendFacade } from "../backend/types";
import { chatPath, deleteChat, loadChat, saveChat, storedChat } from "./chats";
import type { ChatRecord } from "./records";

let facade: NodeFacade;
beforeEach(() => (facade = createNodeFacade()));
afterEach(() => facade.dispose());

const chat = (title: string): ChatRecord => ({ id: "c", title, messages: [], createdAt: 1, updatedAt: 1 });

/** A facade whose reads of the chat's file are counted, and held until `release` when `hold` is set. */
function heldReads() {
  let reads = 0;
  let gate: Promise<void> | undefined;
  let release = () => undefined as void;
  const store: BackendFacade = {
    ...facade,
    readBytes: async (root, path) => {
      if (path === chatPath("c")) reads++;
      const bytes = await facade.readBytes(root, path);
      await gate;
      return bytes;
    },
    readStamped: async (root, path, stampOf) => {
      if (path === chatPath("c")) reads++;
      const read = await facade.readStamped(root, path, stampOf);
      await gate;
      return read;
    },
  };
  return {
    store,
    reads: () => reads,
    hold() {
      gate = new Promise<void>((done) => (release = done));
    },
    release: () => release(),
  };
}

describe("storedChat", () => {
  it("gives what this page last wrote or read without reading, and reads after a removal", async () => {
    const { store, reads } = heldReads();
    await saveChat(store, chat("scritta"));
    // (The first save built the missing index from the chat files.)
    const before = reads();
    expect((await storedChat(store, "c"))?.title).toBe("scritta");
    expect(reads()).toBe(before);

    await facade.write(null, chatPath("c"), JSON.stringify(chat("altrove")));
    // Another program's write is not seen by the counts; a read of this page is kept.
    expect((await loadChat(store, "c"))?.title).toBe("altrove");
    expect((await storedChat(store, "c"))?.title).toBe("altrove");
    expect(reads()).toBe(before + 1);

    await deleteChat(store, "c");
    expect(await storedChat(store, "c")).toBeNull();
    expect(reads()).toBe(before + 2);
  });

  it("does not keep a read that a write of the chat overlapped", async () => {
    const held = heldReads();
    await saveChat(held.store, chat("prima"));
    held.hold();
    const reading = loadChat(held.store, "c");
    await new Promise((done) => setTimeout(done, 20));
    await saveChat(held.store, chat("dopo"));
    held.release();
    expect((await reading)?.title).toBe("prima");
    expect((await storedChat(held.store, "c"))?.title).toBe("dopo");
  });
});
