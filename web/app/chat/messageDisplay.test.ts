import { describe, expect, it } from "vitest";
import type { AssistantMessage, ChatMessage, ToolMessage } from "../../storage/records";
import type { MultiAgentRun } from "../../engine/multiAgent";
import {
  argumentsTail,
  blockOf,
  formatElapsed,
  isEmptyAnswer,
  runLook,
  structuredText,
  tokenInfo,
  toolIcon,
  toolState,
  turnCutShort,
  unescapeJson,
} from "./messageDisplay";

const answer = (fields: Partial<AssistantMessage> = {}): AssistantMessage => ({
  id: "a",
  role: "assistant",
  content: "",
  model: "m",
  createdAt: 1,
  ...fields,
});

describe("message view helpers", () => {
  it.each([
    [59_999, "59 sec"],
    [60_000, "1 min"],
    [65_000, "1:05 min"],
    [3_600_000, "1:00:00 h"],
    [-5, "0 sec"],
  ])("elapsed %d ms reads %s", (ms, text) => expect(formatElapsed(ms)).toBe(text));

  it("shows a structured answer indented when it parses, unchanged when not", () => {
    expect(structuredText('{"a":1}')).toBe('{\n  "a": 1\n}');
    expect(structuredText("{rotto")).toBe("{rotto");
  });

  it("counts an answer as empty only without content, calls, error and run", () => {
    expect(isEmptyAnswer(answer())).toBe(true);
    expect(isEmptyAnswer(answer({ error: "" }))).toBe(false);
    expect(isEmptyAnswer(answer({ toolCalls: [{ id: "t", name: "x", arguments: "" }] }))).toBe(false);
  });

  it("writes token counts with Italian grouping, the cache and the estimate marks", () => {
    expect(tokenInfo(answer({ usage: { input: 12_000, output: 345, cached: 2_000 } }))).toEqual({
      text: "12.345 token",
      title:
        "Token consumati per questa risposta, compresi i passaggi con strumenti: 12.345 token · 12.000 in ingresso (2000 dalla cache) · 345 in uscita",
    });
    expect(tokenInfo(answer({ usage: { input: 10, output: 5, estimated: true }, multi: {} }))?.title).toBe(
      "Token di coordinatore e agenti (il revisore ha i suoi, nella sua risposta): ~15 token · 10 in ingresso · 5 in uscita (stima)",
    );
  });

  it("shows the live tail of arguments only while written, closed and longer than 80 characters", () => {
    const long = `{"path":"a.txt","content":"${"x".repeat(80)}\\nultima riga`;
    expect(argumentsTail(long, true, false)).toBe("ultima riga");
    expect(argumentsTail(long, true, true)).toBeUndefined();
    expect(argumentsTail('{"a":1}', true, false)).toBeUndefined();
    expect(unescapeJson('a\\"b\\u00e8\\\\n')).toBe('a"bè\\n');
  });

  it.each([
    ['  {"a":[1]}', "json"],
    ["[non json", "plain"],
    ["testo\n```js\nx\n```", "markdown"],
    ["solo testo", "plain"],
  ])("block %j is %s", (text, kind) => expect(blockOf(text).kind).toBe(kind));

  it.each([
    ["run_command", "terminal"],
    ["mcp__git__log", "server"],
    ["read_skill_file", "puzzle"],
    ["forget", "brain"],
    ["write_file", "tool"],
  ])("tool %s has the %s icon", (name, icon) => expect(toolIcon(name)).toBe(icon));

  const result = (fields: Partial<ToolMessage>): ToolMessage => ({
    id: "r",
    role: "tool",
    toolCallId: "c",
    toolName: "run_command",
    content: "",
    createdAt: 0,
    ...fields,
  });
  it.each<[string, ToolMessage | undefined, boolean, string]>([
    ["no result yet, turn running", undefined, true, "running"],
    ["no result, chat at rest", undefined, false, "interrupted"],
    ["a result still running, turn running", result({ running: true }), true, "running"],
    ["a result stored running, chat at rest", result({ running: true }), false, "interrupted"],
    ["a finished result", result({ content: "ok" }), false, "ok"],
    ["a failed result", result({ error: "no" }), true, "error"],
  ])("a tool call with %s: %s", (_name, stored, live, state) => expect(toolState(stored, live)).toBe(state));

  // A turn ends on an answer that carries its end time; one a crash cut ends on anything else,
  // whoever started it (the page, the phone, a task, a loop, a headless run).
  const user: ChatMessage = { id: "u", role: "user", content: "Ciao", createdAt: 1 };
  it.each<[string, ChatMessage[], boolean]>([
    ["no message", [], false],
    ["the person's message alone", [user], true],
    ["an answer begun", [user, answer({ content: "Sto" })], true],
    [
      "an answer waiting for its tool's approval",
      [user, answer({ toolCalls: [{ id: "c", name: "write_file", arguments: "{}" }] })],
      true,
    ],
    [
      "a tool's result last",
      [user, answer({ toolCalls: [{ id: "c", name: "x", arguments: "{}" }] }), result({ content: "ok" })],
      true,
    ],
    ["an ended answer", [user, answer({ content: "Fatto.", endedAt: 2 })], false],
    ["a stopped or failed answer", [user, answer({ content: "Generazione interrotta.", endedAt: 2 })], false],
    ["a multi-agent run (its card tells)", [user, answer({ multi: { status: "running" } })], false],
  ])("a chat at rest ending with %s: cut short %s", (_name, list, cut) => expect(turnCutShort(list)).toBe(cut));

  it("calls a run interrupted when it is not final and the chat stopped", () => {
    const run = {
      status: "running",
      tasks: [{ status: "done" }, { status: "running" }],
      startedAt: 0,
    } as MultiAgentRun;
    expect(runLook(run, true)).toEqual({
      interrupted: false,
      status: "Agenti al lavoro · 1/2 completati",
      tone: "active",
      active: true,
    });
    expect(runLook(run, false)).toMatchObject({
      interrupted: true,
      status: "Interrotto",
      tone: "muted",
      active: false,
    });
    expect(runLook({ ...run, status: "proposal" }, true).active).toBe(false);
  });
});
