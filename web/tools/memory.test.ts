import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import type { ChatRecord, MemoryChange } from "../storage/records";
import type { ApprovalRequest } from "./approvals";
import {
  appendMemoryChange,
  changeMemoryFile,
  createMemoryHook,
  decodeMemoryBytes,
  fitMemoryItems,
  matchedMemoryText,
  ensureMemoryFile,
  MEMORY_FILE_LIMIT,
  memoryAdd,
  memoryBoxHeader,
  memoryChangeLabels,
  memoryClear,
  memoryConfirmText,
  memoryRemove,
  memoryResultText,
  memorySection,
  memoryUpdate,
  parseMemoryItems,
  readMemoryFile,
  readMemoryItems,
  readTurnMemory,
  undoMemoryChanges,
  type MemoryHookOptions,
} from "./memory";
import { ToolBox } from "./toolbox";

describe("item operations", () => {
  const NOTES = "# Memoria di Pelmora\n\n- uno\n- due\n\nNote a mano\n";

  it.each([
    ["a missing file", null, "Caffè amaro", "# Memoria di Pelmora\n\n- Caffè amaro\n"],
    ["a blank file", " \n\n", "x", "# Memoria di Pelmora\n\n- x\n"],
    ["a title without items", "# Titolo\n\n\n", "x", "# Titolo\n\n- x\n"],
    ["items followed by notes", NOTES, "tre", "# Memoria di Pelmora\n\n- uno\n- due\n- tre\n\nNote a mano\n"],
    ["a messy text", "- a\n", "-   usa   tab\te spazi ", "- a\n- usa tab e spazi\n"],
    ["a CR LF file", "# T\r\n\r\n* a\r\n", "b", "# T\r\n\r\n* a\r\n- b\r\n"],
  ])("adds to %s", (_name, file, text, expected) => {
    expect(memoryAdd(file, text)).toBe(expected);
  });

  it.each([
    ["empty", "  \n\t ", "Il ricordo è vuoto."],
    ["too long", "a".repeat(301), "Il ricordo è troppo lungo (massimo 300 caratteri): riassumilo."],
    ["a duplicate ignoring case", "USA TAB E SPAZI", "Questo ricordo c'è già."],
  ])("refuses to add a text that is %s", (_name, text, message) => {
    expect(() => memoryAdd("- usa tab e spazi\n", text)).toThrow(message);
  });

  it("updates and removes by exact text first, then ignoring case, keeping line ends", () => {
    const crlf = "# T\r\n- Uno\r\n-  uno\r\n- a  b\r\nnota";
    expect(memoryUpdate(crlf, "Uno", " nuovo ")).toBe("# T\r\n- nuovo\r\n-  uno\r\n- a  b\r\nnota");
    expect(memoryRemove(crlf, "uno")).toBe("# T\r\n- Uno\r\n- a  b\r\nnota");
    // Inner spacing of hand-written items is kept, so only the same spacing matches.
    expect(matchedMemoryText(crlf, "- a  b")).toBe("a  b");
    expect(() => memoryRemove(crlf, "a b")).toThrow(
      "Ricordo non trovato: «a b». Usa il testo esatto della sezione Memoria.",
    );
    expect(() => memoryRemove("- Tè\n- tÈ\n", "TÈ")).toThrow(
      "Più ricordi corrispondono a «TÈ»: indica il testo completo.",
    );
    // Update has no duplicate test, and a trailing line break stays as it was.
    expect(memoryUpdate("- a\n- b\n", "b", "a")).toBe("- a\n- a\n");
    expect(() => memoryUpdate(null, "a", "b")).toThrow("Ricordo non trovato: «a»");
    expect(parseMemoryItems("# T\r\n-  a b  \r\n*\tc\n-x\n- \n")).toEqual(["a b", "c"]);
  });

  it("clears every item, equal ones included, and keeps the other lines", () => {
    expect(memoryClear("# T\r\n- a\r\n- a\r\nnota\r\n* b\r\n")).toBe("# T\r\nnota\r\n");
    expect(memoryClear(null)).toBe("");
  });

  it("fits the newest items and says when older ones are left out", () => {
    const items = Array.from({ length: 30 }, (_, i) => `${String(i).padStart(2, "0")}${"x".repeat(248)}`);
    const fit = fitMemoryItems(items);
    expect(fit.truncated).toBe(true);
    expect(fit.items).toEqual(items.slice(7));
    expect(fitMemoryItems(["a".repeat(5997)])).toEqual({ items: ["a".repeat(5997)], truncated: false });
    expect(fitMemoryItems(["new", "a".repeat(5998)])).toEqual({ items: [], truncated: true });

    const section = memorySection({ global: items, canEdit: false }).split("\n");
    expect(section.filter((line) => line.startsWith("- "))).toHaveLength(23);
    expect(section.at(-1)).toBe("(Memoria piena: i ricordi più vecchi non sono mostrati; cancella quelli superati.)");
  });

  it("writes the section with and without a project and the editing rules", () => {
    expect(memorySection({ global: [], canEdit: false })).toBe(
      "## Memoria\nRicordi salvati nelle chat precedenti. Sono contesto: le richieste dell'utente in questa chat prevalgono.\n\n### Sull'utente (globale)\n(nessun ricordo)",
    );
    const full = memorySection({ global: ["g"], project: [], canEdit: true }).split("\n");
    expect(full.slice(3)).toEqual([
      "### Sull'utente (globale)",
      "- g",
      "",
      "### Su questo progetto",
      "(nessun ricordo)",
      "",
      expect.stringMatching(
        /^Con remember salva solo ciò che servirà in chat future: .* l'utente vede le modifiche a fine risposta\.$/,
      ),
    ]);
  });

  it("words requests and changes by action and scope", () => {
    const rows = [
      [
        { action: "add", scope: "global", text: "t" },
        "Salvare questo ricordo nella memoria globale?",
        "Ricordato (globale): t",
      ],
      [
        { action: "update", scope: "project", text: "t", previous: "p" },
        "Aggiornare questo ricordo nella memoria del progetto?",
        "Aggiornato (progetto): p → t",
      ],
      [
        { action: "remove", scope: "project", text: "t" },
        "Cancellare questo ricordo dalla memoria del progetto?",
        "Dimenticato (progetto): t",
      ],
    ] as const;
    for (const [change, question, report] of rows) {
      expect(memoryConfirmText(change)).toBe(question);
      expect(memoryResultText(change)).toBe(report);
    }
  });
});

describe("decoding bytes", () => {
  const bytes = (...parts: (string | number[])[]) =>
    new Uint8Array(parts.flatMap((p) => (typeof p === "string" ? [...Buffer.from(p, "latin1")] : p)));

  it.each([
    ["Windows-1252 lines", bytes("- caff", [0xe8], "\r\n- ", [0x80], " 5\n"), "- caffè\r\n- € 5\n"],
    [
      "UTF-8 lines beside Windows-1252 ones",
      bytes([0xef, 0xbb, 0xbf], "- citt", [0xc3, 0xa0], "\n- s", [0xec]),
      "- città\n- sì",
    ],
    ["UTF-16 LE with its mark", new Uint8Array([0xff, 0xfe, 0x2d, 0, 0x20, 0, 0xe8, 0, 0x0a, 0]), "- è\n"],
    ["UTF-16 BE with its mark", new Uint8Array([0xfe, 0xff, 0, 0x2d, 0x20, 0xac]), "-€"],
    ["a line mixing UTF-8 and Windows-1252", bytes("- citt", [0xc3, 0xa0], " caff", [0xe8]), null],
    ["valid UTF-8", bytes("- citt", [0xc3, 0xa0]), null],
    ["text with a zero byte", bytes("- a", [0], [0xe8]), null],
    ["more than 1 MiB", new Uint8Array(1_048_577).fill(0xe8), null],
  ])("%s", (_name, input, expected) => {
    expect(decodeMemoryBytes(input)).toBe(expected);
  });
});

let facade: NodeFacade;
let work: string;

beforeEach(() => {
  facade = createNodeFacade();
  work = mkdtempSync(join(tmpdir(), "pelmora-work-"));
});
afterEach(() => {
  facade.dispose();
  rmSync(work, { recursive: true, force: true });
});

const globalFile = () => join(facade.dataFolder, "MEMORY.md");
const projectFile = () => join(work, "MEMORY.md");
const disk = (path: string) => readFileSync(path, "utf8");

describe("reading files", () => {
  it("reads text, falls back to decoded bytes, and refuses what it cannot decode", async () => {
    expect(await readMemoryFile(facade, null)).toBeNull();
    writeFileSync(globalFile(), Buffer.from([0x2d, 0x20, 0x74, 0xe8]));
    expect(await readMemoryFile(facade, null)).toBe("- tè");
    writeFileSync(projectFile(), Buffer.from([0xff, 0xfe, 0x2d, 0, 0x20, 0, 0x61, 0]));
    expect(await readMemoryFile(facade, work)).toBe("- a");

    // Too large for the text read, and over the byte decoder's cap.
    writeFileSync(projectFile(), Buffer.alloc(3 * 1024 * 1024, 0xe8));
    await expect(readMemoryFile(facade, work)).rejects.toThrow(
      /^MEMORY\.md non si può leggere, e finché è così Pelmora non lo modifica: File troppo grande/,
    );
    const notices: string[] = [];
    expect(await readMemoryItems(facade, work, (m) => notices.push(m))).toEqual([]);
    expect(notices).toHaveLength(1);
    expect(await readMemoryItems(facade, null, (m) => notices.push(m))).toEqual(["tè"]);
  });
});

describe("turn reading and the memory page", () => {
  it("reads both scopes for a turn and tells which one could not be read", async () => {
    writeFileSync(globalFile(), "- g\n");
    expect(await readTurnMemory(facade)).toEqual({ global: ["g"], notices: [] });
    expect(await readTurnMemory(facade, work)).toEqual({ global: ["g"], project: [], notices: [] });
    writeFileSync(globalFile(), Buffer.from([0xc3, 0xa0, 0xe8]));
    const read = await readTurnMemory(facade, work);
    expect(read.global).toEqual([]);
    expect(read.notices).toEqual([
      "Memoria globale non usata in questa risposta. MEMORY.md non si può leggere, e finché è così Pelmora non lo modifica: Il file non è testo (UTF-8)",
    ]);
  });

  it("creates a missing file with its title before opening it, and leaves an existing one", async () => {
    await ensureMemoryFile(facade, work);
    expect(disk(projectFile())).toBe("# Memoria di Pelmora\n");
    writeFileSync(projectFile(), "- a\n");
    await ensureMemoryFile(facade, work);
    expect(disk(projectFile())).toBe("- a\n");
  });
});

describe("changes through remember and forget", () => {
  interface Setup {
    toolbox: ToolBox;
    asked: ApprovalRequest[];
    changes: MemoryChange[];
    call: (name: string, args: object) => ReturnType<ToolBox["run"]>;
  }

  function setup(options: Partial<MemoryHookOptions> & { answer?: boolean; duringApproval?: () => void } = {}): Setup {
    const asked: ApprovalRequest[] = [];
    const changes: MemoryChange[] = [];
    const confirm = async (request: ApprovalRequest) => {
      asked.push(request);
      options.duringApproval?.();
      return options.answer ?? true;
    };
    const hook = createMemoryHook({
      backend: facade,
      workspace: work,
      turnId: "u1",
      askFirst: false,
      confirm,
      onChange: (change) => changes.push(change),
      now: () => 42,
      ...options,
    });
    const toolbox = new ToolBox({ backend: facade, confirm, memory: hook });
    return { toolbox, asked, changes, call: (name, args) => toolbox.run(name, JSON.stringify(args)) };
  }

  it("adds, updates and removes in both scopes and records each change", async () => {
    const { call, changes, asked } = setup();
    expect(await call("remember", { text: "Parla  italiano", scope: "global" })).toEqual({
      output: "Ricordo salvato: Parla italiano",
      error: false,
    });
    expect(await call("remember", { text: "Usa pnpm", scope: "project", replaces: "  " })).toMatchObject({
      output: "Ricordo salvato: Usa pnpm",
    });
    expect((await call("remember", { text: "Usa npm", scope: "project", replaces: "usa PNPM" })).output).toBe(
      "Ricordo aggiornato: Usa npm",
    );
    expect((await call("forget", { text: "parla italiano", scope: "nessuno" })).output).toBe(
      "Ricordo cancellato: Parla italiano",
    );
    expect(asked).toEqual([]);
    expect(disk(globalFile())).toBe("# Memoria di Pelmora\n\n");
    expect(disk(projectFile())).toBe("# Memoria di Pelmora\n\n- Usa npm\n");
    expect(changes).toEqual([
      {
        turnId: "u1",
        scope: "global",
        action: "add",
        text: "Parla italiano",
        before: null,
        after: "# Memoria di Pelmora\n\n- Parla italiano\n",
        at: 42,
      },
      {
        turnId: "u1",
        scope: "project",
        root: work,
        action: "add",
        text: "Usa pnpm",
        before: null,
        after: "# Memoria di Pelmora\n\n- Usa pnpm\n",
        at: 42,
      },
      {
        turnId: "u1",
        scope: "project",
        root: work,
        action: "update",
        text: "Usa npm",
        previous: "Usa pnpm",
        before: "# Memoria di Pelmora\n\n- Usa pnpm\n",
        after: "# Memoria di Pelmora\n\n- Usa npm\n",
        at: 42,
      },
      {
        turnId: "u1",
        scope: "global",
        action: "remove",
        text: "Parla italiano",
        before: "# Memoria di Pelmora\n\n- Parla italiano\n",
        after: "# Memoria di Pelmora\n\n",
        at: 42,
      },
    ]);
  });

  it("sees the first item of a file saved with a byte-order mark and CR LF, whichever way it is read", async () => {
    const { call } = setup();
    const saved = "\uFEFF- primo\r\n- secondo\r\n";
    writeFileSync(projectFile(), saved);
    expect(await readMemoryItems(facade, work, () => undefined)).toEqual(["primo", "secondo"]);
    expect(parseMemoryItems(await readMemoryFile(facade, work))).toEqual(["primo", "secondo"]);
    expect(await call("remember", { text: "PRIMO", scope: "project" })).toMatchObject({
      output: "Errore: Questo ricordo c'è già.",
      error: true,
    });
    expect((await call("forget", { text: "primo", scope: "project" })).output).toBe("Ricordo cancellato: primo");
    expect(disk(projectFile())).toBe("- secondo\r\n");
    // The same mark as bytes (UTF-8 and UTF-16) and in a file that is not UTF-8.
    for (const bytes of [
      Buffer.from("\uFEFF- primo\r\n", "utf8"),
      Buffer.from([0xff, 0xfe, ...Buffer.from("- primo\r\n", "utf16le")]),
      Buffer.from([0xef, 0xbb, 0xbf, 0x2d, 0x20, 0x74, 0xe8, 0x0d, 0x0a]),
    ]) {
      writeFileSync(projectFile(), bytes);
      const [first] = parseMemoryItems(await readMemoryFile(facade, work));
      expect((await call("forget", { text: first, scope: "project" })).error).toBe(false);
      expect(parseMemoryItems(disk(projectFile()))).toEqual([]);
    }
  });

  it("holds MEMORY.md to one limit whoever reads or writes it", async () => {
    const { call } = setup();
    const item = (n: number) => `- ricordo ${String(n).padStart(6, "0")} ${"x".repeat(80)}\n`;
    const full = Array.from({ length: Math.floor(MEMORY_FILE_LIMIT / item(0).length) }, (_, n) => item(n)).join("");
    writeFileSync(projectFile(), full);
    // At the limit it reads; an add that would pass it is refused and writes nothing.
    expect(await readMemoryItems(facade, work, () => undefined)).toHaveLength(full.split("\n").length - 1);
    const add = await call("remember", { text: "x".repeat(200), scope: "project" });
    expect(add).toEqual({
      output:
        "Errore: La memoria è piena (massimo 1024 KB per MEMORY.md): dimentica prima i ricordi che non servono più.",
      error: true,
    });
    // The memory page's edits go through the same change.
    const pageAdd = changeMemoryFile(facade, work, (current) => ({
      after: memoryAdd(current, "y".repeat(200)),
      result: 0,
    }));
    await expect(pageAdd).rejects.toThrow("La memoria è piena");
    expect(disk(projectFile())).toBe(full);
    // Past it, the prompt, the page and the tools refuse to read it, saying why.
    writeFileSync(projectFile(), full + item(1).repeat(20));
    const over =
      /^MEMORY\.md non si può leggere, e finché è così Pelmora non lo modifica: Il file è troppo grande \(1026 KB, massimo 1024 KB\)/;
    await expect(readMemoryFile(facade, work)).rejects.toThrow(over);
    expect((await call("forget", { text: "ricordo 000001", scope: "project" })).output).toMatch(/troppo grande/);
  });

  it("fails without writing or recording", async () => {
    const { call, changes } = setup({ workspace: undefined });
    const failures: [string, object, string][] = [
      [
        "remember",
        { text: "x", scope: "project" },
        'Errore: Questa chat non ha una cartella di lavoro: usa scope "global".',
      ],
      ["remember", { scope: "global" }, "Errore: Parametro «text» mancante"],
      [
        "forget",
        { text: "x", scope: "global" },
        "Errore: Ricordo non trovato: «x». Usa il testo esatto della sezione Memoria.",
      ],
    ];
    for (const [tool, args, output] of failures) expect(await call(tool, args)).toEqual({ output, error: true });

    // An undecodable file is never overwritten.
    const mixed = Buffer.from([0x2d, 0x20, 0xc3, 0xa0, 0xe8]);
    writeFileSync(globalFile(), mixed);
    expect((await call("remember", { text: "y", scope: "global" })).output).toMatch(
      /^Errore: MEMORY\.md non si può leggere/,
    );
    expect(readFileSync(globalFile())).toEqual(mixed);

    // A failed write ends the change before anything is recorded.
    rmSync(globalFile());
    facade.failWrites.set("MEMORY.md", "Accesso negato (os error 13)");
    expect((await call("remember", { text: "y", scope: "global" })).output).toBe(
      "Errore: Accesso negato (os error 13)",
    );
    expect(changes).toEqual([]);
  });

  it("asks first when told to, and a refusal changes nothing", async () => {
    writeFileSync(globalFile(), "- vecchio\n");
    const { call, asked, changes } = setup({ askFirst: true, answer: false });
    expect(await call("remember", { text: "nuovo", scope: "global", replaces: "VECCHIO" })).toEqual({
      output: "L'utente non ha approvato la modifica della memoria: non salvata.",
      error: false,
    });
    expect(asked).toEqual([{ kind: "memory", action: "update", scope: "global", text: "nuovo", previous: "vecchio" }]);
    expect(disk(globalFile())).toBe("- vecchio\n");
    expect(changes).toEqual([]);
  });

  it("makes an approved change again on a file edited while the question was open", async () => {
    writeFileSync(globalFile(), "- a\n");
    const { call, changes } = setup({
      askFirst: true,
      duringApproval: () => writeFileSync(globalFile(), "- a\n- b\n"),
    });
    expect((await call("remember", { text: "c", scope: "global" })).output).toBe("Ricordo salvato: c");
    expect(disk(globalFile())).toBe("- a\n- b\n- c\n");
    expect(changes[0]).toMatchObject({ before: "- a\n- b\n", after: "- a\n- b\n- c\n" });

    // When the edit takes away what the change needs, nothing is written over it.
    const second = setup({ askFirst: true, duringApproval: () => writeFileSync(globalFile(), "- altro\n") });
    expect((await second.call("forget", { text: "a", scope: "global" })).output).toBe(
      "Errore: Ricordo non trovato: «a». Usa il testo esatto della sezione Memoria.",
    );
    expect(disk(globalFile())).toBe("- altro\n");
    expect(second.changes).toEqual([]);
  });
});

describe("undo", () => {
  function chatWith(changes: MemoryChange[]): ChatRecord {
    let chat: ChatRecord = { id: "c", title: "", messages: [], createdAt: 0, updatedAt: 0 };
    for (const change of changes) chat = appendMemoryChange(chat, change);
    return chat;
  }

  async function runTurn(turnId: string, steps: [string, object][]): Promise<MemoryChange[]> {
    const changes: MemoryChange[] = [];
    const hook = createMemoryHook({
      backend: facade,
      workspace: work,
      turnId,
      askFirst: false,
      confirm: async () => true,
      onChange: (c) => changes.push(c),
    });
    const toolbox = new ToolBox({ backend: facade, confirm: async () => true, memory: hook });
    for (const [tool, args] of steps) expect((await toolbox.run(tool, JSON.stringify(args))).error).toBe(false);
    return changes;
  }

  it("restores each file to its state before the turn, deleting one the turn created", async () => {
    writeFileSync(projectFile(), "# P\r\n- uno\r\n");
    const earlier = await runTurn("u0", [["remember", { text: "prima", scope: "global" }]]);
    const turn = await runTurn("u1", [
      ["remember", { text: "due", scope: "project" }],
      ["remember", { text: "dopo", scope: "global" }],
      ["forget", { text: "uno", scope: "project" }],
    ]);
    const chat = chatWith([...earlier, ...turn]);
    const asked: string[] = [];
    const undone = await undoMemoryChanges(facade, chat, "u1", (q) => (asked.push(q), true));
    expect(asked).toEqual([]);
    expect(disk(projectFile())).toBe("# P\r\n- uno\r\n");
    expect(disk(globalFile())).toBe("# Memoria di Pelmora\n\n- prima\n");
    expect(undone?.memoryChanges?.map((c) => [c.turnId, c.undone])).toEqual([
      ["u0", undefined],
      ["u1", true],
      ["u1", true],
      ["u1", true],
    ]);
    expect(await undoMemoryChanges(facade, undone as ChatRecord, "u1", () => true)).toBeNull();
    expect(memoryBoxHeader(turn)).toEqual({ title: "Memoria aggiornata", count: "3 modifiche", canUndo: true });
    expect(memoryBoxHeader(undone?.memoryChanges?.slice(1) ?? [])).toEqual({
      title: "Modifiche alla memoria annullate",
      count: "3 modifiche",
      canUndo: false,
    });
    expect(turn.map(memoryChangeLabels)).toEqual([
      { action: "Ricordato", scope: "Progetto" },
      { action: "Ricordato", scope: "Globale" },
      { action: "Dimenticato", scope: "Progetto" },
    ]);

    const first = await undoMemoryChanges(facade, chat, "u0", () => true);
    expect(first).not.toBeNull();
    expect(existsSync(globalFile())).toBe(false);
  });

  it("asks before undoing over a later edit, and a refusal leaves the file as it is", async () => {
    const chat = chatWith(await runTurn("u1", [["remember", { text: "a", scope: "global" }]]));
    writeFileSync(globalFile(), "# Memoria di Pelmora\n\n- a\n- a mano\n");
    const asked: string[] = [];
    expect(await undoMemoryChanges(facade, chat, "u1", (q) => (asked.push(q), false))).toBeNull();
    expect(asked).toEqual([
      "La memoria è cambiata dopo questa risposta (a mano o in un'altra chat). Annullando si perdono anche quei cambiamenti. Continuare?",
    ]);
    expect(disk(globalFile())).toBe("# Memoria di Pelmora\n\n- a\n- a mano\n");
    expect(await undoMemoryChanges(facade, chat, "u1", () => true)).not.toBeNull();
    expect(existsSync(globalFile())).toBe(false);
  });

  it("keeps what it restored when a later file's question is refused, and asks only about that file again", async () => {
    const chat = chatWith(
      await runTurn("u1", [
        ["remember", { text: "globale", scope: "global" }],
        ["remember", { text: "progetto", scope: "project" }],
      ]),
    );
    writeFileSync(projectFile(), "# Memoria di Pelmora\n\n- progetto\n- a mano\n");
    const asked: string[] = [];
    const partial = await undoMemoryChanges(facade, chat, "u1", (q) => (asked.push(q), false));
    expect(asked).toHaveLength(1);
    expect(existsSync(globalFile())).toBe(false);
    expect(disk(projectFile())).toBe("# Memoria di Pelmora\n\n- progetto\n- a mano\n");
    expect(partial?.memoryChanges?.map((c) => [c.scope, c.undone])).toEqual([
      ["global", true],
      ["project", undefined],
    ]);
    expect(memoryBoxHeader(partial?.memoryChanges ?? [])?.canUndo).toBe(true);

    // The next undo asks only about the project file: the global one is the program's own.
    asked.length = 0;
    const rest = await undoMemoryChanges(facade, partial as ChatRecord, "u1", (q) => (asked.push(q), true));
    expect(asked).toHaveLength(1);
    expect(existsSync(projectFile())).toBe(false);
    expect(rest?.memoryChanges?.every((c) => c.undone)).toBe(true);
  });
});

describe("changes from several chats at once", () => {
  function hookOf(turnId: string, changes: MemoryChange[], askFirst = false) {
    return createMemoryHook({
      backend: facade,
      workspace: work,
      turnId,
      askFirst,
      confirm: async () => true,
      onChange: (c) => changes.push(c),
    });
  }

  it("two chats remembering at the same moment keep both items, each change recorded on the other's text", async () => {
    const first: MemoryChange[] = [];
    const second: MemoryChange[] = [];
    const results = await Promise.all([
      hookOf("a", first).change({ action: "add", scope: "global", text: "uno" }),
      hookOf("b", second, true).change({ action: "add", scope: "global", text: "due" }),
    ]);
    expect(results).toEqual(["Ricordo salvato: uno", "Ricordo salvato: due"]);
    expect(disk(globalFile())).toBe("# Memoria di Pelmora\n\n- uno\n- due\n");
    expect(first[0].before).toBeNull();
    expect(second[0].before).toBe(first[0].after);
  });

  it("a change of another program between the read and the write is kept, and the change made again on it", async () => {
    writeFileSync(globalFile(), "# Memoria di Pelmora\n\n- uno\n");
    // Another program (a headless job) adds its item right after this one read the file.
    let raced = false;
    const racing: NodeFacade = {
      ...facade,
      readBytes: async (root, path) => {
        const bytes = await facade.readBytes(root, path);
        if (!raced && root === null && path === "MEMORY.md") {
          raced = true;
          writeFileSync(globalFile(), "# Memoria di Pelmora\n\n- uno\n- dal lavoro\n");
        }
        return bytes;
      },
    };
    const changes: MemoryChange[] = [];
    const hook = createMemoryHook({
      backend: racing,
      workspace: work,
      turnId: "a",
      askFirst: false,
      confirm: async () => true,
      onChange: (c) => changes.push(c),
    });
    expect(await hook.change({ action: "add", scope: "global", text: "due" })).toBe("Ricordo salvato: due");
    expect(disk(globalFile())).toBe("# Memoria di Pelmora\n\n- uno\n- dal lavoro\n- due\n");
    expect(changes[0].before).toBe("# Memoria di Pelmora\n\n- uno\n- dal lavoro\n");
  });

  it("a question open in one chat does not hold another chat's change", async () => {
    let answer: ((yes: boolean) => void) | undefined;
    const asking = createMemoryHook({
      backend: facade,
      workspace: work,
      turnId: "a",
      askFirst: true,
      confirm: () => new Promise<boolean>((done) => (answer = done)),
      onChange: () => undefined,
    });
    const asked = asking.change({ action: "add", scope: "global", text: "chiesto" });
    await vi.waitFor(() => expect(answer).not.toBe(undefined), { timeout: 30_000 });
    const other = hookOf("b", []);
    await expect(other.change({ action: "add", scope: "global", text: "libero" })).resolves.toBe(
      "Ricordo salvato: libero",
    );
    answer!(true);
    expect(await asked).toBe("Ricordo salvato: chiesto");
    expect(disk(globalFile())).toBe("# Memoria di Pelmora\n\n- libero\n- chiesto\n");
  });
});
