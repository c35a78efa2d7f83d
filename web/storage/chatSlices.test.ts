// A chat file parsed in slices gives what JSON.parse of the whole text gives, whatever its shape.
import { describe, expect, it } from "vitest";
import { chatJsonText } from "./chatsText";
import { parseChatInSlices } from "./chatSlices";
import type { ChatMessage, ChatRecord } from "./records";

const messages: ChatMessage[] = [
  { id: "u1", role: "user", content: 'riga\n    {"finta": 1},\n  ]\n"citata" 😀', createdAt: 1 },
  {
    id: "a1",
    role: "assistant",
    content: "",
    model: "m",
    createdAt: 2,
    toolCalls: [{ id: "c1", name: "read_file", arguments: '{"path":"a"}' }],
    usage: { input: 1, output: 2 },
  },
  { id: "t1", role: "tool", toolCallId: "c1", toolName: "read_file", content: "x", createdAt: 3 },
  { id: "a2", role: "assistant", content: "Fine", model: "m", createdAt: 4 },
];
const chat: ChatRecord = {
  id: "c",
  title: '"messages": [',
  messages,
  createdAt: 0,
  updatedAt: 9,
  summary: { text: "messages", upToId: "u1", at: 4 },
};
const written = chatJsonText(chat);

/** Parses in slices of `size`, counting the tasks let go between them. */
async function sliced(text: string, size = 1): Promise<{ value: unknown; tasks: number }> {
  let tasks = 0;
  const value = await parseChatInSlices(text, async () => void tasks++, size);
  return { value, tasks };
}

describe("a chat file parsed in slices", () => {
  it.each([1, 200, 1e9])("gives JSON.parse's record, as the program writes it, in slices of %i", async (size) => {
    const { value, tasks } = await sliced(written, size);
    expect(value).toEqual(JSON.parse(written));
    expect(Object.keys(value as object)).toEqual(Object.keys(JSON.parse(written) as object));
    if (size === 1) expect(tasks).toBe(messages.length - 1);
    if (size === 1e9) expect(tasks).toBe(0);
  });

  it.each([
    ["compact", JSON.stringify(chat)],
    ["no messages", chatJsonText({ ...chat, messages: [] })],
    ["indented otherwise", JSON.stringify(chat, null, 4)],
    ["the list one level down", `{"messages": [1], "inner": {\n  "messages": [\n    {"a": 1},\n    {"b": 2}\n  ]\n}}`],
    ["the key given twice", written.replace(/\n}$/, ',\n  "messages": []\n}')],
    ["a list of arrays", '{\n  "messages": [\n    [1],\n    {"a": [0,\n    {"b": 1}]}\n  ]\n}'],
  ])("gives JSON.parse's value for a text %s", async (_, text) => {
    expect((await sliced(text)).value).toEqual(JSON.parse(text));
  });

  it.each([
    ["a message damaged", written.replace('"id": "t1"', '"id": t1')],
    ["the record damaged", written.replace('"updatedAt": 9', '"updatedAt": ')],
    ["cut short", written.slice(0, -40)],
  ])("throws as JSON.parse does for a text %s", async (_, text) => {
    expect(() => JSON.parse(text)).toThrow(SyntaxError);
    await expect(sliced(text)).rejects.toThrow(SyntaxError);
  });
});
