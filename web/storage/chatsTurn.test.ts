import { afterEach, describe, expect, it, vi } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { loadChat, saveChat } from "./chats";
import { createTurnSaver, mergeTurnRecord } from "./chatsTurn";
import type { ChatRecord } from "./records";

describe("turn saves in a page whose timers are held back", () => {
  // Its data folder goes after the test, passed or failed.
  let made: NodeFacade | undefined;
  afterEach(() => {
    vi.useRealTimers();
    made?.dispose();
    made = undefined;
  });

  it("still land: the wait before a save is not a timer", async () => {
    const store = (made = createNodeFacade());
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

describe("turn saves handed in before the page drew", () => {
  let made: NodeFacade | undefined;
  afterEach(() => {
    made?.dispose();
    made = undefined;
  });

  it("write only the last record, give every caller what it stored, and later saves write again", async () => {
    const store = (made = createNodeFacade());
    const base: ChatRecord = { id: "a", title: "Chat a", messages: [], createdAt: 1, updatedAt: 1 };
    await saveChat(store, base);
    const written: string[] = [];
    const counted: NodeFacade = {
      ...store,
      writeBytes: (path, bytes) => (written.push(path), store.writeBytes(path, bytes)),
    };
    let draw = () => {};
    const drawn = new Promise<void>((done) => (draw = done));
    const save = createTurnSaver(counted, base, undefined, () => drawn);
    const step = (n: number): ChatRecord => ({
      ...base,
      messages: Array.from({ length: n }, (_, i) => ({ id: `m${i}`, role: "user", content: "x", createdAt: i })),
      updatedAt: n,
    });
    const saves = [save(step(1)), save(step(2)), save(step(3))];
    draw();
    const kept = await Promise.all(saves);
    expect(written.filter((p) => p === "chats/a.json")).toHaveLength(1);
    expect(kept.map((k) => k.updatedAt)).toEqual([3, 3, 3]);
    expect((await loadChat(store, "a"))?.messages.map((m) => m.id)).toEqual(["m0", "m1", "m2"]);
    await save(step(4));
    await save(step(5));
    expect(written.filter((p) => p === "chats/a.json")).toHaveLength(3);
    expect((await loadChat(store, "a"))?.updatedAt).toBe(5);
  });
});

describe("mergeTurnRecord over several saves of one turn", () => {
  const record = (extra: Partial<ChatRecord>): ChatRecord => ({
    id: "a",
    title: "Vecchio",
    messages: [],
    createdAt: 1,
    updatedAt: 1,
    ...extra,
  });

  // Each row: the stored record, the stored record as the turn last saw it, the turn's record
  // now and at its previous save, and the title the merge keeps.
  it.each<
    [string, Partial<ChatRecord>, Partial<ChatRecord>, Partial<ChatRecord>, Partial<ChatRecord> | undefined, string]
  >([
    [
      "first save, nothing renamed",
      { title: "Vecchio" },
      { title: "Vecchio" },
      { title: "Vecchio" },
      undefined,
      "Vecchio",
    ],
    [
      "a rename since the last save",
      { title: "Nuovo" },
      { title: "Vecchio" },
      { title: "Vecchio" },
      { title: "Vecchio" },
      "Nuovo",
    ],
    // The rename was written by the previous save of the turn, which still holds the old title.
    [
      "a rename the turn already stored",
      { title: "Nuovo" },
      { title: "Nuovo" },
      { title: "Vecchio" },
      { title: "Vecchio" },
      "Nuovo",
    ],
    [
      "the turn names the chat itself",
      { title: "Nuovo" },
      { title: "Nuovo" },
      { title: "Dal turno" },
      { title: "Vecchio" },
      "Dal turno",
    ],
  ])("%s", (_name, stored, base, turn, previous, title) => {
    const merged = mergeTurnRecord(record(stored), record(base), record(turn), previous && record(previous));
    expect(merged.title).toBe(title);
  });
});
