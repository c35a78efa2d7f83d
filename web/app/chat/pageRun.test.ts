import { afterEach, describe, expect, it, vi } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../../tests/support/node-facade";
import { createChatRuns } from "../../chat/chatRuns";
import { defaultConfig, type AppConfig } from "../../storage/config";
import type { AssistantMessage, ChatMessage, ChatRecord } from "../../storage/records";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { TurnInput } from "../../chat/chatTurn";
import type { ChatAppData } from "./chatView";
import { PendingAnswer } from "./pendingAnswers";
import { pageApproval, sendBlocker, sendChatTurn, type PageRunHost } from "./pageRun";

function config(extra: Partial<AppConfig> = {}): AppConfig {
  return {
    ...defaultConfig(),
    providers: [{ id: "p", name: "P", baseUrl: "http://127.0.0.1:9/v1", apiKey: "k" }],
    ...extra,
  };
}

function data(extra: Partial<AppConfig> = {}): ChatAppData {
  return {
    config: config(extra),
    models: [{ ref: "p::m", id: "m", providerId: "p", providerName: "P", context: 1000 }],
    assistants: [],
    spaces: [],
    skills: [],
    running: new Set(),
  };
}

const answer = (fields: Partial<AssistantMessage>): AssistantMessage => ({
  id: "a1",
  role: "assistant",
  content: "fatto",
  model: "m",
  createdAt: 2,
  ...fields,
});

function newChat(id: string, messages: ChatMessage[] = []): ChatRecord {
  return { id, title: "", messages, createdAt: 1, updatedAt: 1 };
}

const facades: NodeFacade[] = [];
afterEach(() => {
  for (const facade of facades.splice(0)) facade.dispose();
});

/** The chat file as the turn's saves left it. */
function storedChat(facade: NodeFacade, id: string): ChatRecord | null {
  const path = join(facade.dataFolder, "chats", `${id}.json`);
  return existsSync(path) ? (JSON.parse(readFileSync(path, "utf8")) as ChatRecord) : null;
}

function fakeHost(turn: (input: TurnInput) => Promise<ChatRecord>, extra: Partial<AppConfig> = {}) {
  const log: string[] = [];
  const facade = createNodeFacade();
  facades.push(facade);
  const runs = createChatRuns();
  let wasRunning = new Set<string>();
  runs.subscribe(() => {
    const now = runs.running();
    for (const id of now) if (!wasRunning.has(id)) log.push(`running ${id}`);
    for (const id of wasRunning) if (!now.has(id)) log.push(`stopped ${id}`);
    wasRunning = new Set(now);
  });
  const host: PageRunHost = {
    backend: { fetch: () => Promise.reject(new Error("no network")) },
    services: { backend: facade },
    data: () => data(extra),
    runs,
    stop: (id) => log.push(`stop ${id}`),
    updateChat: (c) => log.push(`update ${c.messages.length}`),
    saveChat: async (c) => void log.push(`save ${c.messages.length}${c.approval ? " auto" : ""}`),
    reloadChats: async () => void log.push("reload"),
    notify: (title, body) => log.push(`notify ${title} | ${body}`),
    showError: (t) => t && log.push(`error ${t}`),
    showInfo: (t) => t && log.push(`info ${t}`),
    setPhase: (_id, t) => log.push(`phase ${t ?? "-"}`),
    setAgents: () => undefined,
    setCompacting: () => undefined,
    followOn: () => log.push("follow"),
    confirm: async () => true,
    approveAlways: () => undefined,
    askUser: async () => "",
    propose: async () => true,
    noteLive: () => undefined,
    later: (show) => show(),
    runChatTurn: turn,
  };
  return { host, log, facade };
}

describe("the page's send path", () => {
  it("marks the chat running, stores the first update at once, stores the end and says it is done", async () => {
    const { host, log, facade } = fakeHost(async (input) => {
      const user: ChatMessage = { id: "u1", role: "user", content: input.text, createdAt: 1 };
      input.onUpdate({ ...input.chat, messages: [user] });
      input.onPhase?.("Leggo la memoria…");
      // The first update is stored at once, before the turn goes on.
      await vi.waitFor(() => expect(storedChat(facade, "s1")?.messages).toHaveLength(1), { timeout: 15_000 });
      await vi.waitFor(() => expect(log).toContain("reload"), { timeout: 15_000 });
      return { ...input.chat, title: "Saluti", messages: [user, answer({})] };
    });
    await sendChatTurn(host, { chat: newChat("s1"), text: "ciao" });
    expect(log).toEqual([
      "follow",
      "running s1",
      "update 1",
      "phase Leggo la memoria…",
      "reload",
      "update 2",
      "update 2",
      "notify Fatto: Saluti | fatto",
      "stopped s1",
      "phase -",
      "reload",
    ]);
    expect(storedChat(facade, "s1")).toMatchObject({ title: "Saluti", messages: [{ id: "u1" }, { id: "a1" }] });
  });

  it("notifies an error answer, and nothing after a stop", async () => {
    const failing = fakeHost(async (input) => ({
      ...input.chat,
      messages: [answer({ content: "", error: "HTTP 500" })],
    }));
    await sendChatTurn(failing.host, { chat: newChat("s2"), text: "x" });
    expect(failing.log).toContain("notify Interrotto da un errore: Nuova chat | HTTP 500");

    const stopped = fakeHost(async (input) => input.chat);
    stopped.host.runChatTurn = async (input) => {
      stopped.host.runs.stop(input.chat.id);
      return { ...input.chat, messages: [answer({ content: "Generazione interrotta." })] };
    };
    await sendChatTurn(stopped.host, { chat: newChat("s3"), text: "x" });
    expect(stopped.log.some((l) => l.startsWith("notify"))).toBe(false);
  });

  it("shows a thrown failure and still cleans up", async () => {
    const { host, log } = fakeHost(async () => {
      throw new Error("rotto");
    });
    await sendChatTurn(host, { chat: newChat("s4"), text: "x" });
    expect(log.slice(-4)).toEqual(["stopped s4", "error rotto", "phase -", "reload"]);
  });

  it("keeps the chat's automatic approval on the stored record", async () => {
    const { host, facade } = fakeHost(async (input) => ({ ...input.chat, messages: [answer({})] }));
    await sendChatTurn(host, { chat: { ...newChat("s5"), approval: "auto" }, text: "x" });
    expect(storedChat(facade, "s5")).toMatchObject({ approval: "auto", messages: [{ id: "a1" }] });
  });

  it("hands the records of one task to the page as one update, and the stored end at once", async () => {
    const tasks: (() => void)[] = [];
    const { host, log } = fakeHost(async (input) => {
      const user: ChatMessage = { id: "u1", role: "user", content: input.text, createdAt: 1 };
      // The pieces of an answer that arrived together.
      input.onUpdate({ ...input.chat, messages: [user] });
      input.onUpdate({ ...input.chat, messages: [user, answer({ content: "" })] });
      input.onUpdate({ ...input.chat, messages: [user, answer({ content: "fat" })] });
      expect(log.filter((l) => l.startsWith("update"))).toEqual([]);
      for (const run of tasks.splice(0)) run();
      expect(log.filter((l) => l.startsWith("update"))).toEqual(["update 2"]);
      input.onUpdate({ ...input.chat, messages: [user, answer({ content: "fatto" })] });
      return { ...input.chat, messages: [user, answer({}), answer({ id: "a2" })] };
    });
    host.later = (run) => void tasks.push(run);
    await sendChatTurn(host, { chat: newChat("s7"), text: "x" });
    // The end is shown before the notification, without waiting for the task queue.
    const shown = log.filter((l) => l.startsWith("update") || l.startsWith("notify"));
    expect(shown).toEqual(["update 2", "update 3", "notify Fatto: Nuova chat | fatto"]);
    for (const run of tasks.splice(0)) run();
    expect(log.filter((l) => l.startsWith("update"))).toEqual(["update 2", "update 3"]);
  });

  it("goes on quietly when the automatic compaction fails", async () => {
    const turn = vi.fn(async (input: TurnInput) => ({ ...input.chat, messages: [...input.chat.messages, answer({})] }));
    const { host, log } = fakeHost(turn);
    const history: ChatMessage[] = [];
    for (let i = 0; i < 4; i++) {
      history.push({ id: `u${i}`, role: "user", content: "domanda", createdAt: 1 });
      history.push(answer({ id: `a${i}`, usage: { input: 950, output: 10, context: 950 } }));
    }
    // The provider cannot be reached: the summary fails, the turn runs with the chat as it was.
    await sendChatTurn(host, { chat: { ...newChat("s8", history), model: "p::m" }, text: "x" });
    expect(turn).toHaveBeenCalledOnce();
    expect(turn.mock.calls[0][0].chat.summary).toBeUndefined();
    expect(log.filter((l) => l.startsWith("error"))).toEqual([]);
  });

  it("runs nothing without a resolvable model", async () => {
    const turn = vi.fn();
    const { host } = fakeHost(turn, { providers: [] });
    await sendChatTurn(host, { chat: newChat("s6"), text: "x" });
    expect(turn).not.toHaveBeenCalled();
  });
});

describe("send precondition and approvals", () => {
  it.each([
    ["a resolvable model", {}, {}, null],
    ["no provider at all", { providers: [] }, {}, "Scegli un modello prima di inviare."],
    [
      "a model of a provider gone",
      {},
      { model: "gone::m" },
      "Il provider del modello «m» non è più configurato: scegli un altro modello.",
    ],
    [
      "a broken schema",
      {},
      { schema: { name: "r", text: "[1]" } },
      "Lo JSON Schema della chat non è valido: Lo schema deve essere un oggetto JSON ({ … }).",
    ],
  ] as const)("with %s", (_label, cfg, chatFields, expected) => {
    const d = data(cfg as Partial<AppConfig>);
    if ("providers" in cfg) d.models = [];
    expect(sendBlocker({ ...newChat("b"), ...chatFields }, d)).toBe(expected);
  });

  it("lets automatic approval through except destructive commands, and gives agents a stop", async () => {
    const { host } = fakeHost(async (i) => i.chat);
    const asked: unknown[] = [];
    host.confirm = async (_request, options) => {
      asked.push(options.onStop !== undefined);
      return false;
    };
    host.runs.approvals.set("ap", "auto");
    const approve = pageApproval(host, "ap", new AbortController().signal);
    expect(await approve({ kind: "command", command: "ls", cwd: "/" })).toBe(true);
    expect(await approve({ kind: "command", command: "rm -rf build", cwd: "/", agent: "A" })).toBe(false);
    expect(asked).toEqual([true]);
  });
});

describe("pending questions", () => {
  it("answers only its own chat and fails with Interrotto on abort", async () => {
    const pending = new PendingAnswer<string>();
    const first = pending.open("c1");
    expect(pending.answer("c2", "no")).toBe(false);
    expect(pending.answer("c1", "sì")).toBe(true);
    await expect(first).resolves.toBe("sì");

    const controller = new AbortController();
    const second = pending.open("c1", controller.signal);
    controller.abort();
    await expect(second).rejects.toThrow("Interrotto");
    expect(pending.current()).toBeNull();
  });
});
