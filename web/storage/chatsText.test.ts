import { describe, expect, it } from "vitest";
import { toJsonText, type DataStore } from "./dataJson";
import { runNextTask } from "./nextTask";
import type { ChatMessage, ChatRecord } from "./records";
import { chatJsonBytes, chatJsonText, writeChatFile } from "./chatsText";

const question: ChatMessage = { id: "u1", role: "user", content: 'riga\n"citata"\t€ 😀', createdAt: 1 };
const answer: ChatMessage = {
  id: "a1",
  role: "assistant",
  content: "",
  model: "m",
  createdAt: 2,
  toolCalls: [{ id: "c1", name: "read_file", arguments: '{"path":"a\\nb"}' }],
  usage: { input: 1, output: 2 },
  error: undefined,
};
const result: ChatMessage = {
  id: "t1",
  role: "tool",
  toolCallId: "c1",
  toolName: "read_file",
  content: "",
  createdAt: 3,
};

const records: [string, ChatRecord][] = [
  ["no messages", { id: "c", title: "", messages: [], createdAt: 0, updatedAt: 0 }],
  [
    "messages and every other kind of key",
    {
      id: "c",
      title: 'Titolo con "virgolette"\ne a capo',
      messages: [question, answer, result],
      createdAt: 0,
      updatedAt: 9,
      summary: { text: "riassunto", upToId: "u1", at: 4 },
      changes: [{ path: "a.txt", before: null, after: "x", turnId: "u1", root: "/w", at: 1 }],
      spaceId: undefined,
      params: {},
      memoryChanges: [],
    },
  ],
  [
    "messages not first, a missing entry in the list",
    {
      title: "t",
      id: "c",
      messages: [question, undefined as unknown as ChatMessage],
      createdAt: 0,
      updatedAt: 0,
    },
  ],
];

describe("chatJsonText", () => {
  const utf8 = (text: string) => new TextEncoder().encode(text);

  it.each(records)("%s: the same text and bytes as every record's", (_name, chat) => {
    expect(chatJsonText(chat)).toBe(toJsonText(chat));
    expect(chatJsonBytes(chat)).toEqual(utf8(toJsonText(chat)));
  });

  it("gives the same text and bytes again once its messages' are kept, and for a longer list", () => {
    const chat: ChatRecord = { id: "c", title: "", messages: [question, answer], createdAt: 0, updatedAt: 0 };
    chatJsonText(chat);
    chatJsonBytes(chat);
    expect(chatJsonText(chat)).toBe(toJsonText(chat));
    expect(chatJsonBytes(chat)).toEqual(utf8(toJsonText(chat)));
    const longer = { ...chat, messages: [...chat.messages, result], updatedAt: 5 };
    expect(chatJsonText(longer)).toBe(toJsonText(longer));
    expect(chatJsonBytes(longer)).toEqual(utf8(toJsonText(longer)));
  });
});

describe("chatJsonBytes of a chat that changes", () => {
  const utf8 = (text: string) => new TextEncoder().encode(text);
  const user = (id: string, content: string): ChatMessage => ({ id, role: "user", content, createdAt: 1 });
  const reply = (id: string, content: string, extra: Partial<ChatMessage> = {}): ChatMessage =>
    ({ id, role: "assistant", content, createdAt: 2, ...extra }) as ChatMessage;
  const call = (id: string, callId: string): ChatMessage =>
    reply(id, "", { toolCalls: [{ id: callId, name: "run_command", arguments: '{"command":"ls"}' }] });
  const tool = (id: string, callId: string, content: string, running?: boolean): ChatMessage => ({
    id,
    role: "tool",
    toolCallId: callId,
    toolName: "run_command",
    content,
    createdAt: 3,
    ...(running ? { running } : {}),
  });
  const start: ChatRecord = {
    id: "c",
    title: "t",
    messages: [user("u1", "prima"), reply("a1", "risposta è €")],
    createdAt: 0,
    updatedAt: 0,
  };
  // Each step makes the next record from the last one, keeping the message objects it does not change.
  const steps: [string, (chat: ChatRecord) => ChatRecord][] = [
    ["a new question", (c) => ({ ...c, messages: [...c.messages, user("u2", "seconda")], updatedAt: 1 })],
    ["its answer begins", (c) => ({ ...c, messages: [...c.messages, reply("a2", "")] })],
    ["a streamed piece", (c) => ({ ...c, messages: [...c.messages.slice(0, -1), reply("a2", "un pezzo 😀")] })],
    ["a tool call", (c) => ({ ...c, messages: [...c.messages.slice(0, -1), call("a2", "k1")] })],
    ["its command running", (c) => ({ ...c, messages: [...c.messages, tool("t1", "k1", "", true)] })],
    ["interrupted", (c) => ({ ...c, messages: [...c.messages.slice(0, -1), tool("t1", "k1", "Interrotto")] })],
    ["the same list again", (c) => ({ ...c })],
    ["a summary", (c) => ({ ...c, summary: { text: "riassunto\n", upToId: "a1", at: 5 } })],
    [
      "a message edited in the middle",
      (c) => ({ ...c, messages: c.messages.map((m, i) => (i === 2 ? user("u2", "altra") : m)) }),
    ],
    ["a message deleted", (c) => ({ ...c, messages: c.messages.filter((m) => m.id !== "a1") })],
    ["rewound to the first question", (c) => ({ ...c, messages: c.messages.slice(0, 1) })],
    ["a long answer after the rewind", (c) => ({ ...c, messages: [...c.messages, reply("a3", "x".repeat(9000))] })],
    ["the first message edited", (c) => ({ ...c, messages: [user("u1", "nuova"), ...c.messages.slice(1)] })],
    ["emptied", (c) => ({ ...c, messages: [] })],
    ["a first message again", (c) => ({ ...c, messages: [user("u9", "di nuovo")] })],
  ];

  it("equals the whole record turned into text at every step", () => {
    let chat = start;
    expect(chatJsonBytes(chat)).toEqual(utf8(toJsonText(chat)));
    for (const [name, step] of steps) {
      chat = step(chat);
      expect([name, chatJsonBytes(chat)]).toEqual([name, utf8(toJsonText(chat))]);
    }
  });

  it("keeps each chat's bytes apart while two chats share their first messages", () => {
    const a = { ...start, messages: [...start.messages, user("u2", "di a")] };
    const b = { ...start, id: "d", messages: [...start.messages, user("u2", "di b"), reply("a2", "b")] };
    for (const chat of [a, b, a, b]) expect(chatJsonBytes(chat)).toEqual(utf8(toJsonText(chat)));
  });
});

describe("the first write of a long chat", () => {
  it("turns its messages into bytes over several tasks, and writes the same file", async () => {
    const messages: ChatMessage[] = Array.from({ length: 400 }, (_, i) => ({
      id: `m${i}`,
      role: "user",
      content: `${"parola ".repeat(200)}${i}`,
      createdAt: i,
    }));
    const chat: ChatRecord = { id: "lunga", title: "Lunga", messages, createdAt: 0, updatedAt: 1 };
    let tasks = 0;
    let ticking = true;
    const tick = () => {
      tasks++;
      if (ticking) runNextTask(tick);
    };
    runNextTask(tick);
    let tasksAtWrite = -1;
    let written: Uint8Array | undefined;
    const store = {
      desktop: true,
      writeBytes: async (_path: string, bytes: Uint8Array) => {
        tasksAtWrite = tasks;
        written = bytes;
        return "id";
      },
    } as unknown as DataStore;
    await writeChatFile(store, "chats/lunga.json", chat);
    ticking = false;
    // Other tasks (the answer drawn, a key pressed) ran while the bytes were being made.
    expect(tasksAtWrite).toBeGreaterThan(1);
    expect(new TextDecoder().decode(written)).toBe(toJsonText(chat));
  });
});
