// Records in the real engine: what a turn stores and what a stored record shows when opened
// again, and the notices the chat page gives about them.
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Key } from "selenium-webdriver";
import { describe, expect, it } from "vitest";
import { textReply } from "../fake-openai";
import { toolCallReply, until } from "../support/chatTurn";
import { knowledgeBaseFiles } from "../support/documents";
import { sessionPerTest } from "./support/perTest";

const each = sessionPerTest();
const now = Date.now();

/** A chat of `turns` questions and answers, listed in the index, the last answer with `usage`. */
function storedChat(id: string, turns: number, usage?: object): Record<string, unknown> {
  const messages = [];
  for (let i = 0; i < turns; i++) {
    messages.push({ id: `u${i}`, role: "user", content: `Domanda ${i}`, createdAt: now - 10_000 + i });
    messages.push({
      id: `a${i}`,
      role: "assistant",
      content: `Risposta ${i}`,
      model: "fake-model",
      createdAt: now - 10_000 + i,
      endedAt: now - 10_000 + i,
      ...(i === turns - 1 && usage ? { usage } : {}),
    });
  }
  const title = `Chat ${id}`;
  return {
    [`chats/${id}.json`]: { id, title, messages, createdAt: now - 10_000, updatedAt: now - 10_000 },
    "chats/index.json": [{ id, title, updatedAt: now - 10_000 }],
  };
}

describe("the chat's bound", () => {
  const MIB = 1024 * 1024;
  const bound = 20 * MIB;

  it("cuts an answer that would pass it as it arrives, stores it whole up to there, and opens it again", async () => {
    // 21 MiB of text in pieces of 64 KiB, as a model could write it.
    const line = "Una riga di una risposta molto lunga, scritta dal modello senza fermarsi. ";
    const piece = line.repeat(Math.ceil((64 * 1024) / line.length)).slice(0, 64 * 1024);
    each.fake.reply("/chat/completions", textReply(Array.from({ length: 21 * 16 }, () => piece)));
    const home = mkdtempSync(join(tmpdir(), "pelmora-bound-"));
    try {
      let gui = await each.start({ files: { "config.json": each.config() }, home });
      await (await gui.find("textarea.composer-field")).sendKeys("Scrivi senza fermarti", Key.ENTER);
      const notice = "Risposta interrotta: la chat ha raggiunto il limite di 20 MiB che Pelmora può salvare";
      await gui.waitUntil(
        `return [...document.querySelectorAll(".message.assistant .error-box")].some((e) => e.textContent.startsWith(${JSON.stringify(notice)}));`,
        240_000,
      );
      const { id } = await until(
        () => gui.readData<{ id: string }[]>("chats/index.json")?.[0],
        60_000,
        "la chat salvata",
      );
      const file = join(gui.data, "chats", `${id}.json`);
      await expect
        .poll(() => gui.readData<{ messages: { error?: string }[] }>(`chats/${id}.json`)?.messages.at(-1)?.error, {
          timeout: 60_000,
        })
        .toMatch(new RegExp(`^${notice}`));
      const size = statSync(file).size;
      expect(size).toBeLessThanOrEqual(bound);
      const stored = JSON.parse(readFileSync(file, "utf8")) as { messages: { content: string }[] };
      // Whole up to the cut: the answer's text is the pieces as they came, up to where it stopped.
      const answer = stored.messages.at(-1)!.content;
      expect(answer.length).toBeGreaterThan(bound - MIB);
      expect(piece.repeat(Math.ceil(answer.length / piece.length)).startsWith(answer)).toBe(true);

      // Started again, the chat opens with its answer and the notice.
      gui = await each.start({ home });
      await (await gui.find(`[data-chat="${id}"]`)).click();
      await gui.find(".message.assistant .error-box", "Risposta interrotta");
      expect(await gui.texts(".toast-error")).toEqual([]);
    } finally {
      await each.gui?.close();
      rmSync(home, { recursive: true, force: true });
    }
  }, 480_000);

  it.each([
    {
      what: "too large to be read",
      chat: (id: string) => ({
        id,
        title: "Enorme",
        createdAt: now,
        updatedAt: now,
        messages: [{ id: "u", role: "user", content: "x".repeat(21 * MIB), createdAt: now }],
      }),
      reason: /«chats\/grande\.json» è troppo grande \(21 MB, massimo 20 MB\)/,
    },
    {
      what: "made by another version",
      chat: (id: string) => ({ id, title: "Enorme", createdAt: now, updatedAt: now, messages: "altrove" }),
      reason: /«chats\/grande\.json» non è una chat che questa versione di Pelmora sa leggere/,
    },
  ])("a stored chat $what opens with an error naming its file", async ({ chat, reason }) => {
    const gui = await each.start({
      files: {
        "config.json": each.config(),
        "chats/grande.json": chat("grande"),
        "chats/index.json": [{ id: "grande", title: "Enorme", updatedAt: now }],
      },
    });
    await (await gui.find('[data-chat="grande"]')).click();
    const [error] = await gui.waitUntil<string[]>(
      `const t = [...document.querySelectorAll(".toast-error")].map((e) => e.textContent); return t.length ? t : null;`,
      60_000,
    );
    expect(error).toMatch(/^Impossibile aprire la chat «Enorme»: /);
    expect(error).toMatch(reason);
    // The chat is not shown as an empty one: nothing was taken for its messages.
    expect(await gui.texts(".chat-title-text, .chat-title-button")).not.toContain("Enorme");
  });
});

describe("automatic compaction", () => {
  it("ends its notice with the compaction's success", async () => {
    each.fake.reply("/chat/completions", textReply(["Riassunto delle domande."]), textReply(["Fatto."]));
    const gui = await each.start({
      files: {
        // The last answer filled 900 of a 1,000-token window: the next send compacts first.
        "config.json": each.config({ contextWindow: 1000 }),
        ...storedChat("pieno", 5, { input: 900, output: 10, context: 900 }),
      },
    });
    await (await gui.find('[data-chat="pieno"]')).click();
    await gui.find(".message.assistant", "Risposta 4");
    await (await gui.find("textarea.composer-field")).sendKeys("Continua", Key.ENTER);
    await gui.find(".message.assistant", "Fatto.");
    expect(await gui.texts(".info-line span")).toEqual([
      "Conversazione compattata: i messaggi più vecchi sono stati sostituiti da un riassunto.",
    ]);
    // The answer shows as it comes; the turn's last save follows it.
    await expect
      .poll(() => gui.readData<{ summary?: { text: string } }>("chats/pieno.json")?.summary?.text, {
        timeout: 60_000,
      })
      .toBe("Riassunto delle domande.");
  });
});

describe("skills", () => {
  const skill = (name: string, description: string) =>
    `---\nname: ${name}\ndescription: ${description}\n---\nIstruzioni di ${name}.`;

  it("a folder put in skills/ by hand over a limit is listed with the reason and left out of turns", async () => {
    each.fake.reply("/chat/completions", textReply(["Ciao."]));
    const gui = await each.start({
      files: {
        "config.json": each.config(),
        "skills/buona/SKILL.md": skill("Buona", "Fa bene il suo lavoro."),
        "skills/prolissa/SKILL.md": skill("Prolissa", "p".repeat(1025)),
      },
    });
    await gui.rail("Skill");
    await gui.find(".card strong", "Buona");
    expect(await gui.texts(".refused-skill")).toEqual([
      expect.stringContaining(
        "La descrizione della skill «prolissa» è troppo lunga (massimo 1024 caratteri): accorciala in SKILL.md.",
      ),
    ]);
    await gui.rail("Chat");
    await (await gui.find("textarea.composer-field")).sendKeys("Ciao", Key.ENTER);
    await gui.find(".message.assistant", "Ciao.");
    const [request] = each.fake.requests.filter((r) => r.path === "/chat/completions");
    const system = (request.json as { messages: { content: string }[] }).messages[0].content;
    expect(system).toContain("**Buona**");
    expect(system).not.toContain("Prolissa");
  });

  it("hundreds of skills: a «Ciao» sends a bounded list, names the rest, and loads one of them by name", async () => {
    const files: Record<string, unknown> = { "config.json": each.config() };
    const names = Array.from({ length: 652 }, (_, i) => `skill-${String(i).padStart(3, "0")}`);
    for (const name of names) files[`skills/${name}/SKILL.md`] = skill(name, `${name}: `.padEnd(1000, "d"));
    each.fake.reply("/chat/completions", toolCallReply("load_skill", { name: names[651] }, "c1"), textReply(["Ciao."]));
    const gui = await each.start({ files });
    await (await gui.find("textarea.composer-field")).sendKeys("Ciao", Key.ENTER);
    await gui.find(".message.assistant", "Ciao.");
    const requests = each.fake.requests.filter((r) => r.path === "/chat/completions");
    const system = (requests[0].json as { messages: { content: string }[] }).messages[0].content;
    // Before the bound, the prompt held every one of them: 663,748 characters.
    expect(system.length).toBeLessThan(25_000);
    const listed = names.filter((name) => system.includes(`**${name}**`));
    expect(listed).toEqual(names.slice(0, listed.length));
    const notice = (await gui.texts(".message.user .warning-line")).join("\n");
    expect(notice).toContain(`${652 - listed.length} skill non sono elencate al modello per mancanza di spazio`);
    expect(notice).toContain(`«${names[listed.length]}»`);
    // The skill left out of the list is still loaded by its name.
    const result = (requests[1].json as { messages: { role: string; content: string }[] }).messages.at(-1);
    expect(result).toMatchObject({ role: "tool", content: `Istruzioni di ${names[651]}.` });
  });
});

describe("the knowledge index", () => {
  it("stores the terms of every base opened, however many are opened in a row", async () => {
    const files: Record<string, unknown> = { "config.json": each.config() };
    const bases = Array.from({ length: 6 }, (_, b) => `kb${b}`);
    const index = [];
    for (const [b, id] of bases.entries()) {
      Object.assign(files, knowledgeBaseFiles(id, 3, 3));
      const at = now - 1000 * b;
      files[`chats/k${b}.json`] = {
        id: `k${b}`,
        title: `Base ${b}`,
        createdAt: at,
        updatedAt: at,
        messages: [],
        knowledgeId: id,
      };
      index.push({ id: `k${b}`, title: `Base ${b}`, updatedAt: at });
    }
    files["chats/index.json"] = index;
    const gui = await each.start({ files });
    await gui.find('[data-chat="k5"]');
    // Each chat shown opens its base in the index: six bases well within the index's idle wait.
    await gui.run(`
      const shown = (title) => [...document.querySelectorAll(".chat-title-text, .chat-title-button")]
        .some((e) => e.textContent.trim() === title);
      for (let b = 0; b < 6; b++) {
        document.querySelector('[data-chat="k' + b + '"]').click();
        const end = performance.now() + 10000;
        while (!shown("Base " + b) && performance.now() < end) await new Promise((r) => setTimeout(r, 20));
      }`);
    const stored = (id: string) => existsSync(join(gui.data, `knowledge/${id}/terms/doc-0.bin`));
    // The bases still held are stored once the index is idle; those opened first, before them.
    await expect.poll(() => bases.slice(2).every(stored), { timeout: 60_000, interval: 100 }).toBe(true);
    expect(bases.filter((id) => !stored(id))).toEqual([]);
  });
});
