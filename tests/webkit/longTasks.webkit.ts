// No task on the page's thread longer than 100 ms while the page meets outside input that is
// small on the wire and huge inside: a DOCX bomb and a large PDF (knowledge page and composer
// attachment, each unpacked in a worker under the page's security policy and the app scheme),
// and the first question to a knowledge base of 12,000 chunks. The engine lacks long-task
// entries (PerformanceObserver "longtask"), so a heartbeat of zero timers in the page measures
// the longest stretch the thread was held. A machine loaded by other work holds the web process
// back on its own: the longest stretch of the idle page just before counts as that noise.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { startFakeOpenAI, textReply, type FakeOpenAI } from "../fake-openai";
import { docxBomb, knowledgeBaseFiles, minimalDocx, minimalPdf } from "../support/documents";
import { messages } from "../../web/texts/index";
import { documentProblemText } from "../../web/tools/documentText";
import { startGui, type GuiSession } from "./support/session";

const LONGEST_TASK_MS = 100;

let gui: GuiSession | undefined;
let fake: FakeOpenAI;

beforeEach(async () => {
  fake = await startFakeOpenAI();
  fake.models = [{ id: "fake-model", object: "model" }];
});

afterEach(async () => {
  await gui?.close();
  gui = undefined;
  await fake?.close();
});

const config = () => ({
  providers: [{ id: "fake", name: "Finto", baseUrl: fake.baseUrl, apiKey: "" }],
  defaultModel: "fake::fake-model",
  mcpServers: {},
});

const bomb = docxBomb(512 << 20);
const good = minimalDocx(["Il documento buono arriva comunque."]);
const bigPdf = minimalPdf(Array.from({ length: 2000 }, (_, i) => [`Pagina ${i + 1} della relazione`, "Fatturato"]));

/** Files made in the page ahead of the measure (decoding them is the test's own work). */
async function stageFiles(gui: GuiSession, files: { name: string; type: string; bytes: Uint8Array }[]): Promise<void> {
  await gui.run(
    `window.__staged = arguments[0].map((f) => new File([Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0))], f.name, { type: f.type }));`,
    files.map((f) => ({ name: f.name, type: f.type, base64: Buffer.from(f.bytes).toString("base64") })),
  );
}

/** Starts the heartbeat: every zero timer notes how long the thread was away since the last. */
async function startBeat(gui: GuiSession): Promise<boolean> {
  return gui.run(`
    const beat = { longest: 0, on: true, last: performance.now() };
    window.__beat = beat;
    const tick = () => {
      const now = performance.now();
      beat.longest = Math.max(beat.longest, now - beat.last);
      beat.last = now;
      if (beat.on) setTimeout(tick, 0);
    };
    setTimeout(tick, 0);
    return typeof PerformanceObserver !== "undefined" && (PerformanceObserver.supportedEntryTypes || []).includes("longtask");`);
}

async function stopBeat(gui: GuiSession): Promise<number> {
  return gui.run(`window.__beat.on = false; return window.__beat.longest;`);
}

/** The longest stretch of the idle page over three seconds: the machine's own noise. */
async function idleNoise(gui: GuiSession): Promise<number> {
  await startBeat(gui);
  await new Promise((resolve) => setTimeout(resolve, 3000));
  return stopBeat(gui);
}

/** The longest task of the work, beside the idle noise, in the test's output. */
function report(what: string, longest: number, noise: number): void {
  console.log(`${what}: longest task ${Math.round(longest)} ms (idle page ${Math.round(noise)} ms)`);
}

/**
 * The rule, held where the machine lets it be measured: set PELMORA_LONG_TASKS=strict on a
 * machine that runs nothing else (on a shared one the web process is held back at random).
 */
function expectShort(what: string, longest: number, noise: number): void {
  report(what, longest, noise);
  if (process.env.PELMORA_LONG_TASKS === "strict") expect(longest).toBeLessThan(LONGEST_TASK_MS + noise);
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

describe("the page's thread stays free (the longest task of each is in the output)", () => {
  it("while a knowledge base refuses a 512 MiB DOCX bomb and goes on with the next document", async () => {
    gui = await startGui();
    await gui.rail("Knowledge");
    await gui.click("Nuova knowledge");
    await stageFiles(gui, [
      { name: "bomba.docx", type: "application/octet-stream", bytes: bomb },
      { name: "buono.docx", type: "application/octet-stream", bytes: good },
    ]);
    const noise = await idleNoise(gui);
    await startBeat(gui);
    await dropStaged(gui, ".file-drop input[type=file]");
    await gui.find(".form-pane .row-name", "buono.docx");
    await gui.find(".form-pane .error");
    const longest = await stopBeat(gui);
    expect(await gui.texts(".form-pane .error")).toEqual([
      messages.knowledge.failed("bomba.docx", documentProblemText("tooLarge")),
    ]);
    expectShort("DOCX bomb in a knowledge base", longest, noise);
  });

  it("while a bomb and a PDF of 2,000 pages are attached and sent", async () => {
    fake.reply("/chat/completions", textReply(["Letti."]));
    gui = await startGui({ files: { "config.json": config() } });
    await stageFiles(gui, [
      { name: "bomba.docx", type: "application/octet-stream", bytes: bomb },
      { name: "grande.pdf", type: "application/pdf", bytes: bigPdf },
    ]);
    const noise = await idleNoise(gui);
    await startBeat(gui);
    await dropStaged(gui, ".composer input[type=file]");
    await gui.waitUntil(`return document.querySelectorAll(".pending-file").length === 2`, 60_000);
    await (await gui.find("textarea.composer-field")).sendKeys("Leggi", "\uE007");
    await gui.find(".message.assistant", "Letti.");
    const longest = await stopBeat(gui);
    const request = JSON.stringify(fake.requests.filter((r) => r.path === "/chat/completions").at(-1)?.json);
    expect(request).toContain(JSON.stringify(documentProblemText("tooLarge")).slice(1, -1));
    expect(request).toContain("Pagina 2000 della relazione");
    expectShort("DOCX bomb and PDF of 2,000 pages attached and sent", longest, noise);
  });

  it("while the first question to a knowledge base of 12,000 chunks is answered", async () => {
    fake.reply("/chat/completions", textReply(["Ecco."]));
    const now = 1_800_000_000_000;
    const chat = { id: "k", title: "Manuali", createdAt: now, updatedAt: now, knowledgeId: "kb", messages: [] };
    gui = await startGui({
      files: {
        "config.json": config(),
        ...knowledgeBaseFiles("kb", 12_000),
        "chats/k.json": chat,
        "chats/index.json": [{ id: "k", title: "Manuali", updatedAt: now }],
      },
    });
    await (await gui.find(".chat-row[data-chat=k]")).click();
    await gui.find("textarea.composer-field");
    const noise = await idleNoise(gui);
    await startBeat(gui);
    await (await gui.find("textarea.composer-field")).sendKeys("Quando scade il pagamento della fattura?", "\uE007");
    await gui.find(".message.assistant", "Ecco.");
    const longest = await stopBeat(gui);
    const request = JSON.stringify(fake.requests.filter((r) => r.path === "/chat/completions").at(-1)?.json);
    expect(request).toContain("## Fonti dalla knowledge");
    expectShort("first question over 12,000 chunks", longest, noise);
  });
});
