// The running map and the one send path, on a real data folder and the fake provider: a
// rename or a move while a turn runs, stops, and a caller that refuses a busy chat.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startFakeOpenAI, textReply, type FakeOpenAI, toolCallReply } from "../../tests/fake-openai";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { loadChat, saveChat } from "../storage/chats";
import { defaultConfig } from "../storage/config";
import type { ChatRecord } from "../storage/records";
import { runTurn } from "../engine/turn";
import { createChatRuns, type ChatRuns } from "./chatRuns";
import { sendChat, type SendData } from "./sendChat";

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

/** The application state a send reads: the fake provider's model, memory off. */
function sendData(features: Record<string, boolean> = {}): SendData {
  return {
    config: {
      ...defaultConfig(),
      providers: [{ id: "p", name: "P", baseUrl: fake.baseUrl, apiKey: "sk-test" }],
      defaultModel: "p::m",
      features: { memory: false, ...features },
    },
    models: [],
    assistants: [],
    spaces: [],
    skills: [],
  };
}

/** A turn whose model call waits until `open` is called; `shown` gets every published record. */
function heldTurn(chat: ChatRecord) {
  let open: () => void = () => undefined;
  const opened = new Promise<void>((resolve) => (open = resolve));
  const shown: ChatRecord[] = [];
  const done = sendChat(
    {
      runs,
      services: {
        backend: facade,
        runTurn: async (options) => {
          await opened;
          return runTurn(options);
        },
      },
      data: () => sendData(),
      confirm: () => async () => false,
      publish: (record) => void shown.push(record),
    },
    { chat, text: "Ciao" },
  );
  return { open, done, shown };
}

describe("a turn and the chat's settings changed meanwhile", () => {
  it("a rename or a move made while the turn runs stays in the stored chat and in what the page shows", async () => {
    fake.reply("/chat/completions", textReply(["Fatto."]));
    const before: ChatRecord = { id: CHAT, title: "Vecchio", messages: [], createdAt: 1, updatedAt: 1, spaceId: "s1" };
    await saveChat(facade, before);
    const turn = heldTurn(before);
    await vi.waitFor(async () => expect((await loadChat(facade, CHAT))?.messages).toHaveLength(1), { timeout: 15_000 });

    // As the state's rename and move do: the record is written and the running chat told.
    const current = (await loadChat(facade, CHAT)) as ChatRecord;
    const { spaceId: _, ...moved } = current;
    await saveChat(facade, { ...moved, title: "Nuovo" });
    runs.amend(CHAT, { title: "Nuovo", spaceId: undefined });

    turn.open();
    await turn.done;
    const stored = await loadChat(facade, CHAT);
    expect(stored?.title).toBe("Nuovo");
    expect(stored).not.toHaveProperty("spaceId");
    expect(stored?.messages.map((m) => m.role)).toEqual(["user", "assistant"]);
    expect(turn.shown.at(-1)?.title).toBe("Nuovo");
    expect(turn.shown.at(-1)).not.toHaveProperty("spaceId");
  });

  it("a stored rename survives even a turn that knows nothing of it", async () => {
    fake.reply("/chat/completions", textReply(["Fatto."]));
    const before: ChatRecord = { id: CHAT, title: "Vecchio", messages: [], createdAt: 1, updatedAt: 1 };
    await saveChat(facade, before);
    const turn = heldTurn(before);
    await vi.waitFor(async () => expect((await loadChat(facade, CHAT))?.messages).toHaveLength(1), { timeout: 15_000 });
    const current = (await loadChat(facade, CHAT)) as ChatRecord;
    await saveChat(facade, { ...current, title: "Da un'altra parte" });
    turn.open();
    await turn.done;
    expect(await loadChat(facade, CHAT)).toMatchObject({
      title: "Da un'altra parte",
      messages: [{ role: "user" }, { role: "assistant" }],
    });
  });
});

describe("the running map", () => {
  it.each([
    ["the person's stop ends only the turn in progress", false, false],
    ["a removal's stop also ends the turns waiting after it", true, true],
  ])("%s", async (_name, queued, waitingStopped) => {
    const signals: AbortSignal[] = [];
    const body = (run: { signal: AbortSignal }) => {
      signals.push(run.signal);
      return new Promise<void>((done) =>
        run.signal.aborted ? done() : run.signal.addEventListener("abort", () => done()),
      );
    };
    const first = runs.run(CHAT, body);
    const second = runs.run(CHAT, async (run) => void signals.push(run.signal));
    await vi.waitFor(() => expect(signals).toHaveLength(1), { timeout: 15_000 });
    runs.stop(CHAT, queued);
    await Promise.all([first, second]);
    expect(signals.map((signal) => signal.aborted)).toEqual([true, waitingStopped]);
  });

  it("a caller that refuses a busy chat starts nothing", async () => {
    let release: () => void = () => undefined;
    const first = runs.run(CHAT, () => new Promise<void>((done) => (release = done)));
    expect(runs.runIfIdle(CHAT, async () => "x")).toBeNull();
    await vi.waitFor(() => expect(runs.isRunning(CHAT)).toBe(true), { timeout: 15_000 });
    release();
    await first;
    await expect(runs.runIfIdle(CHAT, async () => "x")).resolves.toBe("x");
  });
});

describe("what a turn records reaches the file as it happens", () => {
  it("a file change and its tool result are stored before the turn's next request ends", async () => {
    const work = mkdtempSync(join(tmpdir(), "pelmora-durable-"));
    try {
      const write = toolCallReply("write_file", { path: "nota.txt", content: "scritto" }, "c1");
      // The second request never ends by itself: the program could be killed right now.
      fake.reply("/chat/completions", write, { chunks: [], hang: true });
      const chat: ChatRecord = { id: CHAT, title: "", messages: [], createdAt: 1, updatedAt: 1, workspace: work };
      const done = sendChat(
        {
          runs,
          services: { backend: facade },
          data: () => sendData({ planMode: false }),
          confirm: () => async () => true,
          publish: () => undefined,
        },
        { chat, text: "Scrivi la nota" },
      );
      await vi.waitFor(() => expect(fake.requests).toHaveLength(2), { timeout: 5000 });
      await vi.waitFor(
        async () => {
          const stored = await loadChat(facade, CHAT);
          expect(stored?.changes?.map((c) => c.path)).toEqual(["nota.txt"]);
          expect(stored?.messages.find((m) => m.role === "tool")).toMatchObject({ content: "File creato: nota.txt" });
        },
        { timeout: 5000 },
      );
      runs.stop(CHAT);
      await done;
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  });
});

describe("the person's message", () => {
  it("is stored before the automatic compaction that runs ahead of the turn", async () => {
    const window = 1000;
    const earlier: ChatRecord["messages"] = [];
    for (let i = 0; i < 5; i++) {
      earlier.push({ id: `u${i}`, role: "user", content: `Domanda ${i}`, createdAt: 1 });
      earlier.push({
        id: `a${i}`,
        role: "assistant",
        content: `Risposta ${i}`,
        model: "m",
        createdAt: 1,
        usage: { input: 900, output: 10, context: 910 },
      });
    }
    const before: ChatRecord = { id: CHAT, title: "Lunga", messages: earlier, createdAt: 1, updatedAt: 1 };
    await saveChat(facade, before);
    // The summary's request never ends: the program could be killed while it runs.
    fake.reply("/chat/completions", { chunks: [], hang: true });
    const data = sendData();
    const done = sendChat(
      {
        runs,
        services: { backend: facade },
        data: () => ({ ...data, config: { ...data.config, contextWindow: window } }),
        confirm: () => async () => false,
        publish: () => undefined,
      },
      { chat: before, text: "Nuova domanda" },
    );
    await vi.waitFor(() => expect(fake.requests).toHaveLength(1), { timeout: 5000 });
    await vi.waitFor(
      async () => expect((await loadChat(facade, CHAT))?.messages.at(-1)).toMatchObject({ content: "Nuova domanda" }),
      { timeout: 5000 },
    );
    runs.stop(CHAT);
    const result = await done;
    // One message, kept through the compaction and the turn.
    const stored = (await loadChat(facade, CHAT)) as ChatRecord;
    expect(stored.messages.filter((m) => m.role === "user" && m.content === "Nuova domanda")).toHaveLength(1);
    expect(result.kind).toBe("done");
  });
});
