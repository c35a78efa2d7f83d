// A scheduled task falling due (on a fake clock) while the person's turn runs in the task's
// own chat: both go through the one send path, on a real data folder and the fake provider.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakeOpenAI, textReply, type FakeOpenAI } from "../../../tests/fake-openai";
import { createNodeFacade, type NodeFacade } from "../../../tests/support/node-facade";
import { noScreen } from "../../../tests/support/noScreen";
import { createChatRuns, type ChatRuns } from "../../chat/chatRuns";
import type { TurnServices } from "../../chat/chatTurn";
import { loadChat, saveChat } from "../../storage/chats";
import { defaultConfig, type AppConfig } from "../../storage/config";
import type { ChatRecord } from "../../storage/records";
import { runTurn } from "../../engine/turn";
import { sendChatTurn, type PageRunHost } from "../chat/pageRun";
import { runScheduledTask } from "./runTask";
import { createTaskScheduler } from "./scheduler";
import type { ScheduledTask } from "./taskRecord";
import { loadTasks, saveTask } from "./taskStore";

let fake: FakeOpenAI;
let facade: NodeFacade;
let runs: ChatRuns;

beforeAll(async () => (fake = await startFakeOpenAI()));
afterAll(() => fake.close());
beforeEach(() => {
  facade = createNodeFacade();
  runs = createChatRuns();
  fake.requests.length = 0;
});
afterEach(() => facade.dispose());

const CHAT = "chat-t";
const NOW = 1_750_000_000_000;

function config(): AppConfig {
  return {
    ...defaultConfig(),
    providers: [{ id: "p", name: "P", baseUrl: fake.baseUrl, apiKey: "sk-test" }],
    defaultModel: "p::m",
    features: { memory: false },
  };
}

/** A gate the page's turn waits at before it asks the model. */
function gate() {
  let open: () => void = () => undefined;
  const opened = new Promise<void>((resolve) => (open = resolve));
  return { open, opened };
}

function pageHost(services: TurnServices): PageRunHost {
  const cfg = config();
  return {
    ...noScreen,
    backend: facade,
    services,
    runs,
    data: () => ({
      config: cfg,
      models: [{ ref: "p::m", id: "m", providerId: "p", providerName: "P", context: 64_000 }],
      assistants: [],
      spaces: [],
      skills: [],
      running: runs.running(),
    }),
    stop: (id) => runs.stop(id),
    saveChat: (chat) => saveChat(facade, chat),
    showError: (text) => {
      if (text) throw new Error(text);
    },
  };
}

/** The page's services, whose model call waits at the gate. */
function gatedServices(wait: Promise<void>): TurnServices {
  return {
    backend: facade,
    runTurn: async (options) => {
      await wait;
      return runTurn(options);
    },
  };
}

function dueTask(): ScheduledTask {
  return {
    id: "task-1",
    name: "Rassegna",
    prompt: "Riassumi la giornata",
    startAt: NOW - 60_000,
    repeat: "days",
    every: 1,
    enabled: true,
    chatId: CHAT,
    mcpServers: [],
    skills: [],
    createdAt: 1,
    updatedAt: 1,
    nextRunAt: NOW - 1,
  };
}

const userTexts = (chat: ChatRecord | null) =>
  (chat?.messages ?? []).filter((m) => m.role === "user").map((m) => m.content);

describe("a task and a turn in one chat", () => {
  it("a task falling due during the person's turn in its chat waits, then runs on the stored chat", async () => {
    fake.reply("/chat/completions", textReply(["Risposta alla persona."]), textReply(["Risposta dell'attività."]));
    await saveTask(facade, dueTask());
    const held = gate();
    const chat: ChatRecord = { id: CHAT, title: "", messages: [], createdAt: 1, updatedAt: 1 };
    const page = sendChatTurn(pageHost(gatedServices(held.opened)), { chat, text: "Ciao" });
    await vi.waitFor(() => expect(runs.isRunning(CHAT)).toBe(true), { timeout: 15_000 });

    const cfg = config();
    const events: string[] = [];
    const scheduler = createTaskScheduler({
      store: facade,
      clock: { now: () => NOW },
      config: () => cfg,
      skills: () => [],
      models: () => [],
      mcpNames: () => [],
      runTask: (task, context) =>
        runScheduledTask(task, context, { runs, services: { backend: facade }, now: () => NOW }),
      updateChat: () => undefined,
      notify: (title) => events.push(title),
      reload: () => undefined,
    });
    const check = scheduler.check();
    // The scheduler reads the stored tasks first, so the task joins the chat's queue only after
    // that read; wait for it rather than for a fixed time, which a loaded machine can outlast.
    await vi.waitFor(() => expect(scheduler.runningTasks.has("task-1")).toBe(true), { timeout: 15_000 });
    // The task is queued behind the turn: nothing of it has reached the model or the chat.
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(fake.requests).toHaveLength(0);
    expect(scheduler.runningTasks.has("task-1")).toBe(true);
    expect(runs.running()).toEqual(new Set([CHAT]));

    held.open();
    await Promise.all([page, check]);
    const stored = await loadChat(facade, CHAT);
    expect(userTexts(stored)).toEqual(["Ciao", "Riassumi la giornata"]);
    expect(stored?.messages.filter((m) => m.role === "assistant").map((m) => m.content)).toEqual([
      "Risposta alla persona.",
      "Risposta dell'attività.",
    ]);
    expect(events).toEqual(["Attività completata: Rassegna"]);
    expect((await loadTasks(facade))[0].lastError).toBeUndefined();
    expect(runs.running().size).toBe(0);
  });
});
