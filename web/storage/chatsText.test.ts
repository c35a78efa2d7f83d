import { describe, expect, it } from "vitest";
import { toJsonText } from "./dataJson";
import type { ChatMessage, ChatRecord } from "./records";
import { chatJsonBytes, chatJsonText } from "./chatsText";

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
