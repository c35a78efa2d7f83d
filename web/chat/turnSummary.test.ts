import { describe, expect, it } from "vitest";
import type { ChatRecord } from "../storage/records";
import { checkSchema, schemaResponseFormat } from "./answerSchema";
import { markdownToPlainText } from "./markdownText";
import { formatDuration, groupChangesByTurn, hasSummaryContent, turnSummary } from "./turnSummary";

const chat: ChatRecord = {
  id: "c",
  title: "t",
  createdAt: 0,
  updatedAt: 0,
  messages: [
    { id: "u1", role: "user", content: "fai", createdAt: 1_000 },
    {
      id: "a1",
      role: "assistant",
      content: "",
      model: "m",
      createdAt: 1_100,
      endedAt: 1_200,
      toolCalls: [
        { id: "c1", name: "run_command", arguments: '{"command":"npm test"}' },
        { id: "c2", name: "read_file", arguments: "{}" },
        { id: "c3", name: "remember", arguments: "{}" },
        { id: "c4", name: "run_command", arguments: "not json" },
      ],
    },
    { id: "r1", role: "tool", toolCallId: "c1", toolName: "run_command", content: "x", createdAt: 1, error: "exit 1" },
    { id: "r2", role: "tool", toolCallId: "c2", toolName: "read_file", content: "x", createdAt: 1 },
    {
      id: "a2",
      role: "assistant",
      content: "",
      model: "m",
      createdAt: 1_300,
      toolCalls: [
        { id: "c5", name: "list_files", arguments: "{}" },
        { id: "c6", name: "list_files", arguments: "{}" },
      ],
    },
    { id: "r5", role: "tool", toolCallId: "c5", toolName: "list_files", content: "x", createdAt: 1, error: "no" },
    {
      id: "a3",
      role: "assistant",
      content: "fatto",
      model: "m",
      createdAt: 1_400,
      endedAt: 62_000,
      usage: { input: 10, output: 2 },
    },
    { id: "u2", role: "user", content: "poi", createdAt: 70_000 },
  ],
  changes: [
    { path: "b", before: "b0", after: "b1", turnId: "u1", root: "/r", at: 5 },
    { path: "a", before: null, after: "a1", turnId: "u1", root: "/r", at: 3 },
    { path: "a", before: "a1", after: "a2", turnId: "u1", root: "/r", at: 4 },
    { path: "c", before: null, after: "c", turnId: "u2", root: "/r", at: 9 },
  ],
  snapshots: [{ id: "s", turnId: "gone", root: "/r", at: 1, command: "x", files: 0, complete: false }],
  memoryChanges: [
    { turnId: "u1", scope: "global", action: "add", text: "a", before: null, after: "a", at: 1 },
    { turnId: "u1", scope: "global", action: "add", text: "b", before: null, after: "b", at: 2, undone: true },
  ],
};

describe("turnSummary", () => {
  it("gives the files, commands, tools, memory, usage and duration of a turn", () => {
    const summary = turnSummary(chat, "u1");
    expect(summary).toEqual({
      files: [
        { path: "a", created: true },
        { path: "b", created: false },
      ],
      commands: [
        { command: "npm test", error: true },
        { command: "", error: false },
      ],
      tools: [
        { name: "list_files", count: 2, errors: 1 },
        { name: "read_file", count: 1, errors: 0 },
      ],
      memory: 1,
      usage: { input: 10, output: 2 },
      duration: 61_000,
    });
    expect(hasSummaryContent(summary)).toBe(true);
    expect(hasSummaryContent(turnSummary(chat, "u2"))).toBe(true);
    expect(hasSummaryContent(turnSummary(chat, "missing"))).toBe(false);
  });

  it("groups the changes by turn, newest first, a turn whose message is gone last", () => {
    expect(groupChangesByTurn(chat).map((g) => [g.turnId, g.prompt, g.changes.length, g.snapshot?.id])).toEqual([
      ["u2", "poi", 1, undefined],
      ["u1", "fai", 3, undefined],
      ["gone", "", 0, "s"],
    ]);
  });
});

describe("texts", () => {
  it.each([
    [400, "1 s"],
    [59_400, "59 s"],
    [60_000, "1 min"],
    [61_000, "1 min 1 s"],
    [3_600_000, "1 h"],
    [3_660_000, "1 h 1 min"],
  ])("formatDuration(%i) is %s", (ms, text) => expect(formatDuration(ms)).toBe(text));

  it.each([
    ["```ts\ncode\n```", "code"],
    ["![alt](x.png) e [testo](http://x)", "alt e testo"],
    ["# T\n> q\n- a\n2) b", "T q a b"],
    ["**g** __h__ ~~s~~ *i* _j_ `c`", "g h s i j c"],
    ["snake_case_name e 2*3*4", "snake_case_name e 2*3*4"],
  ])("markdownToPlainText(%j)", (text, plain) => expect(markdownToPlainText(text)).toBe(plain));

  it.each([
    [{ name: "con spazio", text: "{}" }, "Il nome può contenere solo lettere, numeri, «_» e «-» (massimo 64)."],
    [{ name: "r", text: "[1]" }, "Lo schema deve essere un oggetto JSON ({ … })."],
    [{ name: "r", text: "{" }, /^JSON non valido: /],
  ])("checkSchema refuses %j", (schema, error) => {
    const checked = checkSchema(schema);
    expect(checked.ok).toBe(false);
    if (!checked.ok) expect(checked.error).toMatch(error);
  });

  it("sends a valid schema as a strict response format and refuses an invalid one", () => {
    expect(schemaResponseFormat({ name: "risposta", text: '{"type":"object"}' })).toEqual({
      type: "json_schema",
      json_schema: { name: "risposta", schema: { type: "object" }, strict: true },
    });
    expect(() => schemaResponseFormat({ name: "r", text: "null" })).toThrow(
      /^Lo JSON Schema della chat non è valido: /,
    );
  });
});
