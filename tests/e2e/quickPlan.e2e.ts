// A multi-agent plan the coordinator proposes at once is on disk while it waits for «Accetta»:
// the real program, killed then, shows the plan again when started anew, marked interrupted.
import { Key } from "selenium-webdriver";
import { afterAll, beforeAll, expect, it } from "vitest";
import { startFakeOpenAI, textReply, type FakeOpenAI } from "../fake-openai";
import { turnFolder, until, type TurnFolder } from "../support/chatTurn";
import { startGui, type GuiSession } from "../webkit/support/session";

const TEAM = "chat-squadra";

let fake: FakeOpenAI;
let folder: TurnFolder;
let gui: GuiSession | undefined;

interface StoredChat {
  messages: { role: string; multi?: { status: string; tasks: { title: string }[] } }[];
}

const PLAN = {
  parallel: true,
  tasks: [
    { title: "Prima parte", instructions: "Scrivi parti/a.txt", area: ["parti/a.txt"] },
    { title: "Seconda parte", instructions: "Scrivi parti/b.txt", area: ["parti/b.txt"] },
  ],
};

beforeAll(async () => {
  fake = await startFakeOpenAI();
  fake.models = [{ id: "fake-model", object: "model" }];
  // The coordinator answers with its plan at once, well within the first save's wait.
  fake.reply("/chat/completions", textReply([`\`\`\`json\n${JSON.stringify(PLAN)}\n\`\`\``]));
  folder = turnFolder("plan", fake);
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
    multi: true,
  });
  folder.place("chats/index.json", [{ id: TEAM, title: "Squadra", updatedAt: at }]);
});

afterAll(async () => {
  await gui?.close();
  await fake?.close();
  folder?.remove();
});

async function openTeam(session: GuiSession): Promise<void> {
  await (await session.find(`[data-chat="${TEAM}"]`)).click();
  await session.find(".chat-title-text, .chat-title-button", "Squadra");
}

it("a plan proposed at once is stored while it waits for «Accetta», and shows after a crash", async () => {
  const stored = () => folder.read<StoredChat>(`chats/${TEAM}.json`);
  gui = await startGui({ home: folder.home });
  await openTeam(gui);
  await (await gui.find("textarea.composer-field")).sendKeys("Dividi il lavoro", Key.ENTER);
  await gui.button("Accetta", ".multi-card");
  // Nothing but the plan comes after the message: the save that stores it is the turn's first
  // (after at most half a second) or, when the plan came later than that, the next one.
  const plan = await until(
    () => stored()?.messages.find((m) => m.multi?.status === "proposal")?.multi,
    60_000,
    "il piano salvato",
    { fake, state: () => JSON.stringify(stored()) },
  );
  expect(plan.tasks.map((t) => t.title)).toEqual(["Prima parte", "Seconda parte"]);

  gui.crash();
  await gui.close();
  gui = await startGui({ home: folder.home });
  await openTeam(gui);
  const card = await gui.find(".multi-card");
  expect(await card.getText()).toContain("Interrotto");
  expect(await gui.texts(".multi-card .multi-task")).toEqual([
    expect.stringContaining("Prima parte"),
    expect.stringContaining("Seconda parte"),
  ]);
  // Nothing waits for an answer any more: the plan can no longer be accepted.
  expect(await gui.run('return document.querySelectorAll(".multi-card .multi-actions button").length')).toBe(0);
});
