// A crash in the middle of a turn loses nothing the turn did. The real program runs two turns
// at once: a looping chat (it resumes by itself at start-up) whose model writes a file and then
// hangs, and a multi-agent chat, driven over WebDriver, whose first agent writes a file and then
// hangs. The program is killed with SIGKILL; the chat files already hold both file changes and
// the tool's result. Started again on the same data folder, the agents' run, stored as running,
// shows as interrupted with its agents listed, and both chats' changes are undone from the
// window (the files go from the disk).
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { Key } from "selenium-webdriver";
import { afterAll, beforeAll, expect, it } from "vitest";
import { startFakeOpenAI, textReply, type FakeOpenAI } from "../fake-openai";
import { completions, placeLoopingChat, toolCallReply, turnFolder, until, type TurnFolder } from "../support/chatTurn";
import { startGui, type GuiSession } from "../webkit/support/session";

const LOOP = "chat-ciclo";
const TEAM = "chat-squadra";
const COMMAND = "chat-comando";

let fake: FakeOpenAI;
let folder: TurnFolder;
let gui: GuiSession | undefined;

interface StoredChat {
  messages: {
    role: string;
    content: string;
    running?: boolean;
    multi?: { status: string; tasks: { title: string }[] };
  }[];
  changes?: { path: string; before: string | null; after: string }[];
}

const stored = (id: string) => folder.read<StoredChat>(`chats/${id}.json`);

/** Opens the chat from the list and waits for its header (a click lost to a redraw is made again). */
async function open(id: string, title: string): Promise<void> {
  const shown = `return [...document.querySelectorAll(".chat-title-text, .chat-title-button")].some(
    (e) => e.textContent.trim() === ${JSON.stringify(title)});`;
  for (let attempt = 1; ; attempt++) {
    await (await gui!.find(`[data-chat="${id}"]`)).click();
    try {
      await gui!.waitUntil(shown, 10_000);
      return;
    } catch (err) {
      if (attempt === 3) throw err;
    }
  }
}

/** Two tasks on one area: the agents run one after the other, so the replies come in order. */
const PLAN = {
  parallel: true,
  tasks: [
    { title: "Prima parte", instructions: "Scrivi parti/a.txt", area: ["parti"] },
    { title: "Seconda parte", instructions: "Scrivi parti/b.txt", area: ["parti"] },
  ],
};

beforeAll(async () => {
  fake = await startFakeOpenAI();
  fake.models = [{ id: "fake-model", object: "model" }];
  fake.reply(
    "/chat/completions",
    // The looping chat: a file written, then a request that never ends.
    toolCallReply("write_file", { path: "nota.txt", content: "scritto" }, "c1"),
    { chunks: [], hang: true },
    // The multi-agent chat: the coordinator's plan, the first agent's write, then no end.
    textReply([`Ecco il piano:\n\`\`\`json\n${JSON.stringify(PLAN)}\n\`\`\``]),
    toolCallReply("write_file", { path: "parti/a.txt", content: "prima" }, "c2"),
    { chunks: [], hang: true },
    // A third chat: a command still running when the program is killed.
    toolCallReply("run_command", { command: "sleep 20" }, "c4"),
  );
  folder = turnFolder("crash", fake);
  folder.place("config.json", {
    providers: [{ id: "fake", name: "Finto", baseUrl: fake.baseUrl, apiKey: "" }],
    defaultModel: "fake::fake-model",
    features: { memory: false },
  });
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
  placeLoopingChat(folder, {
    id: LOOP,
    title: "Nota",
    skill: "rifinitura",
    skillName: "Rifinitura",
    goal: "Scrivi la nota",
    turns: 0,
    limit: 1,
    extra: { workspace: folder.work, approval: "auto" },
  });
  folder.place(`chats/${COMMAND}.json`, {
    id: COMMAND,
    title: "Attesa",
    messages: [],
    createdAt: at,
    updatedAt: at,
    workspace: folder.work,
    approval: "auto",
  });
  const index = folder.read<object[]>("chats/index.json") ?? [];
  folder.place("chats/index.json", [
    ...index,
    { id: TEAM, title: "Squadra", updatedAt: at },
    { id: COMMAND, title: "Attesa", updatedAt: at },
  ]);
});

afterAll(async () => {
  await gui?.close();
  await fake?.close();
  folder?.remove();
});

it("a crash mid-turn keeps the turns' changes: undo works and the agents' run shows interrupted", async () => {
  const seen = { fake, state: () => JSON.stringify([stored(LOOP), stored(TEAM), stored(COMMAND)]) };
  gui = await startGui({ home: folder.home });
  await until(() => completions(fake) >= 2 && existsSync(join(folder.work, "nota.txt")), 90_000, "il ciclo", seen);

  // The multi-agent turn: the plan is accepted and the first agent writes its file.
  await open(TEAM, "Squadra");
  await (await gui.find("textarea.composer-field")).sendKeys("Scrivi le due parti", Key.ENTER);
  await gui.waitUntil(`return document.querySelector(".multi-card .multi-actions");`, 60_000);
  await gui.click("Accetta", ".multi-card");
  await until(
    () => existsSync(join(folder.work, "parti", "a.txt")) && completions(fake) >= 5,
    30_000,
    "l'agente",
    seen,
  );

  // The command's card reaches the file while the command runs.
  await open(COMMAND, "Attesa");
  await (await gui.find("textarea.composer-field")).sendKeys("Aspetta", Key.ENTER);
  await until(
    () => stored(COMMAND)?.messages.some((m) => m.role === "tool" && m.running === true),
    30_000,
    "il comando in corso",
    seen,
  );

  // Each change is recorded as it happens, not when the turn ends (it never ends here).
  await until(
    () => {
      const loop = stored(LOOP);
      const team = stored(TEAM);
      return (
        (loop?.changes?.length ?? 0) > 0 &&
        loop!.messages.some((m) => m.role === "tool" && m.content !== "") &&
        (team?.changes?.length ?? 0) > 0
      );
    },
    10_000,
    "le modifiche registrate",
    seen,
  );
  gui.crash();
  await gui.close();
  gui = undefined;
  const loop = stored(LOOP);
  expect(loop?.changes?.map((c) => [c.path, c.before, c.after])).toEqual([["nota.txt", null, "scritto"]]);
  expect(loop?.messages.find((m) => m.role === "tool")?.content).toBe("File creato: nota.txt");
  expect(stored(TEAM)?.changes?.map((c) => [c.path, c.before, c.after])).toEqual([["parti/a.txt", null, "prima"]]);
  expect(readFileSync(join(folder.work, "nota.txt"), "utf8")).toBe("scritto");

  // Started again on the same folder, the looping chat resumes; its next turn ends the loop.
  fake.reply(
    "/chat/completions",
    toolCallReply("loop_finish", { summary: "Nota scritta." }, "c3"),
    textReply(["Nota rifinita."]),
  );
  gui = await startGui({ home: folder.home });
  await open(TEAM, "Squadra");
  const card = await gui.find(".multi-card");
  expect(await card.getText()).toContain("Interrotto");
  expect(await gui.texts(".multi-card .multi-task")).toEqual([
    expect.stringContaining("Prima parte"),
    expect.stringContaining("Seconda parte"),
  ]);

  // The command's card no longer shows as running: it says the command was interrupted.
  await open(COMMAND, "Attesa");
  const command = await gui.find(".tool-call", "sleep 20");
  expect(await command.getAttribute("class")).toBe("tool-call interrupted");
  expect(await gui.run(`return document.querySelector(".tool-call .chat-spinner, .tool-call .elapsed")`)).toBeNull();
  await open(TEAM, "Squadra");

  // The agents' write is undone from the window as well.
  await (await gui.find(".turn-undo:not([disabled])")).click();
  await gui.click("Sì", ".dialog");
  await until(() => !existsSync(join(folder.work, "parti", "a.txt")), 15_000, "l'annullamento degli agenti", seen);

  await open(LOOP, "Nota");
  await gui.find(".message.assistant", "Nota rifinita.");
  await (await gui.find(".turn-undo:not([disabled])")).click();
  await gui.click("Sì", ".dialog");
  await until(() => !existsSync(join(folder.work, "nota.txt")), 15_000, "l'annullamento", seen);
  await until(
    () => {
      const chat = stored(LOOP);
      return chat !== null && (chat.changes ?? []).length === 0;
    },
    15_000,
    "il record senza la modifica",
    seen,
  );
}, 240_000);
