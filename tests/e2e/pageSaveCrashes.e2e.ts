// The page's saves of a chat turn, broken at every write, rename and flush of the real
// program: the person sends a message in a chat with a work folder, the model edits a file
// (`edit_file`), remembers something (MEMORY.md) and answers; the turn stores the chat and the
// chat index as it goes. One traced turn lists the points; then, for a sample of them (seed
// printed), the program is killed there and started again, or the call fails there with
// ENOSPC or EIO while the turn goes on. Afterwards every file is old or new (never torn or
// empty), the index and the chat files agree once the program is up, the person's message is
// stored whenever anything of the turn is, every recorded change is on the disk (so its undo
// is right), and a failure is told with the path as the person knows it.
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { Key } from "selenium-webdriver";
import { afterAll, describe, expect, it } from "vitest";
import { startFakeOpenAI, textReply, type FakeOpenAI } from "../fake-openai";
import { toolCallReply, turnFolder, type TurnFolder } from "../support/chatTurn";
import {
  injectedCall,
  killPoints,
  samplePoints,
  sampleSeed,
  traced,
  WRITE_RENAME_FLUSH,
  type Effect,
  type KillPoint,
} from "../support/killPoints";
import { startGui, type GuiSession } from "../webkit/support/session";

const KILLS = Number(process.env.KILL_POINTS_SAMPLE ?? 4);
const FAULTS = 2; // of each kind

const CHAT = "chat-nota";
const TITLE = "Nota";
const MESSAGE = "Aggiorna la nota";
const OLD_NOTE = `la nota di prima\n${"una riga della nota\n".repeat(40)}`;
const NEW_NOTE = OLD_NOTE.replace("di prima", "di adesso");
const OLD_MEMORY = "- Un ricordo di prima\n";
const MEMORY_TEXT = "La nota è stata aggiornata";

interface StoredChat {
  id: string;
  messages: { role: string; content: string; endedAt?: number }[];
  changes?: { path: string; before: string | null; after: string }[];
}

/** A fresh home with the chat, its work folder and the memory, answered by a fresh fake provider. */
async function prepare(): Promise<{ folder: TurnFolder; fake: FakeOpenAI }> {
  const fake = await startFakeOpenAI();
  fake.models = [{ id: "fake-model", object: "model" }];
  fake.reply(
    "/chat/completions",
    toolCallReply("edit_file", { path: "nota.txt", old_text: "di prima", new_text: "di adesso" }, "c1"),
    toolCallReply("remember", { text: MEMORY_TEXT, scope: "global" }, "c2"),
    textReply(["Fatto."]),
  );
  const folder = turnFolder("page-crash", fake);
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
  return { folder, fake };
}

/** Opens the chat from the list and waits for its composer. */
async function openChat(gui: GuiSession): Promise<void> {
  const shown = `return [...document.querySelectorAll(".chat-title-text, .chat-title-button")].some(
    (e) => e.textContent.trim() === ${JSON.stringify(TITLE)});`;
  for (let attempt = 1; ; attempt++) {
    await (await gui.find(`[data-chat="${CHAT}"]`)).click();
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

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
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
  return gui
    .run<string[]>(`return [...document.querySelectorAll(".toast, .error-banner, .banner")].map((e) => e.textContent);`)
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
  for (const change of chat!.changes ?? []) {
    expect(change).toMatchObject({ path: "nota.txt", before: OLD_NOTE, after: NEW_NOTE });
    expect(note).toBe(NEW_NOTE);
  }
  expect([OLD_MEMORY, newMemory]).toContain(memory);
}

/** Started again: once the list shows the chat, the index names exactly the chat files. */
async function checkAfterStart(folder: TurnFolder): Promise<void> {
  const gui = await startGui({ home: folder.home });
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
      await openChat(gui);
      await gui.find(".turn-cut");
    }
  } finally {
    await gui.close();
  }
}

let points: KillPoint[] = [];
let newMemory = "";
const homes: TurnFolder[] = [];
const fakes: FakeOpenAI[] = [];

async function round(): Promise<{ folder: TurnFolder; gui: GuiSession }> {
  const { folder, fake } = await prepare();
  homes.push(folder);
  fakes.push(fake);
  const gui = await startGui({ home: folder.home });
  await openChat(gui);
  return { folder, gui };
}

const watched = (folder: TurnFolder) => [folder.data, folder.work];

/** Rounds tried for one point before it counts as missed. */
const ATTEMPTS = 3;

/**
 * One round broken at `point`. Which of the program's worker threads makes a call can differ
 * from the listing's run, and strace numbers calls per thread: a round whose injection landed
 * on none of the save's calls (a wake-up's write, or nothing) is run again on a fresh home, at
 * most ATTEMPTS times. Gives the round's home, what the page showed, and whether it landed.
 */
async function breakRound(
  point: KillPoint,
  effect: Effect,
): Promise<{ folder: TurnFolder; shown: string[]; landed: boolean }> {
  for (let attempt = 1; ; attempt++) {
    const { folder, gui } = await round();
    const pid = gui.pid();
    let shown: string[] = [];
    let hit: string | null = null;
    let log: string;
    try {
      const r = await traced(
        pid,
        WRITE_RENAME_FLUSH,
        () => Promise.race([sendTurn(gui, folder, pid), gone(pid).then(() => [] as string[])]),
        { point, effect },
      );
      if (effect === "kill") await gone(pid);
      if (r.outcome.ok) shown = r.outcome.value;
      hit = injectedCall(r.log);
      log = r.log;
    } finally {
      await gui.close();
    }
    const landed = hit !== null && killPoints(log, watched(folder)).some((p) => p.line === hit);
    console.log(`${effect} at ${point.syscall}#${point.ordinal} (round ${attempt}): hit ${hit ?? "nothing"}`);
    if (landed || attempt === ATTEMPTS) return { folder, shown, landed };
  }
}

afterAll(async () => {
  for (const fake of fakes) await fake.close();
  for (const folder of homes) folder.remove();
});

describe("a chat turn's saves", () => {
  it("are found: the chat file, the index, the edited file and the memory", async () => {
    const { folder, gui } = await round();
    try {
      const pid = gui.pid();
      const traceRound = await traced(pid, WRITE_RENAME_FLUSH, () => sendTurn(gui, folder, pid));
      expect(traceRound.outcome).toMatchObject({ ok: true, value: [] });
      expect(turnEnded(folder)).toBe(true);
      points = killPoints(traceRound.log, watched(folder));
      const touched = (part: string) => points.some((p) => p.line.includes(part));
      expect(readFileSync(join(folder.work, "nota.txt"), "utf8")).toBe(NEW_NOTE);
      expect(touched(`"${CHAT}.json"`) && touched('"index.json"')).toBe(true);
      expect(touched("lavoro") && touched("MEMORY.md")).toBe(true);
      newMemory = readFileSync(join(folder.data, "MEMORY.md"), "utf8");
      expect(newMemory).toContain(MEMORY_TEXT);
      expect(readFileSync(join(folder.work, "nota.txt"), "utf8")).toBe(NEW_NOTE);
    } finally {
      await gui.close();
    }
  }, 120_000);

  it("a kill at any of them leaves every file whole, the message stored and the index right", async () => {
    expect(points.length).toBeGreaterThan(0);
    const sample = samplePoints(points, KILLS, sampleSeed("chat turn kills"));
    let hits = 0;
    for (const point of sample) {
      const { folder, landed } = await breakRound(point, "kill");
      if (landed) hits++;
      checkWhole(folder, newMemory);
      checkTurn(folder, newMemory);
      await checkAfterStart(folder);
    }
    expect(hits).toBeGreaterThan(0);
  }, 600_000);

  it.each<Effect>(["ENOSPC", "EIO"])(
    "a call failing with %s at any of them is told truly and loses nothing",
    async (effect) => {
      expect(points.length).toBeGreaterThan(0);
      const sample = samplePoints(points, FAULTS, sampleSeed(`chat turn ${effect}`));
      let hits = 0;
      for (const point of sample) {
        const { folder, shown, landed } = await breakRound(point, effect);
        if (landed) hits++;
        for (const text of shown) expect(text).not.toMatch(/%2F/i);
        checkWhole(folder, newMemory);
        checkTurn(folder, newMemory);
        await checkAfterStart(folder);
      }
      expect(hits).toBeGreaterThan(0);
    },
    300_000,
  );
});
