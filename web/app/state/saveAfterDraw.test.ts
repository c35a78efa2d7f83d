// A turn's saves in a shown page wait for the frame that draws the record; the question must
// still reach the file, a failed write must still reach its caller, and saves keep their order.
import { afterEach, describe, expect, it, vi } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../../tests/support/node-facade";
import { loadChat, saveChat } from "../../storage/chats";
import { createTurnSaver } from "../../storage/chatsTurn";
import { nextTask } from "../../storage/nextTask";
import type { ChatRecord } from "../../storage/records";
import { afterUpdateDrawn } from "./afterPaint";

describe("turn saves that wait for the drawn update", () => {
  let made: NodeFacade | undefined;
  afterEach(() => {
    vi.unstubAllGlobals();
    made?.dispose();
    made = undefined;
  });

  it("store the question, keep their order and report a failed write", async () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("document", { visibilityState: "visible" });
    vi.stubGlobal("requestAnimationFrame", (run: FrameRequestCallback) => frames.push(run));
    // Frames come while the test waits, one every few tasks.
    let drawing = true;
    void (async () => {
      while (drawing) {
        for (let i = 0; i < 3; i++) await nextTask();
        frames.splice(0).forEach((run) => run(0));
      }
    })();

    const store = (made = createNodeFacade());
    const base: ChatRecord = { id: "a", title: "Chat a", messages: [], createdAt: 1, updatedAt: 1 };
    await saveChat(store, base);
    const written: number[] = [];
    let failing = false;
    const watched: NodeFacade = {
      ...store,
      writeBytes: async (path, bytes) => {
        if (failing && path === "chats/a.json") throw new Error("disco pieno");
        if (path === "chats/a.json") written.push(JSON.parse(new TextDecoder().decode(bytes)).updatedAt);
        return store.writeBytes(path, bytes);
      },
    };
    const save = createTurnSaver(watched, base, undefined, afterUpdateDrawn);
    const step = (n: number, content = "domanda"): ChatRecord => ({
      ...base,
      messages: Array.from({ length: n }, (_, i) => ({ id: `m${i}`, role: "user", content, createdAt: i })),
      updatedAt: n,
    });

    await save(step(1));
    expect((await loadChat(store, "a"))?.messages.map((m) => m.content)).toEqual(["domanda"]);
    await save(step(2));
    await save(step(3));
    expect(written).toEqual([1, 2, 3]);

    failing = true;
    await expect(save(step(4))).rejects.toThrow(/non è stata salvata: disco pieno/);
    failing = false;
    expect((await loadChat(store, "a"))?.updatedAt).toBe(3);
    await save(step(5));
    expect(written).toEqual([1, 2, 3, 5]);
    drawing = false;
  });
});
