// Two measures in the real program (pelmora-gui under Xvfb, driven over WebDriver, a local fake
// provider that answers at once), each beside its reference in the same run:
// 1. the first question to a knowledge base of 12,000 chunks, from Enter until the answer shows,
//    beside the first question of a chat without knowledge (target: at most 1.5 times);
// 2. the page's longest task while a 0.5 MB DOCX that unpacks to 512 MiB is refused on the
//    knowledge page (target: under 100 ms), beside the idle page's, both measured as the WebKit
//    tests measure them (tests/webkit/support/pageTasks.ts: less the wait for a processor).
// 3. the page's longest task while a chat of 10,000 messages opens (its last messages first, then
//    the whole record swapped in), and while a chat whose answer is 1.6 million characters of
//    Markdown opens (lexed in a worker, then parsed and sanitised on the page), each beside the
//    idle page's, a plain chat opened first so the renderer's code is in (target: under 100 ms).
// 4. the page's longest task while a text document of 12, 18 or 24 MB is added to a knowledge
//    base (the first stored, the others refused as too large to search), and while the memory
//    page of 5,000 items opens and five keys are typed in its add field, each beside the idle
//    page's (target: under 100 ms);
// 5. the first question to the same base without stored terms (an older base, or terms lost),
//    beside the first question of a chat without knowledge (target: at most 2 times), and the
//    page's longest task from the chat showing until the answer (target: under 100 ms).
// Run by bench/page-long-tasks.sh; PARTS picks the measures (knowledge,noterms,bomb,open,
// documents,memory; all when unset); RUNS changes the number of fresh programs per measure, PAUSE_MS
// the time between the chat showing and the question (the chat's base is read meanwhile). The base
// has its documents' search terms and text pieces stored, as the program keeps a base once it has
// opened it; with TERMS=none it has only the chunk files (a base from an older version, opened the
// first time).
import { mkdirSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startFakeOpenAI, textReply } from "../tests/fake-openai";
import { docxBomb, knowledgeBaseFiles } from "../tests/support/documents";
import { stampIdentities, withStoredTerms } from "../tests/support/storedTerms";
import { watchPageTasks } from "../tests/webkit/support/pageTasks";
import { startGui, type GuiSession } from "../tests/webkit/support/session";
import { chatRecord, userMessage, answer as answerMessage } from "../tests/support/pageProbe";
import { fileIdentity } from "../tests/support/fileIdentity";
import { TAIL_FROM_BYTES, tailBytes, tailPath } from "../web/storage/chatTail";
import type { ChatRecord } from "../web/storage/records";
import { machineLoad, median, realisticChat } from "./support";
import { chatJsonText } from "../web/storage/chatsText";

const RUNS = Number(process.env.RUNS ?? 3);
/** How long after the chat shows the question is sent (a person typing it takes a few seconds). */
const PAUSE_MS = Number(process.env.PAUSE_MS ?? 500);
const CHUNKS = 12_000;
let STORED_TERMS = process.env.TERMS !== "none";
const PARTS = new Set((process.env.PARTS ?? "knowledge,noterms,bomb,open,documents,memory").split(","));

const SEND = `
  const field = document.querySelector("textarea.composer-field");
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set;
  field.focus();
  setter.call(field, "Quando scade il pagamento della fattura del fornitore?");
  field.dispatchEvent(new InputEvent("input", { bubbles: true }));
  await new Promise((r) => requestAnimationFrame(() => r()));
  const started = performance.now();
  field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  for (;;) {
    const answer = [...document.querySelectorAll(".message.assistant")].some((m) => m.textContent.includes("Ecco."));
    if (answer) return performance.now() - started;
    await new Promise((r) => setTimeout(r, 2));
  }`;

function knowledge(): Record<string, unknown> {
  const files = knowledgeBaseFiles("kb", CHUNKS);
  return STORED_TERMS ? withStoredTerms(files) : files;
}

/** The first question's time from Enter to the answer, and the page's longest task from the chat showing until then. */
async function firstQuestion(withKnowledge: boolean): Promise<{ ms: number; longest: Longest }> {
  const fake = await startFakeOpenAI();
  fake.models = [{ id: "fake-model", object: "model" }];
  fake.reply("/chat/completions", textReply(["Ecco."]));
  const now = 1_800_000_000_000;
  const chat = { id: "k", title: "Domande", createdAt: now, updatedAt: now, messages: [] as unknown[] };
  const files: Record<string, unknown> = {
    "config.json": {
      providers: [{ id: "fake", name: "Finto", baseUrl: fake.baseUrl, apiKey: "" }],
      defaultModel: "fake::fake-model",
      mcpServers: {},
    },
    "chats/k.json": withKnowledge ? { ...chat, knowledgeId: "kb" } : chat,
    "chats/index.json": [{ id: "k", title: "Domande", updatedAt: now }],
    ...(withKnowledge ? knowledge() : {}),
  };
  let gui: GuiSession | undefined;
  try {
    gui = await startGui({ files });
    if (withKnowledge && STORED_TERMS) stampIdentities(gui.data);
    await (await gui.find(".chat-row[data-chat=k]")).click();
    await gui.find("textarea.composer-field");
    const watch = await watchPageTasks(gui);
    await new Promise((r) => setTimeout(r, PAUSE_MS));
    const ms = await gui.run<number>(`return (async () => {${SEND}})();`);
    return { ms, longest: (await watch.stop()).longest };
  } finally {
    await gui?.close();
    await fake.close();
  }
}

/** The page's longest task (support/pageTasks.ts: less the wait for a processor) and its clock time. */
interface Longest {
  own: number;
  wall: number;
}

async function bombRefusal(bomb: Uint8Array): Promise<{ longest: Longest; idle: Longest }> {
  const gui = await startGui();
  try {
    await gui.rail("Knowledge");
    await gui.click("Nuova knowledge");
    await gui.run(
      `window.__staged = [new File([Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0))], "bomba.docx")];`,
      Buffer.from(bomb).toString("base64"),
    );
    let watch = await watchPageTasks(gui);
    await new Promise((r) => setTimeout(r, 1500));
    const idle = (await watch.stop()).longest;
    watch = await watchPageTasks(gui);
    await gui.run(
      `const transfer = new DataTransfer();
       for (const file of window.__staged) transfer.items.add(file);
       const input = document.querySelector(".file-drop input[type=file]");
       input.files = transfer.files;
       input.dispatchEvent(new Event("change", { bubbles: true }));`,
    );
    await gui.find(".form-pane .error");
    return { longest: (await watch.stop()).longest, idle };
  } finally {
    await gui.close();
  }
}

/** An answer of 1.6 million characters: each kind of Markdown once, then one paragraph of words. */
function longAnswer(): string {
  return [
    "# Resoconto",
    "```python\ndef doppio(x):\n    return x * 2\n```",
    "Area $\\pi r^2$ e \\( a+b \\), [sito](https://example.test/a).",
    "$$\nE=mc^2\n$$",
    "| a | b |\n|---|---|\n| **1** | `2` |",
    "parola ".repeat(230_000),
    "Fine del resoconto",
  ].join("\n\n");
}

/**
 * The page's longest task while the chat "lunga" opens, after "w" (two messages) was opened. A
 * long chat has the tail the program keeps beside it, so its last messages show first.
 */
async function openLongest(lunga: ChatRecord, shown: string): Promise<{ longest: Longest; idle: Longest }> {
  const w = chatRecord("w", "Prove", [userMessage("u1", "Ciao"), answerMessage("a1", "Ciao!")], 1_800_000_000_000);
  const gui = await startGui({
    files: {
      "chats/lunga.json": chatJsonText(lunga),
      "chats/w.json": w,
      "chats/index.json": [
        { id: "lunga", title: "Lunga", updatedAt: 1_800_000_000_001 },
        { id: "w", title: "Prove", updatedAt: 1_800_000_000_000 },
      ],
    },
  });
  try {
    const file = statSync(join(gui.data, "chats/lunga.json"), { bigint: true });
    const tail = file.size >= TAIL_FROM_BYTES ? tailBytes(lunga, fileIdentity(file)) : undefined;
    if (tail) {
      mkdirSync(join(gui.data, "chats/tails"), { recursive: true });
      writeFileSync(join(gui.data, tailPath("lunga")), tail);
    }
    await (await gui.find(".chat-row[data-chat=w]")).click();
    await gui.find(".message.assistant", "Ciao!");
    await new Promise((r) => setTimeout(r, 1000));
    let watch = await watchPageTasks(gui);
    await new Promise((r) => setTimeout(r, 1500));
    const idle = (await watch.stop()).longest;
    watch = await watchPageTasks(gui);
    await (await gui.find(".chat-row[data-chat=lunga]")).click();
    await gui.waitUntil(shown, 60_000);
    // The whole record (or the rest of the drawing) follows what shows first.
    await new Promise((r) => setTimeout(r, 3000));
    return { longest: (await watch.stop()).longest, idle };
  } finally {
    await gui.close();
  }
}

async function opening(): Promise<void> {
  const chats = {
    "10,000 messages (as a long work leaves it)": {
      record: realisticChat("lunga", 10_000),
      shown: `return !!document.querySelector('.message-row[data-index="9999"] .message');`,
    },
    "an answer of 1.6 M characters": {
      record: chatRecord(
        "lunga",
        "Lunga",
        [userMessage("u1", "Resoconto"), answerMessage("a1", longAnswer())],
        1_800_000_000_001,
      ),
      shown: `const box = [...document.querySelectorAll(".message.assistant .markdown")].at(-1);
        return !!box && !box.querySelector(".markdown-pending") && box.textContent.includes("Fine del resoconto");`,
    },
  };
  for (const [what, chat] of Object.entries(chats)) {
    const runs: { longest: Longest; idle: Longest }[] = [];
    for (let run = 0; run < RUNS; run++) runs.push(await openLongest(chat.record, chat.shown));
    const list = (pick: (r: { longest: Longest; idle: Longest }) => number) =>
      runs.map((r) => pick(r).toFixed(0)).join(", ");
    const own = median(runs.map((r) => r.longest.own));
    console.log(`opening a chat of ${what}, ${RUNS} fresh programs (median); ${machineLoad()}`);
    console.log(
      `  idle page, longest task:       ${median(runs.map((r) => r.idle.own)).toFixed(0)} ms  [${list((r) => r.idle.own)}] (on the clock: ${list((r) => r.idle.wall)})`,
    );
    console.log(
      `  opening, longest page task:    ${own.toFixed(0)} ms  [${list((r) => r.longest.own)}] (on the clock: ${list((r) => r.longest.wall)})`,
    );
    console.log(`  target < 100 ms: ${own < 100 ? "ok" : "OVER"}`);
  }
}

async function main(): Promise<void> {
  if (PARTS.has("knowledge")) await knowledgeQuestion(1.5);
  if (PARTS.has("noterms") && STORED_TERMS) {
    STORED_TERMS = false;
    await knowledgeQuestion(2);
    STORED_TERMS = true;
  }
  if (PARTS.has("bomb")) await bombRefusals();
  if (PARTS.has("open")) await opening();
  if (PARTS.has("documents")) await documents();
  if (PARTS.has("memory")) await memoryPage();
}

/** Prints the median of the runs' longest tasks beside the idle page's, against the 100 ms target. */
function report(what: string, runs: { longest: Longest; idle: Longest }[]): void {
  const list = (pick: (r: { longest: Longest; idle: Longest }) => number) =>
    runs.map((r) => pick(r).toFixed(0)).join(", ");
  const own = median(runs.map((r) => r.longest.own));
  console.log(`${what}, ${runs.length} fresh programs (median)`);
  console.log(
    `  idle page, longest task:       ${median(runs.map((r) => r.idle.own)).toFixed(0)} ms  [${list((r) => r.idle.own)}] (on the clock: ${list((r) => r.idle.wall)})`,
  );
  console.log(
    `  longest page task:             ${own.toFixed(0)} ms  [${list((r) => r.longest.own)}] (on the clock: ${list((r) => r.longest.wall)})`,
  );
  console.log(`  target < 100 ms: ${own < 100 ? "ok" : "OVER"}`);
}

/** The idle page's longest task over 1.5 s, then the longest while `work` runs. */
async function idleThen(gui: GuiSession, work: () => Promise<void>): Promise<{ longest: Longest; idle: Longest }> {
  await new Promise((r) => setTimeout(r, 1000));
  let watch = await watchPageTasks(gui);
  await new Promise((r) => setTimeout(r, 1500));
  const idle = (await watch.stop()).longest;
  watch = await watchPageTasks(gui);
  await work();
  return { longest: (await watch.stop()).longest, idle };
}

/** A text document of `megabytes` million bytes added to a new base (made in the page, as the WebKit test does). */
async function documentAdded(megabytes: number): Promise<{ longest: Longest; idle: Longest }> {
  const gui = await startGui();
  try {
    await gui.rail("Knowledge");
    await gui.click("Nuova knowledge");
    await gui.run(
      `const lines = [];
       for (let i = 0; i < 1e6 / 48; i++) lines.push("Riga " + String(i).padStart(7, "0") + ": voce del registro merci al porto.\\n");
       const block = lines.join("");
       window.__staged = [new File([...Array(arguments[0]).fill(block), "Fine."], "registro.txt", { type: "text/plain" })];`,
      megabytes,
    );
    return await idleThen(gui, async () => {
      await gui.run(
        `const transfer = new DataTransfer();
         transfer.items.add(window.__staged[0]);
         const input = document.querySelector(".file-drop input[type=file]");
         input.files = transfer.files;
         input.dispatchEvent(new Event("change", { bubbles: true }));`,
      );
      await gui.waitUntil(
        `return !!document.querySelector(".form-pane .error") || [...document.querySelectorAll(".form-pane .row-name")].some((r) => r.textContent === "registro.txt");`,
        120_000,
      );
      // The index reads the new document after it is listed.
      await new Promise((r) => setTimeout(r, 3000));
    });
  } finally {
    await gui.close();
  }
}

async function documents(): Promise<void> {
  for (const megabytes of [12, 18, 24]) {
    const runs: { longest: Longest; idle: Longest }[] = [];
    for (let run = 0; run < RUNS; run++) runs.push(await documentAdded(megabytes));
    report(`a text document of ${megabytes} MB added to a knowledge base`, runs);
  }
}

/** The memory page of 5,000 items opened, then five keys typed in its add field. */
async function memoryOpened(): Promise<{
  opened: { longest: Longest; idle: Longest };
  typed: { longest: Longest; idle: Longest };
}> {
  const items = Array.from({ length: 5_000 }, (_, i) => `- ricordo numero ${i + 1} con qualche parola in più\n`);
  const gui = await startGui({ files: { "MEMORY.md": `# Memoria di Pelmora\n\n${items.join("")}` } });
  try {
    const opened = await idleThen(gui, async () => {
      await gui.rail("Memoria");
      await gui.find(".memory-item");
      await new Promise((r) => setTimeout(r, 1000));
    });
    await gui.run(`document.querySelector(".memory-add input").scrollIntoView();`);
    const field = await gui.find(".memory-add input");
    await field.click();
    const typed = await idleThen(gui, async () => {
      for (const key of "ricordo") await field.sendKeys(key);
      await new Promise((r) => setTimeout(r, 500));
    });
    return { opened, typed };
  } finally {
    await gui.close();
  }
}

async function memoryPage(): Promise<void> {
  const runs: Awaited<ReturnType<typeof memoryOpened>>[] = [];
  for (let run = 0; run < RUNS; run++) runs.push(await memoryOpened());
  report(
    "the memory page of 5,000 items opened",
    runs.map((r) => r.opened),
  );
  report(
    "seven keys typed in its add field",
    runs.map((r) => r.typed),
  );
}

async function knowledgeQuestion(target: number): Promise<void> {
  const plain: number[] = [];
  const knowledge: number[] = [];
  const longest: Longest[] = [];
  const plainLongest: Longest[] = [];
  for (let run = 0; run < RUNS; run++) {
    const chat = await firstQuestion(false);
    plain.push(chat.ms);
    plainLongest.push(chat.longest);
    const asked = await firstQuestion(true);
    knowledge.push(asked.ms);
    longest.push(asked.longest);
  }
  const ratio = median(knowledge) / median(plain);
  console.log(`first question, sent ${PAUSE_MS} ms after the chat shows, ${RUNS} fresh programs each (median)`);
  console.log(
    `  chat without knowledge:        ${median(plain).toFixed(0)} ms  [${plain.map((v) => v.toFixed(0)).join(", ")}]`,
  );
  console.log(
    `  knowledge of ${CHUNKS} chunks${STORED_TERMS ? ", terms stored" : ", no terms yet"}: ${median(knowledge).toFixed(0)} ms  [${knowledge.map((v) => v.toFixed(0)).join(", ")}]`,
  );
  console.log(`  ratio: ${ratio.toFixed(2)}x (target <= ${target}x) ${ratio <= target ? "ok" : "OVER"}`);
  const tasks = (list: Longest[]) =>
    `[${list.map((l) => l.own.toFixed(0)).join(", ")}] (on the clock: ${list.map((l) => l.wall.toFixed(0)).join(", ")})`;
  console.log(
    `  without knowledge, longest page task: ${median(plainLongest.map((l) => l.own)).toFixed(0)} ms  ${tasks(plainLongest)}`,
  );
  const own = median(longest.map((l) => l.own));
  console.log(
    `  with knowledge, longest page task: ${own.toFixed(0)} ms  ${tasks(longest)} ${own < 100 ? "ok" : "OVER"}`,
  );
}

async function bombRefusals(): Promise<void> {
  const bomb = docxBomb(512 << 20);
  const refusals: { longest: Longest; idle: Longest }[] = [];
  for (let run = 0; run < RUNS; run++) refusals.push(await bombRefusal(bomb));
  const own = median(refusals.map((r) => r.longest.own));
  const list = (pick: (r: { longest: Longest; idle: Longest }) => number) =>
    refusals.map((r) => pick(r).toFixed(0)).join(", ");
  console.log(
    `DOCX bomb of ${(bomb.length / 1e6).toFixed(2)} MB (512 MiB unpacked) refused, ${RUNS} fresh programs (median)`,
  );
  console.log(
    `  idle page, longest task:       ${median(refusals.map((r) => r.idle.own)).toFixed(0)} ms  [${list((r) => r.idle.own)}] (on the clock: ${list((r) => r.idle.wall)})`,
  );
  console.log(
    `  refusal, longest page task:    ${own.toFixed(0)} ms  [${list((r) => r.longest.own)}] (on the clock: ${list((r) => r.longest.wall)})`,
  );
  console.log(`  target < 100 ms: ${own < 100 ? "ok" : "OVER"}`);
}

await main();
