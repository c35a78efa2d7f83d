// Every caller of a chat turn (the chat page, Telegram, a scheduled task, a loop resumed on
// the page) goes through the one send path: the same precondition (a chat that cannot send
// runs nothing and the caller says why; one turn per chat), the same turn choice, the same
// request from the chat's setting, and the same saves. The model is a fake engine that
// records each request it is given and holds the turn at a gate.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../../tests/support/node-facade";
import { noScreen } from "../../../tests/support/noScreen";
import { createChatRuns, type ChatRuns } from "../../chat/chatRuns";
import {
  appendUserMessage,
  executeTurn,
  prepareTurn,
  type PreparedTurn,
  type TurnHandle,
  type TurnInput,
  type TurnServices,
} from "../../chat/chatTurn";
import { COORDINATOR_STEPS } from "../../chat/multiAgentTurn";
import type { TurnOptions } from "../../engine/turn";
import { saveChat } from "../../storage/chats";
import { defaultConfig, type AppConfig } from "../../storage/config";
import type { AssistantMessage, ChatMessage, ChatRecord } from "../../storage/records";
import type { SkillInfo } from "../../tools/toolbox";
import { messages } from "../../texts/index";
import { runRemote, type BotCore } from "../../telegram/telegramBotRemote";
import { sendChatTurn, type PageRunHost } from "../chat/pageRun";
import { createLoopRunner } from "../loop/loopRunner";
import { runScheduledTask } from "../tasks/runTask";
import { createTaskScheduler } from "../tasks/scheduler";
import type { ScheduledTask } from "../tasks/taskRecord";
import { loadTasks, saveTask } from "../tasks/taskStore";

const NOW = 1_750_000_000_000;
const LOOP_SKILL: SkillInfo = { name: "Giro", folder: "giro", description: "", body: "Fai un giro.", loop: true };

let facade: NodeFacade;
let runs: ChatRuns;
beforeEach(() => {
  facade = createNodeFacade();
  runs = createChatRuns();
});
afterEach(() => facade.dispose());

function config(): AppConfig {
  return {
    ...defaultConfig(),
    providers: [{ id: "p", name: "P", baseUrl: "http://127.0.0.1:9/v1", apiKey: "k" }],
    defaultModel: "p::m",
    features: { memory: false },
  };
}

const appData = () => ({
  config: config(),
  models: [{ ref: "p::m", id: "m", providerId: "p", providerName: "P", context: 64_000 }],
  assistants: [],
  spaces: [],
  skills: [LOOP_SKILL],
  chats: [],
  running: runs.running(),
});

/** The fake model: each request recorded, answered "fatto" once the gate opens. */
function fakeEngine() {
  const calls: TurnOptions[] = [];
  let open: () => void = () => undefined;
  const gate = new Promise<void>((resolve) => (open = resolve));
  const runTurn = async (options: TurnOptions): Promise<ChatMessage[]> => {
    calls.push(options);
    options.onRequest?.();
    await gate;
    const answer: AssistantMessage = {
      id: `a${calls.length}`,
      role: "assistant",
      content: "fatto",
      model: options.model,
      createdAt: 2,
    };
    const list = [...options.history, answer];
    options.onUpdate?.(list);
    return list;
  };
  return { calls, open, runTurn };
}

/** What the caller told its person (an error shown, a reply, a notification). */
type Told = string[];

interface Env {
  services: TurnServices;
  told: Told;
}

function servicesWith(runTurn: TurnServices["runTurn"]): TurnServices {
  const services: TurnServices = { backend: facade, runTurn };
  const loops = createLoopRunner<TurnInput, TurnHandle, PreparedTurn>({
    appendUserMessage,
    prepareTurn,
    executeTurn,
    saveChat: (chat) => saveChat(facade, chat),
    http: facade,
    wait: async () => undefined,
  });
  services.runLoop = (input, chat) => loops.continueLoop(input, chat);
  services.resumeLoop = (input) => loops.resumeLoop(input);
  return services;
}

function pageHost(env: Env): PageRunHost {
  return {
    ...noScreen,
    backend: facade,
    services: env.services,
    runs,
    data: appData,
    stop: (id) => runs.stop(id),
    saveChat: (chat) => saveChat(facade, chat),
    showError: (text) => void (text && env.told.push(text)),
  };
}

function telegramBot(env: Env, chat: ChatRecord): BotCore {
  const reply = async (_to: number, text: string) => void env.told.push(text);
  return {
    running: true,
    api: { typing: async () => true },
    deps: {
      get: appData,
      saveConfig: async () => undefined,
      confirm: async () => false,
      runs,
      stop: (id: string) => runs.stop(id),
      updateChat: () => undefined,
      reloadChats: () => undefined,
      onStatus: () => undefined,
      onNotice: () => undefined,
    },
    options: { services: env.services },
    clock: { now: () => NOW, after: () => () => undefined, every: () => () => undefined, sleep: async () => undefined },
    pending: new Map(),
    pendingText: undefined,
    remoteChat: undefined,
    nextId: () => "1",
    reply,
    // The answer sent back: not something the caller tells about the send itself.
    sendHtml: async (to: number) => ({ message_id: 1, chat: { id: to } }),
    edit: async () => undefined,
    activeChat: async () => chat,
    setActiveChat: () => undefined,
    saveState: async () => undefined,
  } as unknown as BotCore;
}

function taskOf(chat: ChatRecord, text: string): ScheduledTask {
  return {
    id: "task-1",
    name: "Rassegna",
    prompt: text,
    startAt: NOW - 60_000,
    repeat: "days",
    every: 1,
    enabled: true,
    chatId: chat.id,
    mcpServers: [],
    skills: [],
    createdAt: 1,
    updatedAt: 1,
  };
}

async function runTask(env: Env, chat: ChatRecord, text: string): Promise<void> {
  const task = taskOf(chat, text);
  await saveTask(facade, task);
  const scheduler = createTaskScheduler({
    store: facade,
    clock: { now: () => NOW },
    config,
    skills: () => [],
    models: () => appData().models,
    mcpNames: () => [],
    runTask: (t, context) => runScheduledTask(t, context, { runs, services: env.services, now: () => NOW }),
    updateChat: () => undefined,
    notify: () => undefined,
    reload: () => undefined,
  });
  await scheduler.runTaskNow(task);
  const error = (await loadTasks(facade))[0].lastError;
  if (error) env.told.push(error);
}

interface Caller {
  name: string;
  /** Sends one turn of the stored chat. */
  send(env: Env, chat: ChatRecord, text: string): Promise<void>;
  /** Whether the caller can be asked about a multi-agent plan. */
  canPropose: boolean;
  /** A busy chat: "wait" runs the turn after the one in progress, "refuse" runs nothing. */
  busy: "wait" | "refuse";
  /** The user's message the turn records. */
  userText(text: string): string;
}

const callers: Caller[] = [
  {
    name: "the chat page",
    send: (env, chat, text) => sendChatTurn(pageHost(env), { chat, text }),
    canPropose: true,
    busy: "wait",
    userText: (text) => text,
  },
  {
    name: "Telegram",
    send: (env, chat, text) => runRemote(telegramBot(env, chat), 7, text),
    canPropose: true,
    busy: "refuse",
    userText: (text) => text,
  },
  {
    name: "a scheduled task",
    send: runTask,
    canPropose: false,
    busy: "wait",
    userText: (text) => text,
  },
  {
    name: "a loop resumed on the page",
    send: async (env, chat) => {
      const looping: ChatRecord = {
        ...chat,
        loop: { skill: "giro", goal: "giri", turns: 1, limit: 2, status: "paused", reason: "user" },
      };
      await saveChat(facade, looping);
      await sendChatTurn(pageHost(env), { chat: looping, text: "", resume: true });
    },
    canPropose: false,
    busy: "wait",
    userText: () => messages.loop.next(2),
  },
];

function chatFile(id: string): ChatRecord | null {
  const path = join(facade.dataFolder, "chats", `${id}.json`);
  return existsSync(path) ? (JSON.parse(readFileSync(path, "utf8")) as ChatRecord) : null;
}

const userTexts = (chat: ChatRecord | null) =>
  (chat?.messages ?? []).filter((m) => m.role === "user").map((m) => m.content);

async function storedChat(fields: Partial<ChatRecord> = {}): Promise<ChatRecord> {
  const chat: ChatRecord = { id: "c1", title: "Prova", messages: [], createdAt: 1, updatedAt: 1, ...fields };
  await saveChat(facade, chat);
  return chat;
}

describe.each(callers)("$name goes through the one send path", (caller) => {
  it("records the user's message while the turn runs, then the answer, with the chat's approval mode", async () => {
    const engine = fakeEngine();
    const env: Env = { services: servicesWith(engine.runTurn), told: [] };
    const chat = await storedChat({ approval: "auto" });
    const sent = caller.send(env, chat, "ciao");
    await vi.waitFor(() => expect(engine.calls).toHaveLength(1), { timeout: 15_000 });
    // The turn still holds: its message is on disk all the same.
    await vi.waitFor(() => expect(userTexts(chatFile("c1"))).toEqual([caller.userText("ciao")]), { timeout: 15_000 });
    engine.open();
    await sent;
    const stored = chatFile("c1");
    expect(stored?.messages.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(stored?.approval).toBe("auto");
    expect(env.told).toEqual([]);
  });

  it("asks the model with the chat's setting: its model and that model's context window", async () => {
    const engine = fakeEngine();
    engine.open();
    const env: Env = { services: servicesWith(engine.runTurn), told: [] };
    await caller.send(env, await storedChat(), "ciao");
    expect(engine.calls).toHaveLength(1);
    expect(engine.calls[0]).toMatchObject({ model: "m", contextWindow: 64_000 });
  });

  it("runs nothing for a chat whose answer schema is broken, and says why", async () => {
    const engine = fakeEngine();
    engine.open();
    const env: Env = { services: servicesWith(engine.runTurn), told: [] };
    await caller.send(env, await storedChat({ schema: { name: "r", text: "[1]" } }), "ciao");
    expect(engine.calls).toHaveLength(0);
    expect(chatFile("c1")?.messages).toEqual([]);
    expect(env.told).toEqual([
      "Lo JSON Schema della chat non è valido: Lo schema deve essere un oggetto JSON ({ … }).",
    ]);
  });

  it("runs one turn per chat: a busy chat waits or refuses, as the caller asks", async () => {
    const engine = fakeEngine();
    engine.open();
    const env: Env = { services: servicesWith(engine.runTurn), told: [] };
    const chat = await storedChat();
    let release: () => void = () => undefined;
    const other = runs.run("c1", () => new Promise<void>((resolve) => (release = resolve)));
    const sent = caller.send(env, chat, "ciao");
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(engine.calls).toHaveLength(0);
    release();
    await Promise.all([other, sent]);
    if (caller.busy === "wait") {
      expect(engine.calls).toHaveLength(1);
      expect(env.told).toEqual([]);
    } else {
      expect(engine.calls).toHaveLength(0);
      expect(env.told).toEqual([messages.telegram.busy]);
    }
  });

  it("chooses the turn the same way: a multi-agent chat is planned first wherever a plan can be proposed", async () => {
    const engine = fakeEngine();
    engine.open();
    const env: Env = { services: servicesWith(engine.runTurn), told: [] };
    await caller.send(env, await storedChat({ multi: true }), "ciao");
    expect(engine.calls.length).toBeGreaterThan(0);
    expect(engine.calls[0].maxSteps === COORDINATOR_STEPS).toBe(caller.canPropose);
  });
});
