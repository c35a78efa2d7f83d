import { describe, expect, it } from "vitest";
import type { ChatSummary, WorkspaceRecord } from "../../storage/records";
import { groupChats, inGroup } from "./chatGroups";

const chat = (id: string, spaceId?: string): ChatSummary => ({ id, title: id, spaceId, updatedAt: 0 });
const space = (id: string): WorkspaceRecord => ({ id, name: id, createdAt: 0, updatedAt: 0 });

/** The previous derivation: one filter per workspace and one for the free chats. */
function filteredPerGroup(chats: ChatSummary[], spaces: WorkspaceRecord[], spacesOn: boolean) {
  const ids = new Set(spaces.map((s) => s.id));
  const inSpace = (c: ChatSummary) => spacesOn && c.spaceId !== undefined && ids.has(c.spaceId);
  return {
    bySpace: spacesOn ? spaces.map((s) => [s.id, chats.filter((c) => inSpace(c) && c.spaceId === s.id)]) : [],
    free: chats.filter((c) => !inSpace(c)),
  };
}

describe("groupChats", () => {
  const chats = [chat("a", "w1"), chat("b"), chat("c", "gone"), chat("d", "w2"), chat("e", "w1"), chat("f")];
  const cases: [string, ChatSummary[], WorkspaceRecord[], boolean, Record<string, string[]>, string[]][] = [
    [
      "workspaces off: every chat is free",
      chats,
      [space("w1"), space("w2")],
      false,
      {},
      ["a", "b", "c", "d", "e", "f"],
    ],
    [
      "a missing workspace's chats are free; order kept",
      chats,
      [space("w1"), space("w2")],
      true,
      { w1: ["a", "e"], w2: ["d"] },
      ["b", "c", "f"],
    ],
    ["an empty workspace still has its group", [chat("b")], [space("w1")], true, { w1: [] }, ["b"]],
    ["no chats", [], [space("w1")], true, { w1: [] }, []],
  ];
  it.each(cases)("%s", (_, list, spaces, on, groups, free) => {
    const result = groupChats(list, spaces, on);
    expect(Object.fromEntries([...result.bySpace].map(([id, cs]) => [id, cs.map((c) => c.id)]))).toEqual(groups);
    expect(result.free.map((c) => c.id)).toEqual(free);
    const before = filteredPerGroup(list, spaces, on);
    expect(result.free).toEqual(before.free);
    expect([...result.bySpace]).toEqual(before.bySpace);
  });

  it("reads each chat once however many workspaces there are", () => {
    let reads = 0;
    const list = new Proxy(
      Array.from({ length: 100 }, (_, i) => chat(`c${i}`, `w${i % 10}`)),
      {
        get(target, key, receiver) {
          if (typeof key === "string" && /^\d+$/.test(key)) reads++;
          return Reflect.get(target, key, receiver);
        },
      },
    );
    groupChats(
      list,
      Array.from({ length: 10 }, (_, i) => space(`w${i}`)),
      true,
    );
    expect(reads).toBe(100);
  });

  it("tells whether a chat sits in a group", () => {
    const groups = groupChats(chats, [space("w1")], true);
    expect([chat("x", "w1"), chat("y", "gone"), chat("z")].map((c) => inGroup(groups, c))).toEqual([
      true,
      false,
      false,
    ]);
  });
});
