import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeOpenAI, textReply, type FakeOpenAI, toolCallReply } from "../../tests/fake-openai";
import { createNodeCommands } from "../../tests/support/node-commands";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { createNodeSnapshots } from "../../tests/support/node-snapshots";
import type { BackendFacade } from "../backend/types";
import { loadChat, saveChat } from "../storage/chats";
import { defaultConfig, type AppConfig } from "../storage/config";
import type { AssistantRecord, ChatRecord, WorkspaceRecord } from "../storage/records";
import { SKILLS_SECTION_LIMIT } from "../tools/skills";
import type { SkillInfo } from "../tools/toolbox";
import { appendUserMessage, resolveChatSettings, runChatTurn, type TurnInput } from "./chatTurn";
import { undoTurnAction, type UndoHost } from "./undoActions";

let fake: FakeOpenAI;
let facade: NodeFacade;
let backend: BackendFacade;
let root: string;

beforeAll(async () => (fake = await startFakeOpenAI()));
afterAll(() => fake.close());
beforeEach(() => {
  facade = createNodeFacade();
  backend = {
    ...facade,
    ...createNodeCommands(),
    ...createNodeSnapshots(facade.dataFolder),
    findAgentsMd: async () => [],
  };
  root = mkdtempSync(join(tmpdir(), "pelmora-chat-"));
});
afterEach(() => {
  facade.dispose();
  rmSync(root, { recursive: true, force: true });
});

function newChat(extra: Partial<ChatRecord> = {}): ChatRecord {
  return { id: "chat-1", title: "", messages: [], createdAt: 1, updatedAt: 1, workspace: root, ...extra };
}

function input(chat: ChatRecord, text: string, updates: ChatRecord[] = []): TurnInput {
  const config: AppConfig = {
    ...defaultConfig(),
    providers: [{ id: "p", name: "Fake", baseUrl: fake.baseUrl, apiKey: "sk-test" }],
    features: { memory: false },
  };
  return {
    services: { backend },
    chat,
    text,
    provider: config.providers[0],
    model: "fake-model",
    config,
    skills: [],
    mcpNames: [],
    confirm: async () => true,
    signal: new AbortController().signal,
    onUpdate: (c) => updates.push(c),
  };
}

describe("a chat turn", () => {
  it("records the writes, snapshots the folder before the first command, and undoes both", async () => {
    fake.reply(
      "/chat/completions",
      toolCallReply("write_file", { path: "a.txt", content: "v1" }),
      toolCallReply("run_command", { command: "echo made > b.txt" }),
      toolCallReply("run_command", { command: "echo again > c.txt" }),
      toolCallReply("write_file", { path: "a.txt", content: "v2" }),
      textReply(["Fatto."]),
    );
    const updates: ChatRecord[] = [];
    const chat = await runChatTurn(input(newChat(), "Crea i file", updates));

    // The first update already carries the user message, and the title comes from its text.
    expect(updates[0].messages.map((m) => m.role)).toEqual(["user"]);
    expect(updates[0].title).toBe("Crea i file");
    const turnId = chat.messages[0].id;
    expect(chat.changes?.map(({ path, before, after, turnId: t, root: r }) => ({ path, before, after, t, r }))).toEqual(
      [
        { path: "a.txt", before: null, after: "v1", t: turnId, r: root },
        { path: "a.txt", before: "v1", after: "v2", t: turnId, r: root },
      ],
    );
    // One snapshot per turn, taken after the first write and before the first command.
    expect(chat.snapshots).toHaveLength(1);
    const [snapshot] = chat.snapshots!;
    expect(snapshot).toMatchObject({ turnId, root, command: "echo made > b.txt", files: 1, complete: true });
    expect(chat.changes![0].at).toBeLessThan(snapshot.at);
    expect(chat.changes![1].at).toBeGreaterThan(snapshot.at);
    const copy = join(facade.dataFolder, "snapshots", chat.id, snapshot.id, "files");
    expect(readFileSync(join(copy, "a.txt"), "utf8")).toBe("v1");
    expect(existsSync(join(copy, "b.txt"))).toBe(false);
    expect(chat.messages.at(-1)).toMatchObject({ role: "assistant", content: "Fatto." });

    await saveChat(facade, chat);
    expect(await loadChat(facade, chat.id)).toEqual(chat);

    // Undo through the snapshot: the commands' files go, then the write made before it.
    let state = chat;
    const asked: string[] = [];
    const info: (string | null)[] = [];
    const host: UndoHost = {
      backend,
      chat: () => state,
      isRunning: () => false,
      updateChat: (c) => (state = c),
      saveChat: (c) => saveChat(facade, c),
      askConfirm: async (message) => (asked.push(message), true),
      showError: (text) => expect(text).toBeNull(),
      showInfo: (text) => info.push(text),
    };
    await undoTurnAction(host, turnId);
    expect(asked).toEqual([
      "La cartella tornerà com'era prima dei comandi di questo messaggio: 1 file ripristinato e 2 file creati dopo eliminati.\n\nContinuare?",
    ]);
    expect(existsSync(join(root, "a.txt")) || existsSync(join(root, "b.txt")) || existsSync(join(root, "c.txt"))).toBe(
      false,
    );
    expect(state.changes).toEqual([]);
    expect(state.snapshots).toEqual([]);
    expect(existsSync(join(facade.dataFolder, "snapshots", chat.id, snapshot.id))).toBe(false);
    expect(info).toEqual(["Cartella ripristinata com'era prima dei comandi."]);
    expect((await loadChat(facade, chat.id))?.changes).toEqual([]);
  });

  it("tells the user when memory could not be read and still answers", async () => {
    mkdirSync(join(facade.dataFolder, "MEMORY.md"));
    fake.reply("/chat/completions", textReply(["Ciao."]));
    const turn = input(newChat({ workspace: undefined }), "Ciao");
    turn.config = { ...turn.config, features: {} };
    const chat = await runChatTurn(turn);
    const user = chat.messages[0];
    expect(user.role === "user" && user.notice).toMatch(/^Memoria globale non usata in questa risposta\. /);
    expect(chat.messages.at(-1)).toMatchObject({ content: "Ciao." });
  });

  it.each([
    // Hundreds of skills within their own limits pass the section's bound.
    { window: 128_000, count: 652, listed: 66 },
    // A small window leaves room for fewer: the prompt and the tools come first.
    { window: 3_000, count: 40, listed: 22 },
  ])(
    "lists the skills the system prompt has room for ($window tokens), names the rest, keeps them loadable",
    async ({ window, count, listed }) => {
      const skills: SkillInfo[] = Array.from({ length: count }, (_, i) => ({
        name: `skill-${String(i).padStart(3, "0")}`,
        description: "d".repeat(280),
        body: `Istruzioni ${i}`,
        folder: `s${i}`,
      }));
      fake.reply(
        "/chat/completions",
        toolCallReply("load_skill", { name: skills[count - 1].name }),
        textReply(["Ciao."]),
      );
      const seen = fake.requests.length;
      const chat = await runChatTurn({ ...input(newChat(), "Ciao"), skills, contextWindow: window });
      const [first] = fake.requests.slice(seen) as { json?: { messages: { content: string }[] } }[];
      const system = first.json!.messages[0].content;
      const tools = JSON.stringify((first.json as { tools?: unknown }).tools).length;
      const section = system.slice(system.indexOf("## Skill disponibili"), system.indexOf("\n\nData di oggi"));
      expect(section.length).toBeLessThanOrEqual(SKILLS_SECTION_LIMIT);
      expect(system.length + tools).toBeLessThanOrEqual(4 * 0.85 * window);
      const shown = skills.filter((s) => system.includes(`**${s.name}**`));
      expect(shown).toEqual(skills.slice(0, listed));
      const user = chat.messages[0];
      const first10 = skills.slice(listed, listed + 10).map((s) => `«${s.name}»`);
      expect(user.role === "user" && user.notice).toBe(
        `${count - listed} skill non sono elencate al modello per mancanza di spazio (${first10.join(", ")} e altre ${count - listed - 10}): restano caricabili se le chiedi per nome.`,
      );
      // A skill left out of the list is still found by name.
      expect(chat.messages.find((m) => m.role === "tool")?.content).toBe(`Istruzioni ${count - 1}`);
    },
  );

  it.each([
    ["a 100-character text", "x".repeat(100), `${"x".repeat(57)}…`],
    ["Markdown", "## Titolo con **grassetto** e [link](http://a)", "Titolo con grassetto e link"],
    ["images only", "", "Nuova chat"],
  ])("titles a new chat from %s", (_, text, title) => {
    const handle = appendUserMessage({
      ...input(newChat(), text),
      images: text ? undefined : [{ file: "f", name: "n", mime: "image/png" }],
    });
    expect(handle.chat.title).toBe(title);
  });
});

describe("resolveChatSettings", () => {
  const skill = (folder: string): SkillInfo => ({ name: folder, description: "", body: "", folder });
  const skills = [skill("a"), skill("b")];
  const assistant = (extra: Partial<AssistantRecord>): AssistantRecord => ({
    id: "as",
    name: "A",
    systemPrompt: "",
    skills: [],
    mcpServers: [],
    createdAt: 0,
    updatedAt: 0,
    ...extra,
  });
  const space = (extra: Partial<WorkspaceRecord>): WorkspaceRecord => ({
    id: "s",
    name: "S",
    createdAt: 0,
    updatedAt: 0,
    ...extra,
  });

  it.each([
    [
      "an assistant's empty lists win over the workspace's",
      assistant({}),
      space({ skills: ["a"], mcpServers: ["m1"] }),
      [],
      [],
    ],
    ["a workspace with nothing ticked gives everything", undefined, space({}), ["a", "b"], ["m1", "m2"]],
    [
      "lists keep their own order",
      assistant({ skills: ["b"], mcpServers: ["m2", "gone", "m1"] }),
      undefined,
      ["b"],
      ["m2", "m1"],
    ],
  ])("%s", (_, a, s, wantSkills, wantMcp) => {
    const settings = resolveChatSettings(newChat(), a, skills, ["m1", "m2"], s);
    expect(settings.skills.map((x) => x.folder)).toEqual(wantSkills);
    expect(settings.mcpServers).toEqual(wantMcp);
  });

  it("an empty knowledge id on the chat means no knowledge, whatever the assistant has", () => {
    expect(
      resolveChatSettings(newChat({ knowledgeId: "" }), assistant({ knowledgeId: "k" }), [], [], undefined).knowledgeId,
    ).toBeUndefined();
    expect(
      resolveChatSettings(newChat(), assistant({ knowledgeId: "k" }), [], [], space({ knowledgeId: "w" })).knowledgeId,
    ).toBe("k");
  });
});
