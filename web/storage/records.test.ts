// Data-folder records on a real folder through the Node test facade.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { deleteAssistant, loadAssistants, saveAssistant } from "./assistants";
import { deleteChat, loadChat, loadChatIndex, saveChat, toChatSummary, watchChatIndex } from "./chats";
import { createTurnSaver } from "./chatsTurn";
import { watchDamagedRecords } from "./damaged";
import { readDataJson, writeDataJson } from "./dataJson";
import { sanitizeFileName } from "./fileNames";
import {
  addKnowledgeFile,
  createKnowledgeBase,
  deleteKnowledgeBase,
  loadKnowledgeBase,
  loadKnowledgeBases,
  loadKnowledgeFiles,
  removeKnowledgeFile,
  renameKnowledgeBase,
} from "./knowledge";
import type { AssistantRecord, ChatRecord, KnowledgeFile } from "./records";
import { loadSpaces, saveSpaces } from "./spaces";
import { loadTelegramState, saveTelegramState } from "./telegramState";

let store: NodeFacade;
beforeEach(() => {
  store = createNodeFacade();
});
afterEach(() => store.dispose());

const file = (path: string) => join(store.dataFolder, path);
const put = (path: string, content: string | Buffer) => {
  mkdirSync(join(file(path), ".."), { recursive: true });
  writeFileSync(file(path), content);
};
const text = (path: string) => readFileSync(file(path), "utf8");

const chat = (id: string, updatedAt: number, extra: Partial<ChatRecord> = {}): ChatRecord => ({
  id,
  title: `Chat ${id}`,
  messages: [],
  createdAt: 1,
  updatedAt,
  ...extra,
});

describe("JSON form", () => {
  it("writes two-space JSON without a final line break, non-ASCII as is, absent keys left out", async () => {
    await writeDataJson(store, "x.json", { b: 1, a: "perché", gone: undefined, list: [true] });
    expect(text("x.json")).toBe('{\n  "b": 1,\n  "a": "perché",\n  "list": [\n    true\n  ]\n}');
  });

  it("builds chat summaries in their key order", () => {
    const summary = toChatSummary(
      chat("c1", 5, {
        spaceId: "s",
        taskId: "t",
        loop: { skill: "k", goal: "g", turns: 1, limit: 5, status: "running" },
      }),
    );
    expect(JSON.stringify(summary)).toBe(
      '{"id":"c1","title":"Chat c1","taskId":"t","spaceId":"s","looping":true,"updatedAt":5}',
    );
    expect(
      JSON.stringify(
        toChatSummary(chat("c2", 5, { loop: { skill: "k", goal: "g", turns: 1, limit: 5, status: "paused" } })),
      ),
    ).toBe('{"id":"c2","title":"Chat c2","updatedAt":5}');
  });

  it("reads through the byte path: missing is null, a chat over 2 MiB opens, broken text or JSON rejects", async () => {
    expect(await readDataJson(store, "chats/none.json")).toBeNull();
    const big = chat("big", 1, { messages: [{ id: "m", role: "user", content: "è".repeat(1_500_000), createdAt: 1 }] });
    put("chats/big.json", JSON.stringify(big));
    expect((await loadChat(store, "big"))?.messages[0].content).toHaveLength(1_500_000);
    put("chats/latin1.json", Buffer.from([0x7b, 0x22, 0xe8, 0x22, 0x7d]));
    await expect(loadChat(store, "latin1")).rejects.toThrow("Il file non è testo (UTF-8)");
    put("chats/broken.json", "{");
    await expect(loadChat(store, "broken")).rejects.toBeInstanceOf(SyntaxError);
    put("chats/folder.json/x", "");
    await expect(loadChat(store, "folder")).rejects.toBe("«chats/folder.json» è una cartella");
  });
});

describe("chat index", () => {
  const files = () => {
    put("chats/old.json", JSON.stringify(chat("old", 10)));
    put("chats/new.json", JSON.stringify(chat("new", 30)));
    put("chats/noid.json", JSON.stringify({ title: "x", updatedAt: 99 }));
    put("chats/junk.json", "not json");
    put("chats/sub/inner.json", JSON.stringify(chat("inner", 50)));
  };

  it.each([
    { name: "missing", index: undefined, ids: ["new", "old"], rewritten: true },
    { name: "broken JSON", index: "[{", ids: ["new", "old"], rewritten: true },
    { name: "not a list", index: "{}", ids: ["new", "old"], rewritten: true },
    // The chat files are the truth: an index that lacks some, or lists one without a file, is mended.
    { name: "an empty list", index: "[]", ids: ["new", "old"], rewritten: true },
    {
      name: "one entry short and one without a file",
      index: JSON.stringify([
        { id: "gone", title: "", updatedAt: 40 },
        { id: "old", title: "", updatedAt: 10 },
      ]),
      ids: ["new", "old"],
      rewritten: true,
    },
    {
      name: "well read",
      index: JSON.stringify([
        { id: "old", title: "", updatedAt: 10 },
        { id: "new", title: "", updatedAt: 30 },
      ]),
      ids: ["new", "old"],
      rewritten: false,
    },
  ])("index $name", async ({ index, ids, rewritten }) => {
    files();
    if (index !== undefined) put("chats/index.json", index);
    expect((await loadChatIndex(store)).map((s) => s.id)).toEqual(ids);
    expect(store.log.includes("write chats/index.json")).toBe(rewritten);
    if (rewritten)
      expect(new Set(JSON.parse(text("chats/index.json")).map((s: { id: string }) => s.id))).toEqual(new Set(ids));
  });

  it("a rebuild reads every chat file, however many the listing cap leaves out of one answer", async () => {
    store.listingCap = 3;
    const ids = ["c1", "c2", "c3", "c4", "c5", "c6", "c7"];
    ids.forEach((id, i) => put(`chats/${id}.json`, JSON.stringify(chat(id, i))));
    put("chats/index.json", "[{");
    expect((await loadChatIndex(store)).map((s) => s.id)).toEqual([...ids].reverse());
    expect(JSON.parse(text("chats/index.json"))).toHaveLength(ids.length);
  });

  it("saves and deletes read the index once, then keep it in memory and tell the watchers each change", async () => {
    const reads: string[] = [];
    const counted: NodeFacade = {
      ...store,
      readBytes: (root, path) => {
        reads.push(path);
        return store.readBytes(root, path);
      },
    };
    const changes: unknown[] = [];
    const unwatch = watchChatIndex(counted, (change) => changes.push(change));
    await saveChat(counted, chat("a", 1));
    await saveChat(counted, chat("b", 2));
    await deleteChat(counted, "a");
    store.failWrites.set("chats/index.json", "disco pieno");
    await expect(saveChat(counted, chat("c", 3))).rejects.toThrow(
      "L'elenco delle chat non è stato salvato: disco pieno",
    );
    store.failWrites.clear();
    await saveChat(counted, chat("d", 4));
    unwatch();
    await saveChat(counted, chat("e", 5));
    // One read to start, one after the failed write left the file's content unknown.
    expect(reads.filter((p) => p === "chats/index.json")).toHaveLength(2);
    expect(changes).toEqual([
      { saved: toChatSummary(chat("a", 1)) },
      { saved: toChatSummary(chat("b", 2)) },
      { deleted: "a" },
      { saved: toChatSummary(chat("c", 3)) },
      { saved: toChatSummary(chat("d", 4)) },
    ]);
    // The save after the failed write found the file of "c" unlisted and listed it again.
    expect((await loadChatIndex(store)).map((s) => s.id)).toEqual(["e", "d", "c", "b"]);
  });

  it("a chat whose index write failed is listed again at the next start", async () => {
    await saveChat(store, chat("a", 1));
    store.failWrites.set("chats/index.json", "Errore di input/output (os error 5)");
    await expect(saveChat(store, chat("b", 2))).rejects.toThrow(
      "L'elenco delle chat non è stato salvato: Errore di input/output (os error 5)",
    );
    store.failWrites.clear();
    expect(JSON.parse(text("chats/index.json")).map((s: { id: string }) => s.id)).toEqual(["a"]);
    // The program started again on the same data folder.
    const restarted = createNodeFacade(store.dataFolder);
    const told: unknown[] = [];
    const unwatch = watchChatIndex(restarted, (change) => told.push(change));
    expect((await loadChatIndex(restarted)).map((s) => s.id)).toEqual(["b", "a"]);
    unwatch();
    expect(told).toEqual([{ saved: toChatSummary(chat("b", 2)) }]);
    expect(JSON.parse(text("chats/index.json")).map((s: { id: string }) => s.id)).toEqual(["a", "b"]);
  });

  it("saving moves the chat's summary to the end of the file; the list still sorts by time", async () => {
    await saveChat(store, chat("a", 20));
    await saveChat(store, chat("b", 10));
    await saveChat(store, chat("a", 5, { title: "rinominata" }));
    expect(JSON.parse(text("chats/index.json")).map((s: { id: string }) => s.id)).toEqual(["b", "a"]);
    expect((await loadChatIndex(store)).map((s) => [s.id, s.title])).toEqual([
      ["b", "Chat b"],
      ["a", "rinominata"],
    ]);
    expect(await loadChat(store, "a")).toEqual(chat("a", 5, { title: "rinominata" }));
  });

  it("deleting removes the file, images, snapshots and entry, also when the folders do not exist", async () => {
    await saveChat(store, chat("a", 1));
    await saveChat(store, chat("b", 2));
    put("images/a/x.png", "png");
    put("snapshots/a/s1/manifest.json", "{}");
    await deleteChat(store, "a");
    await deleteChat(store, "b");
    expect(["chats/a.json", "images/a", "snapshots/a", "chats/b.json"].some((p) => existsSync(file(p)))).toBe(false);
    expect(text("chats/index.json")).toBe("[]");
  });

  it("a save keeps what another program added to the index since this page last read it", async () => {
    await saveChat(store, chat("a", 1));
    // A second program on the same data folder keeps its own copy of the index.
    const other = createNodeFacade(store.dataFolder);
    await saveChat(other, chat("b", 2));
    await saveChat(store, chat("c", 3));
    await deleteChat(other, "a");
    await saveChat(store, chat("d", 4));
    expect(JSON.parse(text("chats/index.json")).map((s: { id: string }) => s.id)).toEqual(["b", "c", "d"]);
  });

  it("a chat file or an index that does not parse is moved aside, never written over, and told once", async () => {
    files();
    put("chats/index.json", "[{");
    const told: [string, string][] = [];
    const unwatch = watchDamagedRecords(store, (path, aside) => told.push([path, aside]));
    expect((await loadChatIndex(store)).map((s) => s.id)).toEqual(["new", "old"]);
    expect((await loadChatIndex(store)).map((s) => s.id)).toEqual(["new", "old"]);
    unwatch();
    expect(told.map(([path]) => path).sort()).toEqual(["chats/index.json", "chats/junk.json"]);
    for (const [path, aside] of told) {
      expect(aside).toMatch(new RegExp(`^${path.slice(0, -5)}\\.damaged-\\d+\\.json$`));
      expect(text(aside)).toBe(path === "chats/index.json" ? "[{" : "not json");
    }
    expect(existsSync(file("chats/junk.json"))).toBe(false);
  });

  it("a failed save says which chat was not stored, then the system's text", async () => {
    store.failWrites.set("chats/a.json", "No space left on device (os error 28)");
    await expect(saveChat(store, chat("a", 1))).rejects.toThrow(
      "La chat «Chat a» non è stata salvata: No space left on device (os error 28)",
    );
    await expect(saveChat(store, chat("a", 1, { title: "" }))).rejects.toThrow(
      "La chat «Nuova chat» non è stata salvata: No space left on device (os error 28)",
    );
  });

  it("a failed removal of the chat file fails the delete and keeps the entry", async () => {
    await saveChat(store, chat("a", 1));
    store.failWrites.set("chats/a.json", "Accesso negato (os error 13)");
    await expect(deleteChat(store, "a")).rejects.toBe("Accesso negato (os error 13)");
    expect((await loadChatIndex(store)).map((s) => s.id)).toEqual(["a"]);
  });
});

describe("turn saves", () => {
  it("take the stored chat from the page's own last write or read, and merge another save's rename", async () => {
    const reads: string[] = [];
    const counted: NodeFacade = {
      ...store,
      readBytes: (root, path) => (reads.push(path), store.readBytes(root, path)),
      readStamped: (root, path, stampOf) => (reads.push(path), store.readStamped(root, path, stampOf)),
    };
    const chatReads = () => reads.filter((p) => p === "chats/a.json").length;
    await saveChat(counted, chat("a", 1));
    const base = (await loadChat(counted, "a"))!;
    const save = createTurnSaver(counted, base);
    const step = (n: number): ChatRecord => ({
      ...base,
      messages: [{ id: `m${n}`, role: "user", content: "x", createdAt: n }],
      updatedAt: n,
    });
    const readsAt = chatReads();
    await save(step(2));
    await save(step(3));
    // The page read the file just before and only the turn wrote it since: nothing to read.
    expect(chatReads() - readsAt).toBe(0);
    const renamed = { ...(await loadChat(counted, "a"))!, title: "Rinominata" };
    await saveChat(counted, renamed);
    const kept = await save(step(4));
    // Only the explicit load above read the file; the rename's save left its record known.
    expect(chatReads() - readsAt).toBe(1);
    expect(kept).toMatchObject({ title: "Rinominata", updatedAt: 4 });
    expect(await loadChat(counted, "a")).toEqual(kept);
  });
});

describe("workspaces", () => {
  it.each([
    { name: "missing", content: undefined, ids: [] },
    { name: "an object", content: '{"id":"s"}', ids: [] },
    { name: "broken", content: "[", ids: [] },
    {
      name: "mixed entries",
      content: '[{"id":"a","name":"A"},{"id":"","name":"x"},{"id":"b"},7,{"id":"c","name":"C"}]',
      ids: ["a", "c"],
    },
  ])("spaces.json $name", async ({ content, ids }) => {
    if (content !== undefined) put("spaces.json", content);
    expect((await loadSpaces(store)).map((s) => s.id)).toEqual(ids);
  });

  it("two saves issued back to back are written in order, even when the first fails", async () => {
    const space = (name: string) => ({ id: "s", name, createdAt: 1, updatedAt: 1 });
    const events: string[] = [];
    const slowFirst: NodeFacade = {
      ...store,
      write: async (root, path, content) => {
        const name = JSON.parse(content)[0].name;
        events.push(`start ${name}`);
        if (name !== "uno") return store.write(root, path, content);
        await new Promise((resolve) => setTimeout(resolve, 20));
        events.push("uno failed");
        throw "disco pieno";
      },
    };
    const results = await Promise.allSettled([
      saveSpaces(slowFirst, [space("uno")]),
      saveSpaces(slowFirst, [space("due")]),
    ]);
    expect(events).toEqual(["start uno", "uno failed", "start due"]);
    expect(results.map((r) => r.status)).toEqual(["rejected", "fulfilled"]);
    expect((await loadSpaces(store))[0].name).toBe("due");
  });
});

describe("assistants", () => {
  it("loads readable records sorted by name in Italian order; saves and deletes at once", async () => {
    const a = (id: string, name: string): AssistantRecord => ({
      id,
      name,
      systemPrompt: "",
      skills: [],
      mcpServers: [],
      createdAt: 1,
      updatedAt: 1,
    });
    await saveAssistant(store, a("1", "zeta"));
    await saveAssistant(store, a("2", "Èlia"));
    await saveAssistant(store, a("3", "alfa"));
    put("assistants/broken.json", "{");
    put("assistants/noid.json", '{"name":"x"}');
    put("assistants/badname.json", '{"id":"9","name":3}');
    put("assistants/notes.txt", '{"id":"8","name":"b"}');
    put("assistants/dir.json/x", "");
    expect((await loadAssistants(store)).map((r) => r.name)).toEqual(["alfa", "Èlia", "zeta"]);
    await deleteAssistant(store, "1");
    expect((await loadAssistants(store)).map((r) => r.id)).toEqual(["3", "2"]);
    expect(store.log.filter((l) => l.includes("assistants/1.json"))).toEqual([
      "write assistants/1.json",
      "remove assistants/1.json",
    ]);
  });

  it("a missing folder gives no assistants", async () => {
    expect(await loadAssistants(store)).toEqual([]);
  });
});

describe("knowledge bases", () => {
  const doc = (id: string, name: string, chunks = 2): KnowledgeFile => ({
    id,
    name,
    size: 3,
    addedAt: 100,
    chunks: Array.from({ length: chunks }, (_, i) => ({ i, text: `t${i}` })),
  });
  const bytes = (s: string) => new TextEncoder().encode(s);

  it("stores documents under sanitised names; a same-named one replaces the old and moves to the end", async () => {
    const base = await createKnowledgeBase(store, "  Manuali ");
    expect(base.name).toBe("Manuali");
    const kb = `knowledge/${base.id}`;
    await addKnowledgeFile(store, base.id, { name: "perché?.txt", size: 3 }, doc("f1", "perché?.txt"), bytes("uno"));
    await addKnowledgeFile(store, base.id, { name: "b.md", size: 3 }, doc("f2", "b.md"), bytes("due"));
    await addKnowledgeFile(
      store,
      base.id,
      { name: "perché*.txt", size: 4 },
      doc("f3", "perché*.txt", 1),
      bytes("tre!"),
    );

    const stored = await loadKnowledgeBase(store, base.id);
    expect(stored?.files).toEqual([
      { id: "f2", name: "b.md", size: 3, addedAt: 100, chunkCount: 2 },
      { id: "f3", name: "perché_.txt", size: 4, addedAt: 100, chunkCount: 1 },
    ]);
    expect(text(`${kb}/files/perché_.txt`)).toBe("tre!");
    expect(existsSync(file(`${kb}/index/f1.json`))).toBe(false);
    expect((await loadKnowledgeFiles(store, base.id)).map((f) => [f.id, f.name])).toEqual([
      ["f2", "b.md"],
      ["f3", "perché_.txt"],
    ]);

    await removeKnowledgeFile(store, base.id, "f2");
    await removeKnowledgeFile(store, base.id, "nope");
    expect(existsSync(file(`${kb}/files/b.md`)) || existsSync(file(`${kb}/index/f2.json`))).toBe(false);
    await renameKnowledgeBase(store, base.id, " Guide ");
    expect((await loadKnowledgeBases(store)).map((b) => [b.name, b.files.length])).toEqual([["Guide", 1]]);
  });

  it("keeps the documents' chunks in memory, read once, and follows adds, replacements and removals", async () => {
    const reads: string[] = [];
    const counted: NodeFacade = {
      ...store,
      readBytes: (root, path) => (reads.push(path), store.readBytes(root, path)),
    };
    const base = await createKnowledgeBase(counted, "Manuali");
    const chunkReads = () => reads.filter((p) => p.includes("/index/")).map((p) => p.split("/").pop());
    await addKnowledgeFile(counted, base.id, { name: "a.md", size: 3 }, doc("f1", "a.md"), bytes("uno"));
    await addKnowledgeFile(counted, base.id, { name: "b.md", size: 3 }, doc("f2", "b.md"), bytes("due"));
    const first = await loadKnowledgeFiles(counted, base.id);
    const again = await loadKnowledgeFiles(counted, base.id);
    expect(again[0]).toBe(first[0]);
    expect(chunkReads()).toEqual(["f1.json", "f2.json"]);

    await addKnowledgeFile(counted, base.id, { name: "a.md", size: 3 }, doc("f3", "a.md", 1), bytes("tre"));
    await removeKnowledgeFile(counted, base.id, "f2");
    expect((await loadKnowledgeFiles(counted, base.id)).map((f) => [f.id, f.chunks.length])).toEqual([["f3", 1]]);
    expect(chunkReads()).toEqual(["f1.json", "f2.json", "f3.json"]);

    await deleteKnowledgeBase(counted, base.id);
    expect(await loadKnowledgeFiles(counted, base.id)).toEqual([]);
  });

  it("assistants and bases past the listing cap are all loaded", async () => {
    store.listingCap = 2;
    for (const name of ["Uno", "Due", "Tre"]) {
      await saveAssistant(store, {
        id: name,
        name,
        systemPrompt: "",
        skills: [],
        mcpServers: [],
        createdAt: 1,
        updatedAt: 1,
      });
      await createKnowledgeBase(store, name);
    }
    expect((await loadAssistants(store)).map((a) => a.name)).toEqual(["Due", "Tre", "Uno"]);
    expect((await loadKnowledgeBases(store)).map((b) => b.name)).toEqual(["Due", "Tre", "Uno"]);
  });

  it("adding to a base that no longer exists fails; unreadable bases are skipped", async () => {
    await expect(addKnowledgeFile(store, "gone", { name: "a", size: 1 }, doc("f", "a"), bytes("a"))).rejects.toThrow(
      "Knowledge non trovata",
    );
    put("knowledge/broken/knowledge.json", "{");
    put("knowledge/empty/other.txt", "");
    expect(await loadKnowledgeBases(store)).toEqual([]);
    expect(await loadKnowledgeFiles(store, "gone")).toEqual([]);
    await renameKnowledgeBase(store, "gone", "x");
    expect(existsSync(file("knowledge/gone"))).toBe(false);
  });

  it.each([
    ["a?b.txt", "a_b.txt"],
    ['<>:"/\\|?*', "_________"],
    ["tab\there\u0001.md", "tab_here_.md"],
    ["nota. ", "nota"],
    ["...", "file"],
    ["  spazi  ", "spazi"],
    ["", "file"],
  ])("sanitizeFileName(%j) is %j", (name, expected) => {
    expect(sanitizeFileName(name)).toBe(expected);
  });
});

describe("Telegram state", () => {
  it.each([
    { content: undefined, state: {} },
    { content: "{", state: {} },
    { content: "[1]", state: {} },
    { content: '{"offset":5,"activeChat":"c"}', state: { offset: 5, activeChat: "c" } },
  ])("reads $content", async ({ content, state }) => {
    if (content !== undefined) put("telegram.json", content);
    expect(await loadTelegramState(store)).toEqual(state);
  });

  it("saves through the queue", async () => {
    await saveTelegramState(store, { offset: 7 });
    expect(text("telegram.json")).toBe('{\n  "offset": 7\n}');
  });
});
