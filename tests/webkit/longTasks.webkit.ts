// The page's thread never freezes while the page meets outside input that is
// small on the wire and huge inside, or a peer that misbehaves: a DOCX bomb and a large PDF
// (knowledge page and composer attachment), the first question to a knowledge base of 12,000
// chunks, a send with a large attached text, a provider that goes quiet mid-answer, and a deep
// and a huge request to the shell; and a page's first answer, drawn with its tone. Each is driven in the real program; support/pageTasks.ts says
// how the page's tasks are measured apart from the machine's load and the test's own driving.
// A send is measured until its request reaches the provider: the answer, held back meanwhile, is
// drawn and stored as any chat's answer is, and is not part of what these inputs cost.
import { mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { chunk, streamReply, textReply, type ScriptedReply } from "../fake-openai";
import { docxBomb, knowledgeBaseFiles, minimalDocx, minimalPdf } from "../support/documents";
import { stampIdentities, withStoredTerms } from "../support/storedTerms";
import { fileIdentity } from "../support/fileIdentity";
import { longChat } from "../../bench/support";
import { tailBytes, tailPath } from "../../web/storage/chatTail";
import { messages } from "../../web/texts/index";
import { documentProblemText } from "../../web/tools/documentText";
import { describeReport, TEST_OWN_END, TEST_OWN_START, watchPageTasks, type TaskReport } from "./support/pageTasks";
import { sessionPerTest } from "./support/perTest";
import type { GuiSession } from "./support/session";

/**
 * `make test` catches a freeze only: 2 s of the page's own time, twenty times the 100 ms target,
 * a margin that no load on the machine can cross (the wait for a processor is not counted).
 * The target itself is measured by `make bench` (bench/page-task-limit.sh), which sets
 * PELMORA_PAGE_TASK_LIMIT_MS=100.
 */
const LONGEST_TASK_MS = Number(process.env.PELMORA_PAGE_TASK_LIMIT_MS ?? 2000);
const TRIES = 3;
/** Three fresh programs, each with its work. */
const TRIES_MS = 360_000;

const each = sessionPerTest();

/**
 * Chats that have had one exchange already: "k" (with `extra`) and "w", a plain one. A chat's
 * list of messages is drawn when it opens, so a send measures what the input costs and not the
 * first drawing of a chat's messages.
 */
function chatFiles(extra: Record<string, unknown> = {}): Record<string, unknown> {
  const now = 1_800_000_000_000;
  const messages = [
    { id: "u1", role: "user", content: "Ciao", createdAt: now - 1_000 },
    {
      id: "a1",
      role: "assistant",
      content: "Ciao!",
      model: "fake::fake-model",
      createdAt: now - 900,
      endedAt: now - 800,
    },
  ];
  return {
    "chats/k.json": { id: "k", title: "Manuali", createdAt: now, updatedAt: now, messages, ...extra },
    "chats/w.json": { id: "w", title: "Prove", createdAt: now, updatedAt: now - 1, messages },
    "chats/index.json": [
      { id: "k", title: "Manuali", updatedAt: now },
      { id: "w", title: "Prove", updatedAt: now - 1 },
    ],
  };
}

type StagedFile = { name: string; type: string; bytes: Uint8Array };

/**
 * Opens the chat and has one short exchange in it (with small files of the kinds the measure
 * attaches, when given). The first send of a session runs much of the
 * page's code for the first time, which the engine compiles as it goes (the send is split into
 * tasks for that); the measure that follows is of what the input costs. `then` is the reply
 * queued for the measured send.
 */
async function warmChat(
  gui: GuiSession,
  chatId: string,
  then: ScriptedReply,
  attach: StagedFile[] = [],
): Promise<void> {
  each.fake.reply("/chat/completions", textReply(["Pronto."]), then);
  await (await gui.find(`.chat-row[data-chat=${chatId}]`)).click();
  await gui.find(".message.assistant", "Ciao!");
  if (attach.length > 0) {
    await stageFiles(gui, attach);
    await dropStaged(gui, ".composer input[type=file]");
    await gui.waitUntil(`return document.querySelectorAll(".pending-file").length === ${attach.length}`, 60_000);
  }
  await (await gui.find("textarea.composer-field")).sendKeys("Prima", "\uE007");
  await gui.find(".message.assistant", "Pronto.");
  await gui.gone(".chat-row.running");
}

const bomb = docxBomb(512 << 20);
const good = minimalDocx(["Il documento buono arriva comunque."]);
const bigPdf = minimalPdf(Array.from({ length: 2000 }, (_, i) => [`Pagina ${i + 1} della relazione`, "Fatturato"]));
/** 3 MB of text in lines, of which the attachment keeps the first 100,000 characters. */
const bigText = Array.from({ length: 40_000 }, (_, i) => `Riga ${i + 1}: voce di registro con **valori** e \`codice\``)
  .join("\n")
  .slice(0, 3_000_000);

/** Files made in the page ahead of the measure (decoding them is the test's own work). */
async function stageFiles(gui: GuiSession, files: StagedFile[]): Promise<void> {
  await gui.run(
    `window.__staged = arguments[0].map((f) => new File([Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0))], f.name, { type: f.type }));`,
    files.map((f) => ({ name: f.name, type: f.type, base64: Buffer.from(f.bytes).toString("base64") })),
  );
}

async function dropStaged(gui: GuiSession, input: string): Promise<void> {
  await gui.find(input);
  await gui.run(
    `const transfer = new DataTransfer();
     for (const file of window.__staged) transfer.items.add(file);
     const element = document.querySelector(arguments[0]);
     element.files = transfer.files;
     element.dispatchEvent(new Event("change", { bubbles: true }));`,
    input,
  );
}

/** The page's tasks while `work` runs, once start-up is over. */
async function measure(gui: GuiSession, work: () => Promise<void>): Promise<TaskReport> {
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const watch = await watchPageTasks(gui);
  try {
    await work();
  } catch (err) {
    await watch.stop().catch(() => undefined);
    throw err;
  }
  return watch.stop();
}

/**
 * The rule: no task of the page longer than the limit. A run over the limit is tried again in a
 * fresh program, up to three runs (a fault repeats; a stall the load measure could not see, or a
 * collection of the engine's garbage that fell on the work, does not), and the best run is held
 * to the rule.
 */
async function expectShort(what: string, scenario: () => Promise<TaskReport>): Promise<void> {
  let best = await scenario();
  console.log(describeReport(what, best));
  for (let run = 2; run <= TRIES && best.longest.own >= LONGEST_TASK_MS; run++) {
    const again = await scenario();
    console.log(describeReport(`${what}, run ${run}`, again));
    if (again.longest.own < best.longest.own) best = again;
  }
  expect(Math.round(best.longest.own), what).toBeLessThan(LONGEST_TASK_MS);
}

/**
 * The answer held back for a while after its headers: the measure of a send ends when its
 * request reaches the provider, before the answer (drawn as any chat's answer is) comes in.
 */
function heldAnswer(text: string): ScriptedReply {
  const answer = textReply([text]);
  return { ...answer, chunks: [": attesa\n\n", (answer.chunks ?? []).join("")], pauseMs: 3000 };
}

const chatRequests = () => each.fake.requests.filter((r) => r.path === "/chat/completions");

/** Waits until the provider has received `count` chat requests. */
async function chatRequestsReach(count: number): Promise<void> {
  const deadline = Date.now() + 60_000;
  while (chatRequests().length < count) {
    if (Date.now() > deadline) throw new Error("no chat request reached the provider");
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

const lastRequest = () => JSON.stringify(chatRequests().at(-1)?.json);

/**
 * The first question of chat "k" after a warm-up chat, measured from the opening of the chat
 * (which starts reading its base) to the question's request; its answer quotes the base.
 */
async function firstQuestion(files: Record<string, unknown>) {
  const gui = await each.start({ files });
  stampIdentities(gui.data);
  await warmChat(gui, "w", heldAnswer("Ecco."));
  const sent = chatRequests().length;
  const report = await measure(gui, async () => {
    await (await gui.find(".chat-row[data-chat=k]")).click();
    await gui.find(".message.assistant", "Ciao!");
    await (await gui.find("textarea.composer-field")).sendKeys("Quando scade il pagamento della fattura?", "\uE007");
    await chatRequestsReach(sent + 1);
  });
  await gui.find(".message.assistant", "Ecco.");
  expect(lastRequest()).toContain("## Fonti dalla knowledge");
  return report;
}

describe("the page's thread stays free (the longest task of each is in the output)", () => {
  it(
    "while a knowledge base refuses a 512 MiB DOCX bomb and goes on with the next document",
    async () => {
      await expectShort("DOCX bomb in a knowledge base", async () => {
        const gui = await each.start();
        await gui.rail("Knowledge");
        await gui.click("Nuova knowledge");
        // One document read first: what follows measures the bomb, not the first run of the
        // page's document code (which the engine compiles as it goes).
        await stageFiles(gui, [{ name: "primo.docx", type: "application/octet-stream", bytes: good }]);
        await dropStaged(gui, ".file-drop input[type=file]");
        await gui.find(".form-pane .row-name", "primo.docx");
        await stageFiles(gui, [
          { name: "bomba.docx", type: "application/octet-stream", bytes: bomb },
          { name: "buono.docx", type: "application/octet-stream", bytes: good },
        ]);
        const report = await measure(gui, async () => {
          await dropStaged(gui, ".file-drop input[type=file]");
          await gui.find(".form-pane .row-name", "buono.docx");
          await gui.find(".form-pane .error");
        });
        expect(await gui.texts(".form-pane .error")).toEqual([
          messages.knowledge.failed("bomba.docx", documentProblemText("tooLarge")),
        ]);
        return report;
      });
    },
    TRIES_MS,
  );

  it(
    "while a bomb and a PDF of 2,000 pages are attached and sent",
    async () => {
      await expectShort("DOCX bomb and PDF of 2,000 pages attached and sent", async () => {
        const gui = await each.start({ files: { "config.json": each.config(), ...chatFiles() } });
        await warmChat(gui, "k", heldAnswer("Letti."), [
          { name: "breve.docx", type: "application/octet-stream", bytes: good },
          { name: "breve.pdf", type: "application/pdf", bytes: minimalPdf([["Una pagina"]]) },
        ]);
        const sent = chatRequests().length;
        await stageFiles(gui, [
          { name: "bomba.docx", type: "application/octet-stream", bytes: bomb },
          { name: "grande.pdf", type: "application/pdf", bytes: bigPdf },
        ]);
        const report = await measure(gui, async () => {
          await dropStaged(gui, ".composer input[type=file]");
          await gui.waitUntil(`return document.querySelectorAll(".pending-file").length === 2`, 60_000);
          await (await gui.find("textarea.composer-field")).sendKeys("Leggi", "\uE007");
          await chatRequestsReach(sent + 1);
        });
        await gui.find(".message.assistant", "Letti.");
        expect(lastRequest()).toContain(JSON.stringify(documentProblemText("tooLarge")).slice(1, -1));
        expect(lastRequest()).toContain("Pagina 2000 della relazione");
        return report;
      });
    },
    TRIES_MS,
  );

  it(
    "while a large text is attached and sent",
    async () => {
      await expectShort("3 MB text attached and sent", async () => {
        const gui = await each.start({ files: { "config.json": each.config(), ...chatFiles() } });
        await warmChat(gui, "k", heldAnswer("Letto."), [
          { name: "breve.txt", type: "text/plain", bytes: Buffer.from("Una riga di registro.") },
        ]);
        const sent = chatRequests().length;
        await stageFiles(gui, [{ name: "registro.txt", type: "text/plain", bytes: Buffer.from(bigText) }]);
        const report = await measure(gui, async () => {
          await dropStaged(gui, ".composer input[type=file]");
          await gui.find(".pending-file");
          await (await gui.find("textarea.composer-field")).sendKeys("Riassumi", "\uE007");
          await chatRequestsReach(sent + 1);
        });
        await gui.find(".message.assistant", "Letto.");
        expect(lastRequest()).toContain("Riga 1000: voce di registro");
        expect(lastRequest()).toContain("file troncato");
        return report;
      });
    },
    TRIES_MS,
  );

  it(
    "while the first question to a knowledge base of 12,000 chunks is answered",
    async () => {
      // The base as the program keeps it once it has opened it, its search terms stored.
      // The warm-up chat asks a small base first: the index's worker starts and the page's
      // knowledge code runs once, so the measure is of the large base.
      const chats = chatFiles({ knowledgeId: "kb" });
      const warm = chats["chats/w.json"] as Record<string, unknown>;
      const files = {
        "config.json": each.config(),
        ...withStoredTerms({ ...knowledgeBaseFiles("kb", 12_000), ...knowledgeBaseFiles("small", 20) }),
        ...chats,
        "chats/w.json": { ...warm, knowledgeId: "small" },
      };
      await expectShort("first question over 12,000 chunks", () => firstQuestion(files));
    },
    TRIES_MS,
  );

  it(
    "while the first question to a knowledge base of 12,000 chunks without stored terms is answered",
    async () => {
      // A base from before the stored terms, or whose terms were lost: its chunk files are read
      // and tokenised in the worker while the chat opens and the question waits for them. The
      // warm-up chat asks a small base with its terms first, as above.
      const chats = chatFiles({ knowledgeId: "kb" });
      const warm = chats["chats/w.json"] as Record<string, unknown>;
      const files = {
        "config.json": each.config(),
        ...knowledgeBaseFiles("kb", 12_000),
        ...withStoredTerms(knowledgeBaseFiles("small", 20)),
        ...chats,
        "chats/w.json": { ...warm, knowledgeId: "small" },
      };
      await expectShort("first question over 12,000 chunks without stored terms", () => firstQuestion(files));
    },
    TRIES_MS,
  );

  it(
    "while a page's first answer is drawn and its tone played",
    async () => {
      // The engine's sound libraries list their plug-ins once on a machine and keep the list in
      // the home's cache, as on any machine where the program has run before: a first session,
      // which answers once, makes it.
      const home = mkdtempSync(join(tmpdir(), "pelmora-tones-"));
      const files = { "config.json": each.config(), ...chatFiles() };
      // The page's first answer in the chat, its tone included (the tones the page schedules
      // are counted, one oscillator each).
      const answer = async (gui: GuiSession, text: string) => {
        each.fake.reply("/chat/completions", textReply([text]));
        await (await gui.find(".chat-row[data-chat=w]")).click();
        await gui.find(".message.assistant", "Ciao!");
        await gui.run(`
          window.__tones = 0;
          const create = AudioContext.prototype.createOscillator;
          AudioContext.prototype.createOscillator = function () {
            window.__tones++;
            return create.call(this);
          };`);
        return measure(gui, async () => {
          await (await gui.find("textarea.composer-field")).sendKeys("Domanda", "\uE007");
          await gui.find(".message.assistant", text);
          await gui.gone(".chat-row.running");
          await gui.waitUntil(`return window.__tones === 2;`, 10_000);
          await new Promise((resolve) => setTimeout(resolve, 1000));
        });
      };
      try {
        await answer(await each.start({ home, files }), "Prima risposta.");
        await expectShort("a page's first answer, with its tone", async () =>
          answer(await each.start({ home, files }), "Ecco la risposta."),
        );
      } finally {
        await each.gui?.close();
        rmSync(home, { recursive: true, force: true });
      }
    },
    TRIES_MS,
  );

  it(
    "while a provider goes quiet mid-answer until the person stops it",
    async () => {
      await expectShort("provider quiet mid-answer, then stopped", async () => {
        const started = `data: ${JSON.stringify(chunk({ role: "assistant", content: "Sto pensando" }))}\n\n`;
        const gui = await each.start({ files: { "config.json": each.config(), ...chatFiles() } });
        await warmChat(gui, "k", streamReply([started], { hang: true }));
        // A first answer drawn as it streams and stopped, so that the measure is of the quiet
        // provider and not of the first run of that code.
        each.fake.reply("/chat/completions", streamReply([started], { hang: true }));
        await (await gui.find("textarea.composer-field")).sendKeys("Pensa", "\uE007");
        await gui.find(".message.assistant", "Sto pensando");
        await gui.click("Ferma");
        await gui.gone(".chat-row.running");
        const report = await measure(gui, async () => {
          await (await gui.find("textarea.composer-field")).sendKeys("Pensa a lungo", "\uE007");
          await gui.find(".message.assistant", "Sto pensando");
          await new Promise((resolve) => setTimeout(resolve, 3000));
          await gui.click("Ferma");
          await gui.gone(".chat-row.running");
        });
        expect(await gui.texts(".message.assistant")).toEqual([
          expect.stringContaining("Ciao!"),
          expect.stringContaining("Pronto."),
          expect.stringContaining("Sto pensando"),
          expect.stringContaining("Sto pensando"),
        ]);
        return report;
      });
    },
    TRIES_MS,
  );

  it(
    "while the first words are typed in a window just started, as the send's code loads",
    async () => {
      await expectShort("first words typed, the send's code loading", async () => {
        const gui = await each.start({ files: { "config.json": each.config() } });
        const field = await gui.find("textarea.composer-field");
        // The send's code is not read until someone writes.
        const loaded = `return performance.getEntriesByName("pelmora:send-path-loaded").length > 0;`;
        expect(await gui.run(loaded)).toBe(false);
        const report = await measure(gui, async () => {
          await field.sendKeys("Buongiorno, ");
          await gui.waitUntil(loaded, 10_000);
          await field.sendKeys("come va?");
          await new Promise((resolve) => setTimeout(resolve, 500));
        });
        expect(await gui.run(`return document.querySelector("textarea.composer-field").value;`)).toBe(
          "Buongiorno, come va?",
        );
        return report;
      });
    },
    TRIES_MS,
  );

  it(
    "while an answer of 1.6 million characters is lexed, drawn as it is drawn without a worker",
    async () => {
      // Each kind of Markdown once, the rest one paragraph of words: highlighting and formulas
      // run on the page.
      const answer = [
        "# Resoconto",
        "```python\ndef doppio(x):\n    return x * 2\n```",
        "Area $\\pi r^2$ e \\( a+b \\), [sito](https://example.test/a).",
        "$$\nE=mc^2\n$$",
        "| a | b |\n|---|---|\n| **1** | `2` |",
        '<script>window.__ran = true</script><img src="x" onerror="window.__ran = true">',
        "parola ".repeat(230_000),
        "Fine del resoconto",
      ].join("\n\n");
      const now = 1_800_000_000_000;
      const long = [
        { id: "u1", role: "user", content: "Resoconto", createdAt: now - 1_000 },
        {
          id: "a1",
          role: "assistant",
          content: answer,
          model: "fake::fake-model",
          createdAt: now - 900,
          endedAt: now - 800,
        },
      ];
      // What is drawn, the long paragraph's pieces (cut as the layout goes) put back together.
      const drawn = `const box = [...document.querySelectorAll(".message.assistant .markdown")].at(-1);
        if (!box || box.querySelector(".markdown-pending") || !box.textContent.includes("Fine del resoconto")) return null;
        const copy = box.cloneNode(true);
        for (const piece of copy.querySelectorAll(".text-piece")) piece.replaceWith(...piece.childNodes);
        copy.normalize();
        return copy.innerHTML;`;
      let first = "";
      await expectShort("answer of 1.6 million characters lexed", async () => {
        const gui = await each.start({ files: { "config.json": each.config(), ...chatFiles({ messages: long }) } });
        // The plain chat first: the renderer's libraries are in before the measure.
        await (await gui.find(".chat-row[data-chat=w]")).click();
        await gui.find(".message.assistant", "Ciao!");
        // When the lexing worker starts and answers (its listener runs before the page's own).
        await gui.run(`
          const Real = window.Worker;
          window.__lex = { made: 0, started: 0, replied: 0 };
          window.Worker = class extends Real {
            constructor(...args) {
              super(...args);
              window.__lex.made++;
              window.__lex.started = performance.timeOrigin + performance.now();
              this.addEventListener("message", () => (window.__lex.replied ||= performance.timeOrigin + performance.now()));
            }
          };`);
        const report = await measure(gui, async () => {
          await (await gui.find(".chat-row[data-chat=k]")).click();
          first = await gui.waitUntil<string>(drawn, 60_000);
        });
        const lex = await gui.run<{ made: number; started: number; replied: number }>(`return window.__lex;`);
        expect(lex.made).toBe(1);
        expect(lex.replied).toBeGreaterThan(lex.started);
        expect(await gui.run(`return window.__ran === undefined;`)).toBe(true);
        // What ran on the page's thread while the worker lexed: the tasks after the one that
        // started it (that one draws the opened chat) and before its answer.
        const stretches = report.stretches.filter((s) => s.start >= lex.started && s.start + s.wall <= lex.replied);
        const longest = stretches.reduce((a, b) => (b.own > a.own ? b : a), {
          start: 0,
          wall: 0,
          waited: 0,
          ran: 0,
          own: 0,
        });
        console.log(describeReport("opening the chat, all of it", report));
        return { longest, stretches };
      });

      // The same chat drawn where no worker can start: the page renders the answer itself.
      const gui = await each.start({ files: { "config.json": each.config(), ...chatFiles({ messages: long }) } });
      await (await gui.find(".chat-row[data-chat=w]")).click();
      await gui.find(".message.assistant", "Ciao!");
      await gui.run(`window.Worker = class { constructor() { throw new Error("nessun worker"); } };`);
      await (await gui.find(".chat-row[data-chat=k]")).click();
      const inPlace = await gui.waitUntil<string>(drawn, 60_000);
      expect(first.length).toBeGreaterThan(1_600_000);
      expect(first === inPlace).toBe(true);
      const parts = await gui.run<number[]>(
        `const box = [...document.querySelectorAll(".message.assistant .markdown")].at(-1);
         return ["table", ".katex", ".katex-display", "pre code .hljs-keyword", "a[href]", "h1", "script, img[onerror]"]
           .map((css) => box.querySelectorAll(css).length);`,
      );
      expect(parts).toEqual([1, 3, 1, 2, 1, 1, 0]);
    },
    TRIES_MS + 120_000,
  );

  it(
    "while the shell is sent a body nested 100,000 deep and a 50 MB upload",
    async () => {
      await expectShort("deep and huge requests to the shell", async () => {
        const gui = await each.start();
        await gui.run(`
          window.__deep = '{"path":' + "[".repeat(100000) + "]".repeat(100000) + ',"other":1}';
          window.__huge = new Uint8Array(50 * 1024 * 1024).fill(7);`);
        let outcomes: { error: boolean; text: string }[] = [];
        const report = await measure(gui, async () => {
          // Handing a 50 MB body to the engine is the test's own work: that script is left out
          // of the measure; the shell's handling of both and the page's reading of the replies are not.
          await gui.run(`
            const ipc = (command, body, headers) =>
              fetch("pelmora://localhost/__ipc/" + command, {
                method: "POST",
                headers: { ...headers, "x-pelmora-token": window.__PELMORA__.token },
                body,
              }).then(async (r) => ({ error: r.headers.get("x-pelmora-error") !== null, text: (await r.text()).slice(0, 200) }));
            ${TEST_OWN_START}
            window.__outcomes = Promise.all([
              ipc("data_read", window.__deep, { "content-type": "application/json" }),
              ipc("data_write_bytes", window.__huge, { "content-type": "application/octet-stream", path: "grande.bin" }),
            ]).then((o) => (window.__replies = o));
            ${TEST_OWN_END}`);
          outcomes = await gui.waitUntil(`return window.__replies;`, 120_000);
        });
        expect(outcomes[0]!.error).toBe(true);
        expect(outcomes[1]!.error).toBe(false);
        expect(gui.readText("grande.bin")?.length).toBe(50 * 1024 * 1024);
        return report;
      });
    },
    TRIES_MS,
  );
});

// Timed in bench/page-long-tasks.sh (PARTS=open): decoding, parsing and drawing the whole record
// each take a task of their own, of 20-110 ms on a loaded machine. What the engine decides is
// checked here: the rows in view stay drawn and no row far from them is drawn meanwhile.
describe("a long chat's whole record taking the place of its last messages", () => {
  it(
    "keeps the rows in view and draws none of the rows above them",
    async () => {
      const lunga = longChat("lunga", 10_000);
      const files = chatFiles();
      const index = files["chats/index.json"] as unknown[];
      const gui = await each.start({
        files: {
          "config.json": each.config(),
          ...files,
          "chats/lunga.json": JSON.stringify(lunga),
          "chats/index.json": [...index, { id: "lunga", title: lunga.title, updatedAt: 1_700_000_000_000 }],
        },
      });
      // The tail the program keeps beside a long chat, so its last messages show first.
      const file = statSync(join(gui.data, "chats/lunga.json"), { bigint: true });
      mkdirSync(join(gui.data, "chats/tails"), { recursive: true });
      writeFileSync(join(gui.data, tailPath("lunga")), tailBytes(lunga, fileIdentity(file))!);
      await (await gui.find(".chat-row[data-chat=w]")).click();
      await gui.find(".message.assistant", "Ciao!");
      // From the moment the last messages show: the rows drawn, and the whole list's height.
      await gui.run(`
        window.__rows = { shown: 0, lowest: Infinity };
        new MutationObserver((records) => {
          const rows = document.querySelector(".message-rows");
          if (!window.__rows.shown) {
            if (rows && document.body.textContent.includes("Risposta 4999"))
              window.__rows.shown = performance.timeOrigin + performance.now();
            return;
          }
          for (const record of records)
            for (const node of record.addedNodes)
              if (node instanceof HTMLElement && node.classList.contains("message-row")) {
                const turn = /(?:Risposta|Domanda numero) (\\d+)/.exec(node.textContent);
                if (turn) window.__rows.lowest = Math.min(window.__rows.lowest, Number(turn[1]));
              }
        }).observe(document.body, { childList: true, subtree: true });`);
      const report = await measure(gui, async () => {
        await (await gui.find(".chat-row[data-chat=lunga]")).click();
        await gui.waitUntil(
          `const rows = document.querySelector(".message-rows");
           return !!rows && parseFloat(rows.style.height) > 100000;`,
          60_000,
        );
        await new Promise((resolve) => setTimeout(resolve, 1500));
      });
      const rows = await gui.run<{ shown: number; lowest: number | null }>(`return window.__rows;`);
      expect(rows.shown).toBeGreaterThan(0);
      // Rows of the last turns only (of 5,000), not rows where the estimate of the heights of
      // the rows above would have put the view.
      expect(rows.lowest === null || rows.lowest >= 4_950, `turn ${rows.lowest} drawn`).toBe(true);
      expect(await gui.run(`return document.body.textContent.includes("Risposta 4999");`)).toBe(true);
      const after = report.stretches.filter((s) => s.start > rows.shown);
      const none = { start: 0, wall: 0, waited: 0, ran: 0, own: 0 };
      const longest = after.reduce((a, b) => (b.own > a.own ? b : a), none);
      console.log(describeReport("whole record of 10,000 messages swapped in", { longest, stretches: after }));
    },
    TRIES_MS,
  );
});

/**
 * A freeze of seconds, which no load on the machine explains: the 100 ms target itself is timed
 * in bench/page-long-tasks.sh.
 */
const FREEZE_MS = 3_000;

/**
 * Text documents of about `megabytes` million bytes in lines of 48, made in the page (not sent
 * over WebDriver) from one block of a million bytes repeated, so the making leaves no garbage
 * for the engine to collect during the measure.
 */
async function stageTextDocuments(gui: GuiSession, documents: [name: string, megabytes: number][]): Promise<void> {
  await gui.run(
    `const lines = [];
     for (let i = 0; i < 1e6 / 48; i++) lines.push("Riga " + String(i).padStart(7, "0") + ": voce del registro merci al porto.\\n");
     const block = lines.join("");
     window.__staged = arguments[0].map(([name, megabytes]) =>
       new File([...Array(megabytes).fill(block), "Ultima riga di " + name + ": zafferano."], name, { type: "text/plain" }));`,
    documents,
  );
}

describe("knowledge documents at real sizes", () => {
  it(
    "stores a 12 MB text ready for search and refuses 18 and 24 MB ones at the door, the page never frozen",
    async () => {
      const gui = await each.start();
      await gui.rail("Knowledge");
      await gui.click("Nuova knowledge");
      await stageFiles(gui, [{ name: "primo.txt", type: "text/plain", bytes: Buffer.from("Un documento breve.") }]);
      await dropStaged(gui, ".file-drop input[type=file]");
      await gui.find(".form-pane .row-name", "primo.txt");
      await stageTextDocuments(gui, [
        ["dodici.txt", 12],
        ["diciotto.txt", 18],
        ["ventiquattro.txt", 24],
      ]);
      const report = await measure(gui, async () => {
        await dropStaged(gui, ".file-drop input[type=file]");
        await gui.waitUntil(`return document.querySelectorAll(".form-pane .error").length === 2`, 120_000);
      });
      console.log(describeReport("12, 18 and 24 MB text documents added", report));
      const errors = await gui.texts(".form-pane .error");
      expect(errors).toHaveLength(2);
      ["diciotto.txt", "ventiquattro.txt"].forEach((name, k) =>
        expect(errors[k]).toMatch(
          new RegExp(
            `^«${name}»: Il testo del documento è troppo grande per la ricerca \\(\\d+ MiB .*massimo 20 MiB\\)`,
          ),
        ),
      );
      expect((await gui.texts(".form-pane .row-name")).sort()).toEqual(["dodici.txt", "primo.txt"]);
      // Nothing of the refused ones is stored; the stored one's chunk file reads back whole.
      const [baseId] = readdirSync(join(gui.data, "knowledge"));
      const base = gui.readData<{ files: { id: string; name: string; chunkCount: number }[] }>(
        `knowledge/${baseId}/knowledge.json`,
      )!;
      const stored = base.files.find((f) => f.name === "dodici.txt")!;
      const chunkFile = join(gui.data, `knowledge/${baseId}/index/${stored.id}.json`);
      expect(statSync(chunkFile).size).toBeLessThanOrEqual(20 * 1024 * 1024);
      const chunks = gui.readData<{ chunks: { text: string }[] }>(
        `knowledge/${baseId}/index/${stored.id}.json`,
      )!.chunks;
      expect(chunks).toHaveLength(stored.chunkCount);
      expect(chunks.at(-1)!.text).toContain("Ultima riga di dodici.txt: zafferano.");
      expect(readdirSync(join(gui.data, `knowledge/${baseId}/files`)).sort()).toEqual(["dodici.txt", "primo.txt"]);
      expect(Math.round(report.longest.own), "the page's longest task").toBeLessThan(FREEZE_MS);
    },
    TRIES_MS,
  );
});

describe("the memory page with 5,000 items", () => {
  it(
    "draws only the rows in view, redraws none of them per key, and reads a file saved with a byte-order mark and CR LF",
    async () => {
      const items = ["primo", ...Array.from({ length: 4_999 }, (_, i) => `ricordo numero ${i + 2}`)];
      const memory = `\uFEFF# Memoria di Pelmora\r\n\r\n${items.map((item) => `- ${item}\r\n`).join("")}`;
      const gui = await each.start({ files: { "config.json": each.config(), "MEMORY.md": memory } });
      const opened = await measure(gui, async () => {
        await gui.rail("Memoria");
        await gui.find(".memory-item", "primo");
      });
      console.log(describeReport("memory page of 5,000 items opened", opened));
      const drawn = await gui.run<number>(`return document.querySelectorAll(".memory-item").length;`);
      expect(drawn, "rows drawn").toBeLessThan(200);
      expect((await gui.texts(".memory-item .row-name"))[0]).toBe("primo");

      // The field lies below the list: the rows around it are drawn once it is scrolled to.
      const field = await gui.find(".memory-add input");
      await gui.run(
        `document.querySelector(".memory-add input").scrollIntoView(); document.querySelector(".memory-add input").focus();`,
      );
      await new Promise((resolve) => setTimeout(resolve, 1000));
      await gui.run(`
        window.__rowChanges = 0;
        new MutationObserver((records) => {
          for (const record of records)
            for (const node of [...record.addedNodes, ...record.removedNodes])
              if (node instanceof HTMLElement && node.querySelector(".memory-item, .row-name")) window.__rowChanges++;
        }).observe(document.querySelector(".memory-list"), { childList: true, subtree: true });`);
      const typed = await measure(gui, async () => {
        for (const key of "PRIMO") await field.sendKeys(key);
        await gui.waitUntil(`return document.querySelector(".memory-add input").value === "PRIMO";`);
      });
      console.log(describeReport("5 keys typed beside 5,000 items", typed));
      expect(await gui.run<number>(`return window.__rowChanges;`), "rows drawn again while typing").toBe(0);

      // The first item is an item to the page's edits too: adding it again is refused.
      await field.sendKeys("\uE007");
      await gui.find(".memory-list .error", "Questo ricordo c'è già.");
      expect(gui.readText("MEMORY.md")).toBe(memory);
      for (const report of [opened, typed]) expect(Math.round(report.longest.own)).toBeLessThan(FREEZE_MS);
    },
    TRIES_MS,
  );
});
