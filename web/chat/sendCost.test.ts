// What one send costs in a long chat, counted rather than timed: the reads and writes of the
// chat's file through the facade, and how often an earlier message is walked whole (copied,
// turned into text for the file or the request, measured). Scanning the history to build the
// request is fine; walking every earlier message again on every send, or on every streamed
// piece, is what made a send in a long chat slow.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeOpenAI, textReply, type FakeOpenAI } from "../../tests/fake-openai";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import type { BackendFacade } from "../backend/types";
import { chatPath, loadChat, loadChatIndex, saveChat } from "../storage/chats";
import { defaultConfig } from "../storage/config";
import type { ChatMessage, ChatRecord } from "../storage/records";
import { createChatRuns } from "./chatRuns";
import { sendChat, type SendData } from "./sendChat";

let fake: FakeOpenAI;
let facade: NodeFacade;

beforeAll(async () => (fake = await startFakeOpenAI()));
afterAll(() => fake.close());
beforeEach(() => (facade = createNodeFacade()));
afterEach(() => facade.dispose());

const CHAT = "lunga";

/** A facade that counts the reads and writes of the chat's file. */
function countingBackend(): { backend: BackendFacade; reads: () => number; writes: () => number } {
  let reads = 0;
  let writes = 0;
  const file = chatPath(CHAT);
  const backend: BackendFacade = {
    ...facade,
    read: (root, path) => ((reads += root === null && path === file ? 1 : 0), facade.read(root, path)),
    readBytes: (root, path) => ((reads += root === null && path === file ? 1 : 0), facade.readBytes(root, path)),
    readStamped: (root, path, stampOf) => (
      (reads += root === null && path === file ? 1 : 0),
      facade.readStamped(root, path, stampOf)
    ),
    write: (root, path, content) => (
      (writes += root === null && path === file ? 1 : 0),
      facade.write(root, path, content)
    ),
    writeBytes: (path, bytes) => ((writes += path === file ? 1 : 0), facade.writeBytes(path, bytes)),
  };
  return { backend, reads: () => reads, writes: () => writes };
}

/** `count` alternating questions and answers, each behind a proxy that counts the walks over all its keys. */
function countedHistory(count: number): { messages: ChatMessage[]; walks: () => number } {
  let walks = 0;
  const messages: ChatMessage[] = [];
  for (let i = 0; i < count; i++) {
    const message: ChatMessage =
      i % 2 === 0
        ? { id: `u${i}`, role: "user", content: `Domanda ${i}`, createdAt: i }
        : { id: `a${i}`, role: "assistant", content: `Risposta **${i}**`, model: "m", createdAt: i, endedAt: i };
    messages.push(
      new Proxy(message, {
        ownKeys(target) {
          walks++;
          return Reflect.ownKeys(target);
        },
      }),
    );
  }
  return { messages, walks: () => walks };
}

async function send(
  backend: BackendFacade,
  chat: ChatRecord,
  text: string,
  features = { memory: false },
): Promise<ChatRecord> {
  fake.reply("/chat/completions", textReply(["Fatto."]));
  const result = await sendChat(
    {
      runs: createChatRuns(),
      services: { backend },
      data: (): SendData => ({
        config: {
          ...defaultConfig(),
          providers: [{ id: "p", name: "P", baseUrl: fake.baseUrl, apiKey: "" }],
          defaultModel: "p::m",
          features,
        },
        models: [{ ref: "p::m", id: "m", providerId: "p", providerName: "P", context: 10_000_000 }],
        assistants: [],
        spaces: [],
        skills: [],
      }),
      confirm: () => async () => true,
      publish: () => undefined,
    },
    { chat, text },
  );
  if (result.kind !== "done") throw new Error(result.kind);
  return result.outcome.chat;
}

describe("one send in a long chat", () => {
  it.each([10, 400, 4_000])(
    "with %i messages: the file is written twice and never read, and no earlier message is walked again",
    async (count) => {
      const { backend, reads, writes } = countingBackend();
      const history = countedHistory(count);
      const chat: ChatRecord = { id: CHAT, title: "Lunga", messages: history.messages, createdAt: 1, updatedAt: 1 };
      await saveChat(backend, chat);
      await loadChatIndex(backend);
      // The first send may turn the history into its request form once.
      const after = await send(backend, chat, "prima");
      const [readsBefore, writesBefore, walksBefore] = [reads(), writes(), history.walks()];

      const final = await send(backend, after, "seconda");
      const walked = history.walks() - walksBefore;

      expect(final.messages.slice(0, count)).toEqual(chat.messages);
      expect(final.messages.slice(count).map((m) => m.role)).toEqual(["user", "assistant", "user", "assistant"]);
      expect(await loadChat(facade, CHAT)).toEqual(JSON.parse(JSON.stringify(final)));
      // The user's message is stored before the answer comes, the answer after: two writes.
      expect(writes() - writesBefore).toBe(2);
      expect(reads() - readsBefore).toBe(0);
      expect(walked).toBe(0);
    },
  );

  // The message is written once the answer has begun (its writing then does not hold the
  // answer back) or, for a provider that is slow to answer, after a bounded wait. An answer
  // that is whole as soon as it begins overtakes the message's save: one write holds both. On
  // a busy machine the quick answer may reach the turn after the wait or begin in a read of its
  // own, and then the message's save comes first as it should. Each save holds the newest
  // record: the message's may hold the answer begun. (When the wait ends is the recorder's, on
  // a clock of the test's own: turnRecorder.test.ts.)
  it.each([
    { slow: false, order: ["request", "answer", "write answer"] },
    { slow: true, order: ["request", "write message", "answer", "write answer"] },
  ])("stores the user's message before the answer, the answer after it: %o", async ({ slow, order }) => {
    const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
    const events: string[] = [];
    const file = chatPath(CHAT);
    // The slow provider answers only once the message is stored (at most a hang's margin).
    const messageStored = async () => {
      for (let waited = 0; !events.includes("write message") && waited < 30_000; waited += 20) await pause(20);
    };
    const backend: BackendFacade = {
      ...facade,
      // What the turn reads before its request (the memory) comes slowly, as over a busy bridge.
      read: async (root, path) => (await pause(20), facade.read(root, path)),
      findAgentsMd: async (root) => (await pause(20), facade.findAgentsMd(root)),
      fetch: async (input, init) => {
        events.push("request");
        const response = await facade.fetch(input, init);
        await (slow ? messageStored() : pause(60));
        events.push("answer");
        return response;
      },
      writeBytes: (path, bytes) => {
        const stored = JSON.parse(new TextDecoder().decode(bytes)) as ChatRecord;
        if (path === file) {
          // The final record's answer has ended; a save once the answer began holds some of it;
          // the message's own save (at the end of the wait) holds none of it yet.
          const last = stored.messages.at(-1);
          const answer = last?.role === "assistant" ? last : undefined;
          events.push(answer?.endedAt ? "write answer" : answer?.content ? "write begun" : "write message");
        }
        return facade.writeBytes(path, bytes);
      },
    };
    const chat: ChatRecord = {
      id: CHAT,
      title: "Lunga",
      messages: countedHistory(400).messages,
      createdAt: 1,
      updatedAt: 1,
    };
    await send(backend, chat, "domanda", { memory: true });
    if (!slow && events.includes("write message")) {
      expect(events.filter((e) => e !== "write message" && e !== "write begun")).toEqual(order);
    } else {
      expect(events.filter((e) => e !== "write begun")).toEqual(order);
    }
  });

  it("reads the file when this page has neither written nor read it", async () => {
    const { backend, reads } = countingBackend();
    const chat: ChatRecord = { id: CHAT, title: "Lunga", messages: [], createdAt: 1, updatedAt: 1 };
    // Written through another facade object over the same folder, as another program would.
    await saveChat(facade, chat);
    await send(backend, chat, "ciao");
    expect(reads()).toBeGreaterThan(0);
  });
});
