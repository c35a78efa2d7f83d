// The loop runner driven through the real chat orchestration against the fake provider;
// only the waits are the test's own, so retries of minutes take no time.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { failures, startFakeOpenAI, textReply, type FakeOpenAI, toolCallReply } from "../../../tests/fake-openai";
import { createNodeFacade, type NodeFacade } from "../../../tests/support/node-facade";
import type { AppConfig } from "../../storage/config";
import { loadChat, saveChat } from "../../storage/chats";
import type { AssistantMessage, ChatMessage, ChatRecord, LoopState, UserMessage } from "../../storage/records";
import type { SkillInfo } from "../../tools/toolbox";
import {
  appendUserMessage,
  executeTurn,
  prepareTurn,
  runChatTurn,
  turnSave,
  type TurnInput,
} from "../../chat/chatTurn";
import { createLoopHook, cyclicSkillMissing, LOOP_STARTED, loopClosed } from "./loopHook";
import { createLoopRunner, type LoopRunner } from "./loopRunner";

let fake: FakeOpenAI;
let facade: NodeFacade;
let waits: number[];
let onWait: (() => void) | undefined;
let runner: LoopRunner<TurnInput>;
let updates: ChatRecord[];

const SKILL: SkillInfo = {
  name: "Rifinitura",
  folder: "rifinitura",
  description: "",
  body: "Migliora un punto.",
  loop: true,
};
const PLAIN: SkillInfo = { name: "Note", folder: "note", description: "", body: "Prendi nota." };

beforeAll(async () => (fake = await startFakeOpenAI()));
afterAll(() => fake.close());
beforeEach(() => {
  facade = createNodeFacade();
  fake.requests.length = 0;
  waits = [];
  onWait = undefined;
  updates = [];
  runner = createLoopRunner<TurnInput, ReturnType<typeof appendUserMessage>, Awaited<ReturnType<typeof prepareTurn>>>({
    appendUserMessage,
    prepareTurn,
    executeTurn,
    saveChat: (chat) => saveChat(facade, chat),
    http: facade,
    wait: async (ms) => {
      waits.push(ms);
      onWait?.();
    },
  });
});
afterEach(() => facade.dispose());

function config(extra: Partial<AppConfig> = {}): AppConfig {
  return {
    providers: [{ id: "p", name: "", baseUrl: fake.baseUrl, apiKey: "sk-test" }],
    defaultModel: "p::m",
    mcpServers: {},
    ...extra,
  };
}

function input(chat: ChatRecord, extra: Partial<TurnInput> = {}): TurnInput {
  const cfg = extra.config ?? config();
  return {
    services: {
      backend: facade,
      loopHook: (handle, skills) =>
        createLoopHook({ handle, skills, maxLoopTurns: cfg.maxLoopTurns, save: turnSave(input(chat, extra)) }),
      runLoop: (i, c) => runner.continueLoop(i, c),
    },
    chat,
    text: "Migliora il testo",
    provider: cfg.providers[0],
    model: "m",
    config: cfg,
    skills: [SKILL, PLAIN],
    mcpNames: [],
    confirm: async () => false,
    signal: new AbortController().signal,
    onUpdate: (c) => updates.push(c),
    ...extra,
  };
}

function answer(extra: Partial<AssistantMessage> = {}): AssistantMessage {
  return { id: `a${Math.random()}`, role: "assistant", content: "fatto", model: "m", createdAt: 1, ...extra };
}

function loopChat(loop: Partial<LoopState>, last: AssistantMessage = answer()): ChatRecord {
  const user: UserMessage = { id: "u1", role: "user", content: "Migliora il testo", createdAt: 1 };
  return {
    id: "chat-1",
    title: "Testo",
    messages: [user, last],
    createdAt: 1,
    updatedAt: 1,
    memory: false,
    loop: { skill: "rifinitura", goal: "Testo migliore", turns: 1, limit: 50, status: "running", ...loop },
  };
}

/** The loop numbers and texts of the user messages the runner added. */
const loopMessages = (chat: ChatRecord) =>
  chat.messages
    .filter((m): m is UserMessage => m.role === "user" && m.loop !== undefined)
    .map((m) => [m.loop, m.content]);

const ok = () => textReply(["ok"]);

describe("loop runner", () => {
  it("goes on after a step-limit answer, pauses at the turn limit, and resuming raises the limit", async () => {
    const step = answer({ error: "Raggiunto il numero massimo…", errorKind: "limit" });
    fake.reply("/chat/completions", ok(), ok());
    const paused = await runner.continueLoop(input(loopChat({ limit: 3 }, step)), loopChat({ limit: 3 }, step));
    expect(loopMessages(paused)).toEqual([
      [2, "Continua il loop: giro 2."],
      [3, "Continua il loop: giro 3."],
    ]);
    expect(paused.loop).toEqual({
      skill: "rifinitura",
      goal: "Testo migliore",
      turns: 3,
      limit: 3,
      status: "paused",
      reason: "limit",
    });
    expect((await loadChat(facade, "chat-1"))?.loop?.status).toBe("paused");
    expect(updates.at(-1)).toEqual(paused);

    fake.reply("/chat/completions", ok(), ok(), ok());
    const again = await runner.resumeLoop(input(paused, { config: config({ maxLoopTurns: 3 }) }));
    expect(
      loopMessages(again)
        .slice(2)
        .map(([n]) => n),
    ).toEqual([4, 5, 6]);
    expect(again.loop).toMatchObject({ turns: 6, limit: 6, status: "paused", reason: "limit" });
  });

  it("retries a transient failure after growing waits with the same turn, pauses on any other error", async () => {
    // Turn 5 failed with a 503: retry turn 5 (30 s), again (60 s), then success; turn 6 fails
    // once (30 s again: the success reset the waits), then a 401 pauses at once.
    const failed = answer({ content: "", error: "503", errorKind: "retry" });
    fake.reply("/chat/completions", failures.overloaded(), ok(), failures.overloaded(), failures.unauthorized());
    const paused = await runner.continueLoop(
      input(loopChat({ turns: 5, limit: 7 }, failed)),
      loopChat({ turns: 5, limit: 7 }, failed),
    );
    expect(waits).toEqual([30_000, 60_000, 30_000]);
    expect(loopMessages(paused).map(([n]) => n)).toEqual([5, 5, 6, 6]);
    const last = paused.messages.at(-1) as AssistantMessage;
    expect(last.error).toContain("Incorrect API key");
    expect(paused.loop).toMatchObject({ turns: 6, status: "paused", reason: "error", error: last.error });

    // A resume does not look at the failed answer: it starts turn 7 at once.
    fake.reply("/chat/completions", ok());
    const resumed = await runner.resumeLoop(input(paused));
    expect(loopMessages(resumed).at(-1)).toEqual([7, "Continua il loop: giro 7."]);
    expect(resumed.loop).toEqual({
      skill: "rifinitura",
      goal: "Testo migliore",
      turns: 7,
      limit: 7,
      status: "paused",
      reason: "limit",
    });
  });

  it("gives up after five retries in a row", async () => {
    const failed = answer({ content: "", error: "503", errorKind: "retry" });
    fake.reply("/chat/completions", ...Array.from({ length: 5 }, failures.overloaded));
    const paused = await runner.continueLoop(input(loopChat({ turns: 2 }, failed)), loopChat({ turns: 2 }, failed));
    expect(waits).toEqual([30_000, 60_000, 120_000, 300_000, 600_000]);
    expect(paused.loop).toMatchObject({ status: "paused", reason: "error" });
    expect(loopMessages(paused)).toHaveLength(5);
  });

  it("a stop during a wait pauses with reason user and sends nothing more", async () => {
    const controller = new AbortController();
    onWait = () => controller.abort();
    const failed = answer({ content: "", error: "503", errorKind: "retry" });
    const phases: string[] = [];
    const chat = loopChat({ turns: 4 }, failed);
    const paused = await runner.continueLoop(
      input(chat, { signal: controller.signal, onPhase: (t) => phases.push(t) }),
      chat,
    );
    expect(phases).toEqual(["Errore temporaneo: il loop riprova tra 30 secondi."]);
    expect(paused.loop).toEqual({ ...chat.loop, status: "paused", reason: "user" });
    expect(paused.messages).toHaveLength(2);
    expect(fake.requests).toHaveLength(0);
  });

  it("a loop whose skill is gone pauses with one new message; a failure inside a turn pauses on the chat before it", async () => {
    const paused = loopChat({ turns: 2, limit: 2, status: "paused", reason: "limit" });
    const gone = await runner.resumeLoop(input(paused, { skills: [PLAIN] }));
    expect(loopMessages(gone)).toEqual([[3, "Continua il loop: giro 3."]]);
    expect(gone.loop).toMatchObject({
      status: "paused",
      reason: "error",
      error: "La skill del loop non è più disponibile in questa chat.",
    });

    const chat = loopChat({ turns: 2 });
    const base = input(chat);
    const broken = await runner.continueLoop(
      { ...base, services: { ...base.services, runTurn: () => Promise.reject(new Error("disco pieno")) } },
      chat,
    );
    expect(broken.messages).toEqual(chat.messages);
    expect(broken.loop).toMatchObject({ turns: 2, status: "paused", reason: "error", error: "disco pieno" });
  });

  it("returns a chat whose loop is not running as it is", async () => {
    for (const loop of [
      undefined,
      { status: "paused" as const, reason: "user" as const },
      { status: "done" as const },
    ]) {
      const chat = loop ? loopChat(loop) : { ...loopChat({}), loop: undefined };
      expect(await runner.continueLoop(input(chat), chat)).toBe(chat);
    }
    expect(fake.requests).toHaveLength(0);
  });
});

describe("loop tools", () => {
  it("loop_start in a chat turn starts the loop; loop_finish in the next turn ends it", async () => {
    fake.reply(
      "/chat/completions",
      toolCallReply("loop_start", { skill: "Rifinitura", goal: "  Testo migliore  " }),
      textReply(["Primo giro fatto."]),
      toolCallReply("loop_finish", { summary: "tutto a posto" }),
      textReply(["Chiuso."]),
    );
    const chat: ChatRecord = { id: "chat-2", title: "", messages: [], createdAt: 1, updatedAt: 1, memory: false };
    const done = await runChatTurn(input(chat, { config: config({ maxLoopTurns: 9 }) }));
    const tools = done.messages.filter((m): m is Extract<ChatMessage, { role: "tool" }> => m.role === "tool");
    expect(tools.map((m) => m.content)).toEqual([LOOP_STARTED, loopClosed("tutto a posto")]);
    expect(loopMessages(done)).toEqual([[2, "Continua il loop: giro 2."]]);
    expect(done.loop).toEqual({ skill: "rifinitura", goal: "Testo migliore", turns: 2, limit: 9, status: "done" });
    expect(fake.requests).toHaveLength(4);
    expect((await loadChat(facade, "chat-2"))?.loop?.status).toBe("done");
  });

  it("answers a second start, an unknown skill and a finish without a loop", async () => {
    let chat = loopChat({});
    const handle = {
      get chat() {
        return chat;
      },
      set: (c: ChatRecord) => (chat = c),
    };
    const hook = createLoopHook({ handle, skills: [SKILL, PLAIN], save: async () => undefined });
    expect(await hook.start("rifinitura", "x")).toBe("Un loop è già attivo in questa chat.");
    chat = { ...chat, loop: undefined };
    expect(() => hook.start("Note", "x")).toThrow(cyclicSkillMissing("Note", ["Rifinitura"]));
    expect(await hook.finish("x")).toBe("Nessun loop attivo.");
  });
});
