import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import type { BackendFacade, RestoreSummary } from "../backend/types";
import type { ChatMessage, ChatRecord, FileChange } from "../storage/records";
import { cutChatAt, rewindEffects } from "./rewind";
import { fileKey, turnsFrom } from "./turnRecords";
import { turnSummary } from "./turnSummary";
import { planRestore } from "./undo";
import { rewindTurn, undoTurnAction, type RewindHost } from "./undoActions";

let facade: NodeFacade;
let root: string;

beforeEach(() => {
  facade = createNodeFacade();
  root = mkdtempSync(join(tmpdir(), "pelmora-undo-"));
});
afterEach(() => {
  facade.dispose();
  rmSync(root, { recursive: true, force: true });
});

const user = (id: string, content = id): ChatMessage => ({ id, role: "user", content, createdAt: 1 });
const answer = (id: string): ChatMessage => ({ id, role: "assistant", content: "ok", model: "m", createdAt: 2 });
const change = (turnId: string, path: string, before: string | null, after: string, at: number): FileChange => ({
  path,
  before,
  after,
  turnId,
  root,
  at,
});

function chatOf(extra: Partial<ChatRecord>): ChatRecord {
  return {
    id: "c1",
    title: "t",
    createdAt: 0,
    updatedAt: 0,
    messages: [user("t1"), answer("a1"), user("t2"), answer("a2")],
    ...extra,
  };
}

/** A page host over the Node facade; `answers` are the replies to each confirmation, in order. */
function hostFor(chat: ChatRecord, answers: boolean[], failWrite?: string) {
  const seen = {
    asked: [] as string[],
    errors: [] as (string | null)[],
    info: [] as (string | null)[],
    saved: [] as ChatRecord[],
    sent: [] as string[],
  };
  let state = chat;
  const host: RewindHost = {
    backend: {
      ...facade,
      write: (r, path, text) =>
        path === failWrite ? Promise.reject("Scrittura non riuscita") : facade.write(r, path, text),
    },
    chat: () => state,
    isRunning: () => false,
    updateChat: (c) => (state = c),
    saveChat: async (c) => void seen.saved.push(c),
    askConfirm: async (message) => (seen.asked.push(message), answers.shift() ?? false),
    showError: (text) => seen.errors.push(text),
    showInfo: (text) => seen.info.push(text),
    sendBlocker: () => null,
    readMentions: async () => ({ attachments: [], images: [] }),
    closeEditor: () => undefined,
    sendChatTurn: async (_c, text) => void seen.sent.push(text),
  };
  return { host, seen, state: () => state };
}

const read = (path: string) => (existsSync(join(root, path)) ? readFileSync(join(root, path), "utf8") : null);

describe("planRestore", () => {
  it("goes back to each file's first before and flags files changed since the last after", () => {
    const changes = [change("t", "b", "b0", "b1", 3), change("t", "a", null, "a1", 1), change("t", "a", "a1", "a2", 2)];
    const current = new Map([
      [fileKey(changes[1]), "a2"],
      [fileKey(changes[0]), "by hand"],
    ]);
    expect(planRestore(changes, current)).toEqual([
      { root, path: "a", restore: null, conflict: false },
      { root, path: "b", restore: "b0", conflict: true },
    ]);
  });
});

describe("undo of one turn, file by file", () => {
  it("asks about files changed by hand, and a refusal changes nothing", async () => {
    writeFileSync(join(root, "x.txt"), "edited by hand");
    const chat = chatOf({ changes: [change("t1", "x.txt", "x0", "x1", 1)] });
    const { host, seen } = hostFor(chat, [true, false]);
    await undoTurnAction(host, "t1");
    expect(seen.asked).toEqual([
      "Annullare la modifica di questo messaggio e ripristinare i file com'erano prima?",
      "Questi file sono stati cambiati dopo la modifica dell'AI e le nuove modifiche andrebbero perse:\nx.txt\n\nAnnullare comunque?",
    ]);
    expect(read("x.txt")).toBe("edited by hand");
    expect(seen.saved).toEqual([]);
  });

  it("a write that fails part-way saves the record of what was already restored", async () => {
    writeFileSync(join(root, "a.txt"), "a1");
    writeFileSync(join(root, "b.txt"), "b1");
    const chat = chatOf({ changes: [change("t1", "a.txt", "a0", "a1", 1), change("t1", "b.txt", "b0", "b1", 2)] });
    const { host, seen, state } = hostFor(chat, [true], "b.txt");
    await undoTurnAction(host, "t1");
    expect(read("a.txt")).toBe("a0");
    expect(seen.errors).toEqual(["Scrittura non riuscita"]);
    expect(state().changes?.map((c) => c.path)).toEqual(["b.txt"]);
    expect(seen.saved.at(-1)).toBe(state());
  });

  it("counts one file however the model spelt its path: no false warning, the file back to its first text", async () => {
    writeFileSync(join(root, "n.txt"), "due");
    const changes = [
      change("t1", "./n.txt", null, "uno", 1),
      change("t1", "n.txt", "uno", "due", 2),
      change("t1", "d/../n.txt", "due", "due", 3),
    ];
    const chat = chatOf({ changes });
    const { host, seen } = hostFor(chat, [true]);
    await undoTurnAction(host, "t1");
    expect(seen.asked).toEqual(["Annullare le 3 modifiche di questo messaggio e ripristinare i file com'erano prima?"]);
    expect(read("n.txt")).toBeNull();
    expect(seen.info).toContain("3 modifiche annullate.");
    expect(rewindEffects(chat, "t1").files).toBe(1);
    expect(turnSummary(chat, "t1").files).toEqual([{ path: "./n.txt", created: true }]);
  });
});

describe("rewind", () => {
  it("stopped by a refusal after newer turns were undone, saves those undo steps and sends nothing", async () => {
    writeFileSync(join(root, "x.txt"), "edited by hand");
    writeFileSync(join(root, "y.txt"), "y");
    const chat = chatOf({ changes: [change("t1", "x.txt", "x0", "x1", 1), change("t2", "y.txt", null, "y", 2)] });
    expect(rewindEffects(chat, "t1")).toEqual({ files: 2, commands: false, memory: 0 });
    const { host, seen, state } = hostFor(chat, [true, false]);
    await rewindTurn(host, "t1", "di nuovo");
    expect(seen.asked[0]).toBe(
      "Le risposte che verranno sostituite hanno modificato 2 file. Vuoi annullare anche queste modifiche?",
    );
    expect(read("y.txt")).toBeNull();
    expect(read("x.txt")).toBe("edited by hand");
    expect(state().messages).toHaveLength(4);
    expect(state().changes?.map((c) => c.turnId)).toEqual(["t1"]);
    expect(seen.saved).toEqual([state()]);
    expect(seen.sent).toEqual([]);
  });

  it("keeping the effects leaves the files, cuts the records and deletes the dropped snapshot folders", async () => {
    writeFileSync(join(root, "y.txt"), "y");
    const deleted: string[] = [];
    const chat = chatOf({
      changes: [change("t2", "y.txt", null, "y", 2)],
      snapshots: [{ id: "s2", turnId: "t2", root, at: 1, command: "make", files: 1, complete: true }],
      memoryChanges: [{ turnId: "t2", scope: "global", action: "add", text: "r", before: null, after: "- r\n", at: 3 }],
    });
    const { host, seen, state } = hostFor(chat, [false]);
    host.backend = { ...host.backend, snapshotDelete: async (_chat, id) => void deleted.push(id) };
    await rewindTurn(host, "t2", "altro");
    expect(seen.asked[0]).toBe(
      "Le risposte che verranno sostituite hanno modificato 1 file, eseguito comandi e cambiato 1 ricordo della memoria. Vuoi annullare anche queste modifiche?",
    );
    expect(read("y.txt")).toBe("y");
    expect(deleted).toEqual(["s2"]);
    expect(state()).toMatchObject({ changes: [], snapshots: [], memoryChanges: [] });
    expect(state().messages.map((m) => m.id)).toEqual(["t1", "a1"]);
    expect(seen.sent).toEqual(["altro"]);
  });
});

describe("undo through a snapshot", () => {
  /** A folder that changes from `before` to `after` between the first confirmation and its restore. */
  function changingFolder(before: RestoreSummary, after: RestoreSummary) {
    const calls: { dryRun: boolean; expected?: RestoreSummary }[] = [];
    let current = before;
    const snapshotRestore: BackendFacade["snapshotRestore"] = async (_root, _chat, _id, dryRun, expected) => {
      calls.push({ dryRun, expected });
      if (dryRun) return current;
      if (calls.filter((c) => !c.dryRun).length === 1) current = after;
      if (JSON.stringify(expected) !== JSON.stringify(current)) throw "I file non sono più quelli confermati";
      return current;
    };
    return { calls, snapshotRestore };
  }
  const snapshotChat = () =>
    chatOf({ snapshots: [{ id: "s1", turnId: "t1", root, at: 1, command: "make", files: 1, complete: true }] });
  const first = { restored: ["a.txt"], deleted: ["new.txt"] };
  const second = { restored: ["a.txt"], deleted: ["later.txt", "new.txt"] };

  it("restores only what was confirmed, and asks again when the folder changed since", async () => {
    const folder = changingFolder(first, second);
    const { host, seen } = hostFor(snapshotChat(), [true, true]);
    host.backend = { ...host.backend, snapshotRestore: folder.snapshotRestore, snapshotDelete: async () => undefined };
    await undoTurnAction(host, "t1");
    expect(folder.calls).toEqual([
      { dryRun: true, expected: undefined },
      { dryRun: false, expected: first },
      { dryRun: true, expected: undefined },
      { dryRun: false, expected: second },
    ]);
    expect(seen.asked).toHaveLength(2);
    expect(seen.asked[1]).toContain("2 file creati dopo eliminati");
    expect(seen.asked[1].startsWith("I file della cartella sono cambiati dopo la conferma.")).toBe(true);
    expect(seen.errors).toEqual([]);
  });

  it("a refusal of the new list changes nothing, and a failure with unchanged lists is shown", async () => {
    const declined = changingFolder(first, second);
    const asked = hostFor(snapshotChat(), [true, false]);
    asked.host.backend = { ...asked.host.backend, snapshotRestore: declined.snapshotRestore };
    await undoTurnAction(asked.host, "t1");
    expect(declined.calls.filter((c) => !c.dryRun)).toHaveLength(1);
    expect(asked.seen.errors).toEqual([]);

    const failing = hostFor(snapshotChat(), [true, true]);
    failing.host.backend = {
      ...failing.host.backend,
      snapshotRestore: async (_r, _c, _i, dryRun) => (dryRun ? first : Promise.reject("Disco pieno")),
    };
    await undoTurnAction(failing.host, "t1");
    expect(failing.seen.asked).toHaveLength(1);
    expect(failing.seen.errors).toEqual(["Disco pieno"]);
  });
});

describe("turn records", () => {
  it("turnsFrom of an id that is no user message is just that id", () => {
    const chat = chatOf({});
    expect(turnsFrom(chat, "t1")).toEqual(["t1", "t2"]);
    expect(turnsFrom(chat, "a1")).toEqual(["a1"]);
  });

  it.each([
    ["inside the compacted part drops the summary", "a1", "t1", false],
    ["after it keeps the summary", "a1", "t2", true],
  ])("a cut %s", (_, upToId, at, kept) => {
    const cut = cutChatAt(chatOf({ summary: { text: "s", upToId, at: 5 } }), at);
    expect(cut.summary !== undefined).toBe(kept);
  });
});
