import { describe, expect, it } from "vitest";
import { defaultConfig } from "../../storage/config";
import type { AssistantMessage, ChatMessage, ChatRecord } from "../../storage/records";
import { chatView, type ChatAppData } from "./chatView";
import { messageMaps } from "./messageMaps";

/** A list of `turns` user/answer pairs whose element reads are counted. */
function countedList(turns: number) {
  const items: ChatMessage[] = [];
  for (let i = 0; i < turns; i++) {
    items.push({ id: `u${i}`, role: "user", content: "d", createdAt: 2 * i });
    items.push({
      id: `a${i}`,
      role: "assistant",
      content: "r",
      model: "m",
      createdAt: 2 * i + 1,
      usage: { input: 1, output: 1, context: 100 + i },
    });
  }
  const counter = { reads: 0 };
  const list = new Proxy(items, {
    get(target, key, receiver) {
      if (typeof key === "string" && /^\d+$/.test(key)) counter.reads++;
      return Reflect.get(target, key, receiver);
    },
  });
  return { list, counter };
}

const answer = (id: string): AssistantMessage => ({ id, role: "assistant", content: "", model: "m", createdAt: 1 });

const data = (extra: Partial<ChatAppData> = {}): ChatAppData => ({
  config: defaultConfig(),
  models: [],
  assistants: [],
  spaces: [],
  skills: [],
  running: new Set(),
  ...extra,
});

describe("chatView on a long chat", () => {
  it("does not read the messages again when only the application state changed", () => {
    const { list, counter } = countedList(5000);
    const chat: ChatRecord = {
      id: "c",
      title: "",
      messages: list,
      createdAt: 0,
      updatedAt: 0,
      summary: { text: "s", upToId: "a10", at: 1 },
    };
    const first = chatView(chat, data(), false);
    expect(counter.reads).toBeGreaterThan(0);
    counter.reads = 0;
    // A chat list saved, a run in another chat, a redraw with the page compacting: the same list.
    for (const next of [data(), data({ running: new Set(["other"]) }), data({ config: defaultConfig() })]) {
      const view = chatView(chat, next, true);
      expect(view.turnOfAnswer).toBe(first.turnOfAnswer);
      expect(view.summaryIndex).toBe(21);
      expect(view.usage).toEqual(first.usage);
    }
    // The message list reads the same maps.
    expect(messageMaps(list).users.get("u7")?.id).toBe("u7");
    expect(counter.reads).toBe(0);
  });

  it("works the maps out afresh for a new message list", () => {
    const { list } = countedList(2);
    const chat: ChatRecord = { id: "c", title: "", messages: list, createdAt: 0, updatedAt: 0 };
    const before = chatView(chat, data(), false);
    const grown: ChatRecord = {
      ...chat,
      messages: [...list, { id: "u2", role: "user", content: "e", createdAt: 9 }],
      summary: { text: "s", upToId: "a1", at: 1 },
    };
    const after = chatView(grown, data(), false);
    expect(["a0", "a1"].map((id) => before.turnOfAnswer.get(id))).toEqual(["u0", "u1"]);
    expect(["a0", "a1"].map((id) => after.turnOfAnswer.get(id))).toEqual(["u0", "u1"]);
    expect(messageMaps(grown.messages).users.has("u2")).toBe(true);
    expect(messageMaps(list).users.has("u2")).toBe(false);
    expect(after.summaryIndex).toBe(3);
    expect(before.summaryIndex).toBe(-1);
  });
});

describe("chat view", () => {
  it("maps each turn's last answer to its user message and finds the summary's end", () => {
    const list: ChatMessage[] = [
      { id: "u1", role: "user", content: "a", createdAt: 1 },
      { ...answer("a1"), toolCalls: [{ id: "t1", name: "x", arguments: "{}" }] },
      { id: "r1", role: "tool", toolCallId: "t1", toolName: "x", content: "ok", createdAt: 2 },
      { ...answer("a2"), content: "fine" },
      { id: "u2", role: "user", content: "b", createdAt: 3 },
      { ...answer("a3"), content: "ok" },
    ];
    const chat: ChatRecord = {
      id: "c",
      title: "",
      messages: list,
      createdAt: 0,
      updatedAt: 0,
      summary: { text: "s", upToId: "a2", at: 9 },
    };
    const view = chatView(chat, data({ running: new Set(["c"]) }), false);
    expect(["a1", "a2", "a3", "u1"].map((id) => view.turnOfAnswer.get(id))).toEqual([undefined, "u1", "u2", undefined]);
    expect(view.summaryIndex).toBe(3);
    expect(view.toolResults.get("t1")?.id).toBe("r1");
    expect(view.busy).toBe(true);
  });
});
