// The page's saves, broken at every write, rename and flush of the real program: a chat turn
// (the person sends a message in a chat with a work folder, the model edits a file with
// `edit_file`, creates one with `write_file`, remembers something in MEMORY.md and answers; the
// turn stores the chat and the chat index as it goes), a switch of the settings (config.json)
// and a document added to a knowledge base. One traced run of each lists the points; then, for
// a sample of them (seed printed), the program is killed there and started again, or the call
// fails there with ENOSPC or EIO while the page goes on. Afterwards every file is old or new
// (never torn or empty), the index and the chat files agree once the program is up, the
// person's message is stored whenever anything of the turn is, every recorded change is on the
// disk (so its undo is right), a knowledge base lists only whole documents, and a failure is
// told with the path as the person knows it. The scenarios are split across test files
// (tests/e2e/pageSaveCrashes*.e2e.ts) so they run side by side.
import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Key } from "selenium-webdriver";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { startFakeOpenAI, textReply, type FakeOpenAI } from "../fake-openai";
import { toolCallReply, turnFolder, type TurnFolder } from "./chatTurn";
import {
  pointName,
  pointsToTry,
  repeatCommand,
  sampleSeed,
  startKillPoints,
  type Aliases,
  type Effect,
  type KillPoint,
  type KillPoints,
  type NewFilePlan,
  unrepeatable,
} from "./killPoints";
import { DATA_ALIASES } from "./saveCrashAliases";
import { startGui, type GuiSession } from "../webkit/support/session";
import { endXvfbGroup, groupMembers } from "./xvfbGroup";

// One landed round of each effect by default keeps the file to a few minutes on a small
// machine; KILL_POINTS_SAMPLE raises the sample (the seed is printed either way).
const KILLS = Number(process.env.KILL_POINTS_SAMPLE ?? 1);
const LISTING = "writes, renames and flushes what it saves";
const FAULTS = Math.max(1, Math.round((KILLS * 2) / 3)); // of each kind

/**
 * The bound of one round (a start, the save under the tracer, the program's end; or a new
 * start and its checks): a round takes well under a minute even on a loaded machine, so one
 * past this hangs, and its processes are ended before vitest's own timeout.
 */
const ROUND_MS = 120_000;

const CHAT = "chat-nota";
const TITLE = "Nota";
const MESSAGE = "Aggiorna la nota";
const OLD_NOTE = `la nota di prima\n${"una riga della nota\n".repeat(40)}`;
const NEW_NOTE = OLD_NOTE.replace("di prima", "di adesso");
const OLD_MEMORY = "- Un ricordo di prima\n";
const MEMORY_TEXT = "La nota è stata aggiornata";
const NEW_FILE = "un file nuovo\n".repeat(30);

interface StoredChat {
  id: string;
  messages: { role: string; content: string; endedAt?: number }[];
  changes?: { path: string; before: string | null; after: string }[];
}

/** Opens the chat `id` from the list and waits for its composer. */
async function openChatWith(gui: GuiSession, id: string, title: string): Promise<void> {
  const shown = `return [...document.querySelectorAll(".chat-title-text, .chat-title-button")].some(
    (e) => e.textContent.trim() === ${JSON.stringify(title)});`;
  for (let attempt = 1; ; attempt++) {
    await (await gui.find(`[data-chat="${id}"]`)).click();
    try {
      await gui.waitUntil(shown, 10_000);
      break;
    } catch (err) {
      if (attempt === 3) throw err;
    }
  }
  await gui.find("textarea.composer-field");
}

const wait = (ms: number) => new Promise((done) => setTimeout(done, ms));

/** The process's state letter (R, S, T, Z…), or "gone". */
function state(pid: number): string {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3);
  } catch {
    return "gone";
  }
}

/** Whether the process runs: a killed one its parent has not reaped yet (a zombie) does not. */
function alive(pid: number): boolean {
  return !["Z", "X", "gone"].includes(state(pid));
}

/** The windows up now, so a round past its bound, or a failed test, can end them. */
const live = new Set<GuiSession>();

/**
 * The processes below `pid` outside its process group (the program's keeper runs in a session
 * of its own); the group's own members are ended with the display.
 */
function strays(pid: number): number[] {
  const children = new Map<number, number[]>();
  const groups = new Map<number, number>();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const [, parent, group] = stat
        .slice(stat.lastIndexOf(")") + 2)
        .split(" ")
        .map(Number);
      children.set(parent, [...(children.get(parent) ?? []), Number(name)]);
      groups.set(Number(name), group);
    } catch {
      // gone meanwhile
    }
  }
  const out: number[] = [];
  const walk = (p: number) => {
    for (const c of children.get(p) ?? []) {
      out.push(c);
      walk(c);
    }
  };
  walk(pid);
  return out.filter((p) => groups.get(p) !== pid);
}

/** Ends a window at once: the program's own children, then the display's whole group. */
function endSession(gui: GuiSession): void {
  live.delete(gui);
  for (const pid of gui.group === undefined ? [] : strays(gui.group))
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // already gone
    }
  endXvfbGroup(gui.group);
}

/** Starts a window on `home`, unless the round it belongs to has already been ended. */
async function open(home: string, signal: AbortSignal): Promise<GuiSession> {
  signal.throwIfAborted();
  const gui = await startGui({ home, env: harness.env() });
  live.add(gui);
  if (signal.aborted) {
    endSession(gui);
    signal.throwIfAborted();
  }
  return gui;
}

async function shut(gui: GuiSession): Promise<void> {
  await gui.close();
  endSession(gui);
}

/**
 * Runs `work` within ROUND_MS; past it, ends the round's tracer (through `signal`) and every
 * window, and fails naming the round.
 */
async function withinRound<T>(label: string, work: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const abort = new AbortController();
  let timer: NodeJS.Timeout | undefined;
  const late = new Promise<never>((_, fail) => {
    timer = setTimeout(() => {
      // What was still up tells where it hung.
      const up = [...live].flatMap((gui) =>
        groupMembers(gui.group).map((m) => `${m.pid} ${state(m.pid)} ${m.argv[0]}`),
      );
      abort.abort(new Error(`${label} ended`));
      for (const gui of [...live]) endSession(gui);
      fail(new Error(`${label} did not end within ${ROUND_MS / 1000} s: its processes were ended\n${up.join("\n")}`));
    }, ROUND_MS);
  });
  try {
    return await Promise.race([work(abort.signal), late]);
  } finally {
    clearTimeout(timer);
  }
}

/** The stored chat, null while missing or caught between write and rename. */
function storedChat(folder: TurnFolder): StoredChat | null {
  return folder.read<StoredChat>(`chats/${CHAT}.json`);
}

/** Whether the stored chat holds the turn's end. */
function turnEnded(folder: TurnFolder): boolean {
  const last = storedChat(folder)?.messages.at(-1);
  return last?.role === "assistant" && last.endedAt !== undefined && last.content === "Fatto.";
}

/**
 * Sends the message and waits until the turn's end is stored, the program dies, or (after a
 * failed call) the page has settled for a while; gives the error texts the page showed.
 */
async function sendTurn(gui: GuiSession, folder: TurnFolder, pid: number): Promise<string[]> {
  await (await gui.find("textarea.composer-field")).sendKeys(MESSAGE, Key.ENTER);
  const deadline = Date.now() + 30_000;
  while (alive(pid) && !turnEnded(folder) && Date.now() < deadline) await wait(100);
  if (!alive(pid)) return [];
  // The last save's index write follows the chat file's.
  await wait(1500);
  return shownErrors(gui);
}

/** The notices and banners the page shows now. */
function shownErrors(gui: GuiSession): Promise<string[]> {
  return gui
    .run<string[]>(
      `return [...document.querySelectorAll(".toast, .chat-banner, .error-banner, .error")].map((e) => e.textContent);`,
    )
    .catch(() => []);
}

/** Resolves once the process is gone. */
async function gone(pid: number): Promise<void> {
  while (alive(pid)) await wait(50);
}

const chatFiles = (folder: TurnFolder) =>
  readdirSync(join(folder.data, "chats"), { withFileTypes: true })
    .filter((e) => e.isFile() && e.name.endsWith(".json") && e.name !== "index.json")
    .map((e) => e.name.slice(0, -".json".length))
    .sort();

/** Every file of the save is whole: old or new, never torn or empty; JSON records parse. */
function checkWhole(folder: TurnFolder, newMemory: string): void {
  const note = readFileSync(join(folder.work, "nota.txt"), "utf8");
  expect([OLD_NOTE, NEW_NOTE].includes(note), `nota.txt is torn: ${note.length} bytes`).toBe(true);
  if (existsSync(join(folder.work, "nuovo.txt")))
    expect(readFileSync(join(folder.work, "nuovo.txt"), "utf8"), "nuovo.txt is torn").toBe(NEW_FILE);
  const memory = readFileSync(join(folder.data, "MEMORY.md"), "utf8");
  expect([OLD_MEMORY, newMemory].includes(memory), `MEMORY.md is torn: ${JSON.stringify(memory)}`).toBe(true);
  for (const id of chatFiles(folder)) {
    const text = readFileSync(join(folder.data, "chats", `${id}.json`), "utf8");
    expect(() => JSON.parse(text), `chats/${id}.json is torn: ${text.length} bytes`).not.toThrow();
  }
  expect(() => JSON.parse(readFileSync(join(folder.data, "chats/index.json"), "utf8"))).not.toThrow();
}

/**
 * What the turn stored agrees with the disk: the person's message is there whenever anything
 * of the turn is (a changed file, a memory, a later message), and each recorded change is the
 * file's text now, so undoing it puts the old text back.
 */
function checkTurn(folder: TurnFolder, newMemory: string): void {
  const chat = storedChat(folder);
  expect(chat, "the chat file is gone").not.toBeNull();
  const note = readFileSync(join(folder.work, "nota.txt"), "utf8");
  const memory = readFileSync(join(folder.data, "MEMORY.md"), "utf8");
  const anything = chat!.messages.length > 0 || note !== OLD_NOTE || memory !== OLD_MEMORY;
  if (anything) expect(chat!.messages[0]).toMatchObject({ role: "user", content: MESSAGE });
  const made: Record<string, [string | null, string]> = {
    "nota.txt": [OLD_NOTE, NEW_NOTE],
    "nuovo.txt": [null, NEW_FILE],
  };
  for (const change of chat!.changes ?? []) {
    expect(made[change.path], change.path).toEqual([change.before, change.after]);
    expect(readFileSync(join(folder.work, change.path), "utf8")).toBe(change.after);
  }
  expect([OLD_MEMORY, newMemory]).toContain(memory);
}

/** Started again: once the list shows the chat, the index names exactly the chat files. */
async function checkAfterStart(folder: TurnFolder, signal: AbortSignal): Promise<void> {
  const gui = await open(folder.home, signal);
  try {
    await gui.find(`[data-chat="${CHAT}"]`);
    const deadline = Date.now() + 10_000;
    for (;;) {
      const index = (folder.read<{ id: string }[]>("chats/index.json") ?? []).map((s) => s.id).sort();
      if (JSON.stringify(index) === JSON.stringify(chatFiles(folder))) break;
      if (Date.now() > deadline) expect(index).toEqual(chatFiles(folder));
      await wait(100);
    }
    // A turn the crash cut is told as such under the chat's last message.
    const chat = storedChat(folder);
    const last = chat?.messages.at(-1);
    if (last && !(last.role === "assistant" && last.endedAt !== undefined)) {
      await openChatWith(gui, CHAT, TITLE);
      await gui.find(".turn-cut");
    }
  } finally {
    await shut(gui);
  }
}

/** One kind of save: its data folder, how to reach it in the window, the save, and the checks. */
interface Scenario {
  name: string;
  /** Seeds the home (the fake provider's replies included). */
  seed(folder: TurnFolder, fake: FakeOpenAI): void;
  /** In the window, up to the moment before the save (not traced). */
  open(gui: GuiSession, folder: TurnFolder): Promise<void>;
  /** The save; gives the error texts the page showed once it settled. */
  save(gui: GuiSession, folder: TurnFolder, pid: number): Promise<string[]>;
  /** After the traced run that nothing broke: the save whole, and which points must be there. */
  afterWhole(folder: TurnFolder): string[];
  /** After a kill (the program down) or a failed call (the program still up). */
  check(folder: TurnFolder): void;
  /** Started again on the same home. */
  afterStart?(folder: TurnFolder, signal: AbortSignal): Promise<void>;
  /** Parts of its files' places that differ from run to run. */
  aliases?: Aliases;
}

let newMemory = "";

const chatTurn: Scenario = {
  name: "a chat turn",
  seed(folder, fake) {
    fake.reply(
      "/chat/completions",
      toolCallReply("edit_file", { path: "nota.txt", old_text: "di prima", new_text: "di adesso" }, "c1"),
      toolCallReply("write_file", { path: "nuovo.txt", content: NEW_FILE }, "c3"),
      toolCallReply("remember", { text: MEMORY_TEXT, scope: "global" }, "c2"),
      textReply(["Fatto."]),
    );
    const at = Date.now() - 60_000;
    folder.place(`chats/${CHAT}.json`, {
      id: CHAT,
      title: TITLE,
      messages: [],
      createdAt: at,
      updatedAt: at,
      workspace: folder.work,
      approval: "auto",
    });
    folder.place("chats/index.json", [{ id: CHAT, title: TITLE, workspace: folder.work, updatedAt: at }]);
    folder.place("MEMORY.md", OLD_MEMORY);
    writeFileSync(join(folder.work, "nota.txt"), OLD_NOTE);
  },
  open: (gui) => openChatWith(gui, CHAT, TITLE),
  save: (gui, folder, pid) => sendTurn(gui, folder, pid),
  afterWhole(folder) {
    expect(turnEnded(folder)).toBe(true);
    expect(readFileSync(join(folder.work, "nota.txt"), "utf8")).toBe(NEW_NOTE);
    expect(readFileSync(join(folder.work, "nuovo.txt"), "utf8")).toBe(NEW_FILE);
    newMemory = readFileSync(join(folder.data, "MEMORY.md"), "utf8");
    expect(newMemory).toContain(MEMORY_TEXT);
    return [`/${CHAT}.json`, "/index.json", "/nota.txt", "/nuovo.txt", "/MEMORY.md"];
  },
  check(folder) {
    checkWhole(folder, newMemory);
    checkTurn(folder, newMemory);
  },
  afterStart: (folder, signal) => checkAfterStart(folder, signal),
};

const settings: Scenario = {
  name: "a settings switch",
  seed() {},
  async open(gui) {
    await gui.rail("Impostazioni");
    await gui.field("Suoni");
  },
  async save(gui, folder, pid) {
    await (await gui.field("Suoni")).click();
    const deadline = Date.now() + 15_000;
    while (alive(pid) && folder.read<{ sounds?: boolean }>("config.json")?.sounds !== false && Date.now() < deadline)
      await wait(100);
    if (!alive(pid)) return [];
    await wait(500);
    return shownErrors(gui);
  },
  afterWhole(folder) {
    expect(folder.read("config.json")).toMatchObject({ sounds: false });
    return ["/config.json"];
  },
  check(folder) {
    const text = readFileSync(join(folder.data, "config.json"), "utf8");
    const config = JSON.parse(text) as { sounds?: boolean; providers: unknown[] };
    expect(config.providers, "config.json lost its providers").toHaveLength(1);
    expect([undefined, false]).toContain(config.sounds);
  },
};

const FIRST_MESSAGE = "Il primo messaggio";

/** The chats stored now (index aside), each parsed; null for one caught between write and rename. */
const storedChats = (folder: TurnFolder) => chatFiles(folder).map((id) => folder.read<StoredChat>(`chats/${id}.json`));

/**
 * The first save of a new chat: the window opens on a chat not yet stored, the person sends,
 * the model answers. Both ways: a chat file on the disk holds the person's message, and once
 * the program is up again the index names exactly the chat files (the index is mended from
 * them, so a kill between the chat's file and the index loses no chat).
 */
const newChat: Scenario = {
  name: "the first save of a new chat",
  // Its id is new in every run.
  aliases: [
    [/^data\/chats\/(tails\/)?(?!index\.json$|chat-vecchia\.json$)[^/]+\.json$/, "data/chats/$1<new chat>.json"],
  ],
  seed(folder, fake) {
    fake.reply("/chat/completions", textReply(["Fatto."]));
    // An older chat, so that the new one's entry is added to an index that is there.
    const at = Date.now() - 60_000;
    folder.place("chats/chat-vecchia.json", {
      id: "chat-vecchia",
      title: "Vecchia",
      messages: [],
      createdAt: at,
      updatedAt: at,
    });
    folder.place("chats/index.json", [{ id: "chat-vecchia", title: "Vecchia", updatedAt: at }]);
  },
  async open(gui) {
    await gui.find("textarea.composer-field");
  },
  async save(gui, folder, pid) {
    await (await gui.find("textarea.composer-field")).sendKeys(FIRST_MESSAGE, Key.ENTER);
    const deadline = Date.now() + 30_000;
    const ended = () =>
      storedChats(folder).some((c) => c?.messages.at(-1)?.role === "assistant" && c.messages.at(-1)?.endedAt);
    while (alive(pid) && !ended() && Date.now() < deadline) await wait(100);
    if (!alive(pid)) return [];
    await wait(1500);
    return shownErrors(gui);
  },
  afterWhole(folder) {
    expect(storedChats(folder).flatMap((c) => c?.messages[0]?.content ?? [])).toEqual([FIRST_MESSAGE]);
    return ["/<new chat>.json", "/index.json"];
  },
  check(folder) {
    for (const chat of storedChats(folder)) {
      expect(chat, "a chat file is torn").not.toBeNull();
      if (chat!.id !== "chat-vecchia")
        expect(chat!.messages[0]).toMatchObject({ role: "user", content: FIRST_MESSAGE });
    }
  },
  async afterStart(folder, signal) {
    const gui = await open(folder.home, signal);
    try {
      await gui.find("textarea.composer-field");
      const deadline = Date.now() + 10_000;
      for (;;) {
        const index = (folder.read<{ id: string }[]>("chats/index.json") ?? []).map((s) => s.id).sort();
        if (JSON.stringify(index) === JSON.stringify(chatFiles(folder))) break;
        if (Date.now() > deadline) expect(index, "the index names exactly the chat files").toEqual(chatFiles(folder));
        await wait(100);
      }
    } finally {
      await shut(gui);
    }
  },
};

// Past one MiB, so that its bytes and its chunk file each cross the bridge in pieces.
const DOCUMENT = `# Guida\n\n${"Una riga della guida da cercare.\n".repeat(40_000)}`;

/** The knowledge base the window made, with its listing. */
function knowledgeBase(
  folder: TurnFolder,
): { dir: string; files: { id: string; name: string; size: number }[] } | null {
  const root = join(folder.data, "knowledge");
  const [id] = existsSync(root) ? readdirSync(root) : [];
  if (!id) return null;
  const base = folder.read<{ files: { id: string; name: string; size: number }[] }>(`knowledge/${id}/knowledge.json`);
  return { dir: `knowledge/${id}`, files: base?.files ?? [] };
}

const knowledge: Scenario = {
  name: "a knowledge document",
  seed() {},
  async open(gui, folder) {
    await gui.rail("Knowledge");
    await gui.click("Nuova knowledge");
    const deadline = Date.now() + 15_000;
    while (!knowledgeBase(folder) && Date.now() < deadline) await wait(100);
  },
  async save(gui, folder, pid) {
    await gui.pickFiles(".file-drop input[type=file]", [
      { name: "guida.md", type: "text/markdown", bytes: new TextEncoder().encode(DOCUMENT) },
    ]);
    const deadline = Date.now() + 20_000;
    while (alive(pid) && (knowledgeBase(folder)?.files.length ?? 0) === 0 && Date.now() < deadline) await wait(100);
    if (!alive(pid)) return [];
    await wait(500);
    return shownErrors(gui);
  },
  afterWhole(folder) {
    expect(knowledgeBase(folder)?.files.map((f) => f.name)).toEqual(["guida.md"]);
    return ["/knowledge.json", "/guida.md"];
  },
  check(folder) {
    // The base lists a document only when its bytes and its chunks are whole on the disk.
    const base = knowledgeBase(folder);
    expect(base, "the knowledge base is gone").not.toBeNull();
    for (const file of base!.files) {
      expect(readFileSync(join(folder.data, base!.dir, "files", file.name), "utf8")).toBe(DOCUMENT);
      const chunks = folder.read<{ chunks: unknown[] }>(`${base!.dir}/index/${file.id}.json`);
      expect(
        chunks,
        `the listed document ${file.id} cannot be searched: its chunk file is missing or torn`,
      ).not.toBeNull();
      expect(chunks!.chunks.length, `${file.id}.json has no chunks`).toBeGreaterThan(0);
    }
    const stored = join(folder.data, base!.dir, "files", "guida.md");
    if (existsSync(stored)) expect(readFileSync(stored, "utf8"), "guida.md is torn").toBe(DOCUMENT);
  },
};

const OLD_DOCUMENT = `# Guida\n\n${"Una riga della guida vecchia.\n".repeat(2_000)}`;

/**
 * A document added again under its name replaces the one the base lists. Both ways: the base
 * lists one document of that name, whose chunk file is whole and of the listed version, so a
 * question finds it, and whose bytes are the old or the new version, whole. The list and the
 * chunk file it names switch together; the bytes, one file for every version of the name, are
 * replaced whole beside them, so a cut between the two may leave the other version's bytes
 * (the program never reads them back).
 */
const knowledgeReplace: Scenario = {
  name: "replacing a knowledge document",
  seed() {},
  async open(gui, folder) {
    await knowledge.open(gui, folder);
    await gui.pickFiles(".file-drop input[type=file]", [
      { name: "guida.md", type: "text/markdown", bytes: new TextEncoder().encode(OLD_DOCUMENT) },
    ]);
    const deadline = Date.now() + 30_000;
    while ((knowledgeBase(folder)?.files.length ?? 0) === 0 && Date.now() < deadline) await wait(100);
    // The first document's stored forms (its terms after the index's idle wait) settle first.
    await wait(4000);
  },
  async save(gui, folder, pid) {
    const before = knowledgeBase(folder)?.files[0]?.id;
    await gui.pickFiles(".file-drop input[type=file]", [
      { name: "guida.md", type: "text/markdown", bytes: new TextEncoder().encode(DOCUMENT) },
    ]);
    const deadline = Date.now() + 30_000;
    const replaced = () => knowledgeBase(folder)?.files.some((f) => f.id !== before);
    while (alive(pid) && !replaced() && Date.now() < deadline) await wait(100);
    if (!alive(pid)) return [];
    await wait(500);
    return shownErrors(gui);
  },
  afterWhole(folder) {
    const base = knowledgeBase(folder);
    expect(base?.files.map((f) => f.name)).toEqual(["guida.md"]);
    expect(readFileSync(join(folder.data, base!.dir, "files", "guida.md"), "utf8")).toBe(DOCUMENT);
    return ["/knowledge.json", "/guida.md"];
  },
  check(folder) {
    const base = knowledgeBase(folder);
    expect(base, "the knowledge base is gone").not.toBeNull();
    expect(
      base!.files.map((f) => f.name),
      "the base lists the document once",
    ).toEqual(["guida.md"]);
    const file = base!.files[0];
    const bytes = readFileSync(join(folder.data, base!.dir, "files", file.name), "utf8");
    expect([OLD_DOCUMENT, DOCUMENT].includes(bytes), `guida.md is torn: ${bytes.length} bytes`).toBe(true);
    const chunks = folder.read<{ chunks: unknown[] }>(`${base!.dir}/index/${file.id}.json`);
    expect(
      chunks,
      `the listed document ${file.id} cannot be searched: its chunk file is missing or torn`,
    ).not.toBeNull();
    expect(chunks!.chunks.length, `the listed document ${file.id} has no chunks`).toBeGreaterThan(0);
    const sizes = [OLD_DOCUMENT, DOCUMENT].map((text) => Buffer.byteLength(text));
    expect(sizes, `the listed document ${file.id} is of neither version`).toContain(file.size);
    const version = file.size === sizes[1] ? "da cercare" : "vecchia";
    expect(JSON.stringify(chunks), "the listed chunks are of another version").toContain(version);
  },
};

const LONG_CHAT = "chat-lunga";
const SUMMARY = "Riassunto: la conversazione fin qui.";

/**
 * A turn that compacts the chat first: the person's message is stored before the summary's
 * request, the summary after it; both ways the stored chat is whole, holds the message
 * whenever it holds the summary or an answer, and a summary names a message the chat holds.
 */
const compaction: Scenario = {
  name: "a turn with automatic compaction",
  seed(folder, fake) {
    fake.reply("/chat/completions", textReply([SUMMARY]), textReply(["Fatto."]));
    const config = folder.read<Record<string, unknown>>("config.json") ?? {};
    folder.place("config.json", { ...config, contextWindow: 4_000 });
    const at = Date.now() - 60_000;
    const history = Array.from({ length: 40 }, (_, i) =>
      i % 2 === 0
        ? { id: `u${i}`, role: "user", content: `Domanda ${i}: ${"parole ".repeat(40)}`, createdAt: at + i }
        : {
            id: `a${i}`,
            role: "assistant",
            content: `Risposta ${i}: ${"parole ".repeat(40)}`,
            model: "fake-model",
            createdAt: at + i,
            endedAt: at + i,
          },
    );
    folder.place(`chats/${LONG_CHAT}.json`, {
      id: LONG_CHAT,
      title: "Lunga",
      messages: history,
      createdAt: at,
      updatedAt: at,
    });
    folder.place("chats/index.json", [{ id: LONG_CHAT, title: "Lunga", updatedAt: at }]);
  },
  async open(gui) {
    await openChatWith(gui, LONG_CHAT, "Lunga");
  },
  async save(gui, folder, pid) {
    await (await gui.find("textarea.composer-field")).sendKeys(MESSAGE, Key.ENTER);
    const deadline = Date.now() + 30_000;
    const ended = () => {
      const last = folder.read<StoredChat>(`chats/${LONG_CHAT}.json`)?.messages.at(-1);
      return last?.role === "assistant" && last.content === "Fatto." && last.endedAt !== undefined;
    };
    while (alive(pid) && !ended() && Date.now() < deadline) await wait(100);
    if (!alive(pid)) return [];
    await wait(1500);
    return shownErrors(gui);
  },
  afterWhole(folder) {
    const chat = folder.read<StoredChat & { summary?: { text: string } }>(`chats/${LONG_CHAT}.json`);
    expect(chat?.summary?.text).toBe(SUMMARY);
    return [`/${LONG_CHAT}.json`, "/index.json"];
  },
  check(folder) {
    const chat = folder.read<StoredChat & { summary?: { upToId: string } }>(`chats/${LONG_CHAT}.json`);
    expect(chat, "the chat file is gone or torn").not.toBeNull();
    const mine = chat!.messages.slice(40);
    if (mine.length > 0 || chat!.summary) expect(mine[0]).toMatchObject({ role: "user", content: MESSAGE });
    if (chat!.summary)
      expect(
        chat!.messages.some((m) => (m as { id?: string }).id === chat!.summary!.upToId),
        "the summary names a message the chat does not hold",
      ).toBe(true);
  },
};

const TEAM = "chat-squadra";
const PLAN = {
  parallel: false,
  tasks: [{ title: "Prima parte", instructions: "Scrivi parti/a.txt", area: ["parti"] }],
};

/**
 * A multi-agent plan the coordinator proposes at once (well within the first save's wait),
 * left waiting for «Accetta». The plan is on the disk while it waits, and whatever of the
 * turn is on the disk comes with the person's message.
 */
const quickPlan: Scenario = {
  name: "a multi-agent plan waiting for «Accetta»",
  seed(folder, fake) {
    fake.reply("/chat/completions", textReply([`Ecco il piano:\n\`\`\`json\n${JSON.stringify(PLAN)}\n\`\`\``]));
    const at = Date.now() - 60_000;
    folder.place(`chats/${TEAM}.json`, {
      id: TEAM,
      title: "Squadra",
      messages: [],
      createdAt: at,
      updatedAt: at,
      workspace: folder.work,
      approval: "auto",
      multi: true,
    });
    folder.place("chats/index.json", [{ id: TEAM, title: "Squadra", workspace: folder.work, updatedAt: at }]);
  },
  async open(gui) {
    await openChatWith(gui, TEAM, "Squadra");
  },
  async save(gui, _folder, pid) {
    await (await gui.find("textarea.composer-field")).sendKeys("Scrivi le parti", Key.ENTER);
    const deadline = Date.now() + 30_000;
    const shown = () =>
      gui.run<boolean>(`return !!document.querySelector(".multi-card .multi-actions");`).catch(() => false);
    while (alive(pid) && !(await shown()) && Date.now() < deadline) await wait(100);
    if (!alive(pid)) return [];
    // The plan waits; what is on the disk by now is what a crash would leave.
    await wait(1500);
    return shownErrors(gui);
  },
  afterWhole(folder) {
    const chat = folder.read<{ messages: { multi?: unknown }[] }>(`chats/${TEAM}.json`);
    expect(
      chat?.messages.some((m) => m.multi !== undefined),
      "the plan waiting for «Accetta» is not on the disk",
    ).toBe(true);
    return [`/${TEAM}.json`];
  },
  check(folder) {
    const chat = folder.read<StoredChat>(`chats/${TEAM}.json`);
    expect(chat, "the chat file is gone or torn").not.toBeNull();
    if (chat!.messages.length > 0)
      expect(chat!.messages[0]).toMatchObject({ role: "user", content: "Scrivi le parti" });
  },
};

const homes: TurnFolder[] = [];
const fakes: FakeOpenAI[] = [];
let harness: KillPoints;

async function round(scenario: Scenario, signal: AbortSignal): Promise<{ folder: TurnFolder; gui: GuiSession }> {
  const fake = await startFakeOpenAI();
  fake.models = [{ id: "fake-model", object: "model" }];
  fakes.push(fake);
  const folder = turnFolder("page-crash", fake);
  homes.push(folder);
  scenario.seed(folder, fake);
  const gui = await open(folder.home, signal);
  try {
    await scenario.open(gui, folder);
  } catch (err) {
    await shut(gui);
    throw err;
  }
  return { folder, gui };
}

const watched = (folder: TurnFolder) => ({ data: folder.data, work: folder.work });

/** The names that stand for a scenario's ids of its run: the data folder's, then its own. */
const aliasesOf = (scenario: Scenario): Aliases => [...DATA_ALIASES, ...(scenario.aliases ?? [])];

/** Rounds tried for one point before the save counts as not reaching it this time. */
const ATTEMPTS = 3;

/**
 * One round broken at `point`, on a fresh home; a round whose save did not reach the point
 * (it took another way this time) breaks nothing and is run again, at most ATTEMPTS times.
 * Gives the round's home, what the page showed, and whether it landed.
 */
async function breakRound(
  scenario: Scenario,
  plan: NewFilePlan,
  point: KillPoint,
  effect: Effect,
): Promise<{ folder: TurnFolder; shown: string[]; landed: boolean }> {
  for (let attempt = 1; ; attempt++) {
    const label = `${scenario.name}: ${effect} at ${pointName(point)} (round ${attempt})`;
    const { folder, shown, landed } = await withinRound(label, async (signal) => {
      const { folder, gui } = await round(scenario, signal);
      try {
        const pid = gui.pid();
        const r = await harness.breakAt(
          watched(folder),
          plan,
          pointName(point),
          effect,
          () => Promise.race([scenario.save(gui, folder, pid), gone(pid).then(() => [] as string[])]),
          aliasesOf(scenario),
        );
        if (effect === "kill" && r.hit) await gone(pid);
        return { folder, shown: r.outcome.ok ? r.outcome.value : [], landed: r.hit !== null };
      } finally {
        await shut(gui);
      }
    });
    console.log(`${label}: ${landed ? "hit" : "not reached"}`);
    if (landed || attempt === ATTEMPTS) return { folder, shown, landed };
  }
}

/**
 * Breaks points in the seed's order until `count` rounds landed, and checks each round after a
 * new start; a failure names the command that repeats it.
 */
async function breakSample(
  file: string,
  scenario: Scenario,
  group: string,
  test: string,
  listing: { points: KillPoint[]; plan: NewFilePlan },
  effect: Effect,
  count: number,
  check: (folder: TurnFolder, shown: string[], signal: AbortSignal) => Promise<void>,
): Promise<void> {
  expect(listing.points.length).toBeGreaterThan(0);
  const seed = sampleSeed(`${scenario.name} ${effect}`);
  let hits = 0;
  for (const point of pointsToTry(listing.points, seed)) {
    if (hits === count) break;
    const { folder, shown, landed } = await breakRound(scenario, listing.plan, point, effect);
    if (!landed) continue;
    hits++;
    try {
      await withinRound(`${scenario.name}: the start after ${effect} at ${pointName(point)}`, (signal) =>
        check(folder, shown, signal),
      );
    } catch (err) {
      throw new Error(
        `${effect} at ${pointName(point)} (${point.line}): ${String(err)}\nrepeat: ${repeatCommand(file, group, LISTING, test, seed, point)}`,
        { cause: err },
      );
    }
  }
  expect(
    hits,
    `no point of the save was reached\nrepeat: ${repeatCommand(file, group, LISTING, test, seed)}`,
  ).toBeGreaterThan(0);
}

const SCENARIOS = { chatTurn, newChat, compaction, quickPlan, settings, knowledge, knowledgeReplace };

/**
 * Registers the crash tests of the scenarios `names` in the test file `file` (named so, a
 * failure's repeat command runs that file). Files of their own let them run side by side.
 */
export function describeSaveCrashes(file: string, names: readonly (keyof typeof SCENARIOS)[]): void {
  // A failed test's windows are ended at once, whatever it was waiting for.
  afterEach(() => {
    for (const gui of [...live]) endSession(gui);
  });

  afterAll(async () => {
    await harness?.close();
    for (const gui of [...live]) endSession(gui);
    for (const fake of fakes) await fake.close();
    for (const folder of homes) folder.remove();
  });

  beforeAll(async () => {
    harness = await startKillPoints();
  });

  for (const name of names) {
    const scenario = SCENARIOS[name];
    describe(scenario.name, () => {
      let listing: { points: KillPoint[]; plan: NewFilePlan } = { points: [], plan: {} };

      it(
        LISTING,
        async () => {
          const listed = await withinRound(`${scenario.name}: the listing`, async (signal) => {
            const { folder, gui } = await round(scenario, signal);
            try {
              const pid = gui.pid();
              const whole = await harness.list(watched(folder), () => scenario.save(gui, folder, pid), {
                aliases: aliasesOf(scenario),
              });
              expect(whole.outcome).toMatchObject({ ok: true, value: [] });
              return { folder, whole };
            } finally {
              await shut(gui);
            }
          });
          listing = listed.whole;
          console.log(`${scenario.name}: ${listing.points.length} points: ${listing.points.map(pointName).join(", ")}`);
          expect(unrepeatable(listing.points.map(pointName)), "points named by an id of this run alone").toEqual([]);
          for (const name of scenario.afterWhole(listed.folder))
            expect(
              listing.points.some((p) => p.role.endsWith(name)),
              `no point touches ${name}: ${listing.points.map(pointName).join(", ")}`,
            ).toBe(true);
        },
        ROUND_MS + 30_000,
      );

      const killTest = "a kill at any of them leaves every file whole and nothing lost after a new start";
      it(
        killTest,
        async () => {
          await breakSample(
            file,
            scenario,
            scenario.name,
            killTest,
            listing,
            "kill",
            KILLS,
            async (folder, _shown, signal) => {
              scenario.check(folder);
              await scenario.afterStart?.(folder, signal);
            },
          );
        },
        600_000,
      );

      it.each<Effect>(["ENOSPC", "EIO"])(
        "a call failing with %s at any of them is told truly and loses nothing",
        async (effect) => {
          const test = `a call failing with ${effect} at any of them is told truly and loses nothing`;
          await breakSample(
            file,
            scenario,
            scenario.name,
            test,
            listing,
            effect,
            FAULTS,
            async (folder, shown, signal) => {
              for (const text of shown) expect(text).not.toMatch(/%2F/i);
              scenario.check(folder);
              await scenario.afterStart?.(folder, signal);
            },
          );
        },
        600_000,
      );
    });
  }
}
