import { describe, expect, it } from "vitest";
import type { ChatMessage, ChatRecord } from "../storage/records";
import { turnSummaries, turnSummary } from "./turnSummary";

const user = (id: string, at: number): ChatMessage => ({ id, role: "user", content: id, createdAt: at });
const reply = (id: string, extra: Partial<Extract<ChatMessage, { role: "assistant" }>> = {}): ChatMessage => ({
  id,
  role: "assistant",
  content: id,
  model: "m",
  createdAt: 0,
  ...extra,
});
const result = (id: string, call: string, error?: string): ChatMessage => ({
  id,
  role: "tool",
  toolCallId: call,
  toolName: "x",
  content: "ok",
  createdAt: 0,
  ...(error ? { error } : {}),
});

function chatOf(messages: ChatMessage[], extra: Partial<ChatRecord> = {}): ChatRecord {
  return { id: "c", title: "", createdAt: 0, updatedAt: 0, messages, ...extra };
}

const shapes: [string, ChatRecord][] = [
  [
    "no tools",
    chatOf([
      user("u1", 1_000),
      reply("a1", { endedAt: 3_000, usage: { input: 5, output: 7 } }),
      user("u2", 4_000),
      reply("a2"),
    ]),
  ],
  [
    "a tool turn",
    chatOf([
      user("u1", 1_000),
      reply("a1", {
        toolCalls: [
          { id: "c1", name: "run_command", arguments: '{"command":"ls"}' },
          { id: "c2", name: "read_file", arguments: "{}" },
        ],
      }),
      result("r1", "c1", "exit 1"),
      result("r2", "c2"),
      reply("a2", { endedAt: 9_000 }),
    ]),
  ],
  [
    "several answers per turn, files and memory",
    chatOf(
      [
        user("u1", 1_000),
        reply("a1", { toolCalls: [{ id: "c1", name: "write_file", arguments: "{}" }], endedAt: 2_000 }),
        result("r1", "c1"),
        reply("a2", {
          toolCalls: [
            { id: "c2", name: "write_file", arguments: "{}" },
            { id: "c3", name: "remember", arguments: "{}" },
          ],
        }),
        result("r2", "c2", "negato"),
        result("r3", "c3"),
        reply("a3", { multi: { endedAt: 5_000 } }),
        user("u2", 6_000),
        reply("a4", { multi: { endedAt: 7_000 } }),
      ],
      {
        changes: [
          { path: "b.txt", before: "x", after: "y", turnId: "u1", root: "/w", at: 2 },
          { path: "a.txt", before: null, after: "y", turnId: "u1", root: "/w", at: 1 },
          { path: "./a.txt", before: "y", after: "z", turnId: "u1", root: "/w", at: 3 },
          { path: "c.txt", before: null, after: "y", turnId: "u2", root: "/w", at: 4 },
        ],
        memoryChanges: [
          { turnId: "u1", scope: "global", action: "add", text: "t" },
          { turnId: "u1", scope: "global", action: "add", text: "u", undone: true },
          { turnId: "u2", scope: "global", action: "add", text: "v" },
        ] as ChatRecord["memoryChanges"],
      },
    ),
  ],
  ["a trailing user message", chatOf([user("u1", 1_000), reply("a1", { endedAt: 500 }), user("u2", 2_000)])],
  ["messages before the first user message", chatOf([reply("a0"), user("u1", 1_000), reply("a1")])],
];

/** The messages behind a proxy that counts every element read. */
function counted(chat: ChatRecord): { chat: ChatRecord; reads: () => number } {
  let reads = 0;
  const messages = new Proxy(chat.messages, {
    get(target, key, receiver) {
      if (typeof key === "string" && /^\d+$/.test(key)) reads++;
      return Reflect.get(target, key, receiver);
    },
  });
  return { chat: { ...chat, messages }, reads: () => reads };
}

describe("turnSummaries", () => {
  it.each(shapes)("%s: equals the summary of each turn", (_name, chat) => {
    const all = turnSummaries(chat);
    const hinted = turnSummaries(chat);
    chat.messages.forEach((m, i) => {
      const expected = m.role === "user" ? turnSummary(chat, m.id) : undefined;
      expect(all.get(m.id), m.id).toEqual(expected);
      // Asked from the turn's last row, as the list asks.
      let last = i;
      while (last + 1 < chat.messages.length && chat.messages[last + 1].role !== "user") last++;
      expect(hinted.get(m.id, last), m.id).toEqual(expected);
    });
    expect(all.get("nessuno")).toBeUndefined();
  });

  it("works out again only the turns whose messages or records are new objects", () => {
    const first = chatOf([user("u1", 1_000), reply("a1"), user("u2", 2_000), reply("a2", { endedAt: 2_500 })]);
    const before = turnSummaries(first);
    const shown = ["u1", "u2"].map((id) => before.get(id));
    // The answer of the last turn streams on; a file change of the first turn arrives.
    const streamed = chatOf([...first.messages.slice(0, 3), reply("a2", { endedAt: 3_000 }), result("r1", "c1")], {
      changes: [{ path: "a.txt", before: null, after: "x", turnId: "u1", root: "/w", at: 1 }],
    });
    const after = turnSummaries(streamed);
    for (const id of ["u1", "u2"]) expect(after.get(id), id).toEqual(turnSummary(streamed, id));
    expect(after.get("u1")).not.toBe(shown[0]);
    expect(after.get("u2")).not.toBe(shown[1]);
    expect(after.get("u2")?.duration).toBe(1_000);
    // Nothing changed: every summary is the one given before.
    const again = turnSummaries({ ...streamed });
    for (const id of ["u1", "u2"]) expect(again.get(id), id).toBe(after.get(id));
  });

  it("equals the per-turn summaries through a chat's changes, whatever part of it is new", () => {
    const [u1, a1, u2, a2] = [user("u1", 1_000), reply("a1"), user("u2", 2_000), reply("a2")];
    const change = { path: "a.txt", before: null, after: "x", turnId: "u1", root: "/w", at: 1 };
    const steps: [string, ChatRecord][] = [
      ["the start", chatOf([u1, a1, u2, a2])],
      ["the last answer streamed on", chatOf([u1, a1, u2, reply("a2", { endedAt: 2_500 })])],
      ["a new turn", chatOf([u1, a1, u2, a2, user("u3", 3_000), reply("a3")])],
      ["an earlier answer replaced", chatOf([u1, reply("a1", { endedAt: 1_500 }), u2, a2])],
      ["a file change of an earlier turn", chatOf([u1, a1, u2, a2], { changes: [change] })],
      ["a turn taken away", chatOf([u1, a1])],
      ["no user message", chatOf([reply("a0")])],
      ["the start again", chatOf([u1, a1, u2, a2])],
    ];
    for (const [name, chat] of steps) {
      const all = turnSummaries(chat);
      const users = chat.messages.filter((m) => m.role === "user").map((m) => m.id);
      for (const id of users) expect(all.get(id), `${name}: ${id}`).toEqual(turnSummary(chat, id));
      for (const id of ["u1", "u2", "u3"].filter((id) => !users.includes(id)))
        expect(all.get(id), `${name}: ${id}`).toBeUndefined();
    }
  });

  it("reads only the turns asked for, each message a bounded number of times", () => {
    const messages: ChatMessage[] = [];
    for (let i = 0; i < 2_000; i++) {
      messages.push(user(`u${i}`, i));
      messages.push(
        reply(`a${i}`, { toolCalls: [{ id: `c${i}`, name: "read_file", arguments: "{}" }] }),
        result(`r${i}`, `c${i}`),
        reply(`b${i}`),
      );
    }
    const { chat, reads } = counted(chatOf(messages));
    const all = turnSummaries(chat);
    // A long chat opened: only the rows in view ask.
    for (let i = 1_990; i < 2_000; i++) all.get(`u${i}`, 4 * i + 3);
    expect(reads()).toBeLessThanOrEqual(4 * 40);
    for (let i = 0; i < 2_000; i++) all.get(`u${i}`, 4 * i + 3);
    expect(reads()).toBeLessThanOrEqual(4 * messages.length);
  });
});
