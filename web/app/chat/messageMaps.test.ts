import { describe, expect, it } from "vitest";
import type { ChatMessage } from "../../storage/records";
import { messageMaps, rowKeys } from "./messageMaps";

const user = (id: string): ChatMessage => ({ id, role: "user", content: id, createdAt: 0 });
const answer = (id: string, calls: string[] = []): ChatMessage => ({
  id,
  role: "assistant",
  content: id,
  model: "m",
  createdAt: 0,
  ...(calls.length > 0 ? { toolCalls: calls.map((call) => ({ id: call, name: "x", arguments: "{}" })) } : {}),
});
const tool = (id: string, call: string): ChatMessage => ({
  id,
  role: "tool",
  toolCallId: call,
  toolName: "x",
  content: id,
  createdAt: 0,
});

/** The maps by one plain pass over the whole list: what the kept maps must always equal. */
function reference(list: readonly ChatMessage[]) {
  const toolResults = new Map<string, string>();
  const turnOfAnswer = new Map<string, string>();
  const users = new Set<string>();
  let turn: string | undefined;
  let last: string | undefined;
  for (const m of list) {
    if (m.role === "tool") toolResults.set(m.toolCallId, m.id);
    else if (m.role === "user") {
      users.add(m.id);
      if (turn && last) turnOfAnswer.set(last, turn);
      [turn, last] = [m.id, undefined];
    } else last = m.id;
  }
  if (turn && last) turnOfAnswer.set(last, turn);
  return { toolResults, turnOfAnswer, users, lastAnswerId: [...turnOfAnswer.keys()].at(-1) };
}

function expectSameAsOnePass(list: readonly ChatMessage[]) {
  const maps = messageMaps(list);
  const want = reference(list);
  const keys = new Set(list.flatMap((m) => [m.id, ...(m.role === "tool" ? [m.toolCallId] : [])]));
  for (const key of keys) {
    expect(maps.toolResults.get(key)?.id, key).toBe(want.toolResults.get(key));
    expect(maps.turnOfAnswer.get(key), key).toBe(want.turnOfAnswer.get(key));
    expect(maps.users.has(key), key).toBe(want.users.has(key));
  }
  expect(maps.lastAnswerId).toBe(want.lastAnswerId);
}

const history: ChatMessage[] = [
  user("u1"),
  answer("a1", ["c1"]),
  tool("t1", "c1"),
  answer("a2"),
  user("u2"),
  answer("a3"),
  answer("a4"),
];

describe("message maps", () => {
  it.each<[string, ChatMessage[]]>([
    ["no messages", []],
    ["answers before any question", [answer("a0"), answer("a1")]],
    ["a trailing question", [...history, user("u3")]],
    ["a tool turn last, one call answered twice", [...history, user("u3"), answer("a5", ["c1"]), tool("t2", "c1")]],
    ["several answers in the last turn", [...history, user("u3"), answer("a5"), answer("a6")]],
  ])("%s: the same as one pass over the list", (_name, list) => {
    expectSameAsOnePass(list);
  });

  it("stays right while a turn is written, and after the earlier messages change", () => {
    // Each streamed piece makes a new list: the same earlier messages, a new copy of the turn.
    const question = user("u3");
    for (const turn of [[], [answer("a5")], [answer("a5", ["c9"])], [answer("a5", ["c9"]), tool("t9", "c9")]]) {
      expectSameAsOnePass([...history, question, ...turn]);
    }
    // An earlier answer edited away, or the history replaced: nothing kept from before may show.
    expectSameAsOnePass([history[0], answer("b1"), history[4], history[5], question, answer("a5")]);
    expectSameAsOnePass([user("x1"), answer("x2"), user("x3"), answer("x4")]);
    expectSameAsOnePass([...history, user("u3"), answer("a5")]);
    // Question after question, past the layers kept apart.
    let list = [...history];
    for (let i = 0; i < 12; i++) {
      list = [...list, user(`q${i}`), answer(`r${i}`, [`k${i}`]), tool(`s${i}`, `k${i}`), answer(`f${i}`)];
      expectSameAsOnePass(list);
    }
  });

  it("reads only the turn being written for each streamed piece", () => {
    let reads = 0;
    const counted = (m: ChatMessage): ChatMessage =>
      new Proxy(m, { get: (target, key, receiver) => (reads++, Reflect.get(target, key, receiver)) });
    const long: ChatMessage[] = [];
    for (let i = 0; i < 2000; i++) long.push(counted(user(`u${i}`)), counted(answer(`a${i}`)));
    messageMaps([...long, user("q")]);
    reads = 0;
    for (const piece of ["R", "Ri", "Ris"]) messageMaps([...long, user("q"), { ...answer("r"), content: piece }]);
    expect(reads).toBe(0);
  });
});

describe("row keys", () => {
  const list = [user("u1"), answer("a1"), user("u2"), answer("a2")];
  it.each<[string, ChatMessage[], boolean]>([
    ["the same list", list, true],
    [
      "a streamed piece: the last message replaced by one with its id",
      [...list.slice(0, 3), answer("a2", ["c"])],
      true,
    ],
    ["a message added", [...list, tool("t1", "c")], false],
    ["a message removed", list.slice(0, 3), false],
    ["the last answer replaced by a new one", [...list.slice(0, 3), answer("a3")], false],
    ["an earlier message replaced by a new one", [user("u0"), ...list.slice(1)], false],
  ])("%s", (_, next, kept) => {
    const before = rowKeys(list, undefined);
    const after = rowKeys(next, before);
    expect(after === before).toBe(kept);
    expect(next.map((_, i) => after.key(i))).toEqual(next.map((m) => m.id));
  });
});
