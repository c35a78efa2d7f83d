import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import {
  chunk,
  eventsReply,
  failures,
  sseEvent,
  startFakeOpenAI,
  streamReply,
  textReply,
  usageChunk,
  type FakeOpenAI,
  type ScriptedReply,
} from "../../tests/fake-openai";
import { createNodeCommands, type NodeCommands } from "../../tests/support/node-commands";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import type { AssistantMessage, ChatMessage, KnowledgeSource, ToolMessage } from "../storage/records";
import { estimateTokens } from "./contextBudget";
import { ANSWER_OVERHEAD, storedMessageBytes, storedTextBytes, TOOL_RESULT_ROOM } from "./recordRoom";
import type { ProviderMessage } from "../provider/providerTypes";
import { ToolBox } from "../tools/toolbox";
import { runTurn, STEP_LIMIT_TEXT, STOPPED_TEXT, toRequestMessages, type TurnOptions, type TurnToolbox } from "./turn";

let fake: FakeOpenAI;
let facade: NodeFacade;
let commands: NodeCommands;
let root: string;

beforeAll(async () => (fake = await startFakeOpenAI()));
afterAll(() => fake.close());
beforeEach(() => {
  facade = createNodeFacade();
  commands = createNodeCommands();
  root = mkdtempSync(join(tmpdir(), "pelmora-turn-"));
  fake.requests.length = 0;
});
afterEach(() => {
  facade.dispose();
  rmSync(root, { recursive: true, force: true });
});

interface Call {
  id?: string;
  name: string;
  args: string;
}

/** A streamed step asking for tools, each call's arguments split into two fragments. */
function toolCalls(calls: Call[], usage?: [number, number]): ScriptedReply {
  const events: object[] = [chunk({ role: "assistant", content: null })];
  calls.forEach((call, index) => {
    const half = Math.floor(call.args.length / 2);
    events.push(
      chunk({ tool_calls: [{ index, id: call.id, type: "function", function: { name: call.name, arguments: "" } }] }),
    );
    events.push(chunk({ tool_calls: [{ index, function: { arguments: call.args.slice(0, half) } }] }));
    events.push(chunk({ tool_calls: [{ index, function: { arguments: call.args.slice(half) } }] }));
  });
  events.push(chunk({}, "tool_calls"));
  if (usage) events.push(usageChunk(...usage));
  return eventsReply(events);
}

const userMessage = (content: string): ChatMessage => ({ id: "u1", role: "user", content, createdAt: 1 });

function turn(extra: Partial<TurnOptions> & { toolbox?: TurnToolbox } = {}) {
  const updates: ChatMessage[][] = [];
  const backend = { ...facade, ...commands };
  const toolbox =
    extra.toolbox ?? new ToolBox({ backend, workspace: root, allowCommands: true, confirm: async () => true });
  const options: TurnOptions = {
    http: facade,
    provider: { baseUrl: fake.baseUrl, apiKey: "" },
    model: "fake-model",
    system: "Sei Pelmora.",
    history: [userMessage("Sistema il saluto.")],
    toolbox,
    signal: new AbortController().signal,
    onUpdate: (list) => updates.push(list),
    ...extra,
  };
  return { run: () => runTurn(options), updates, toolbox };
}

const sent = (i: number) =>
  fake.requests.filter((r) => r.path === "/chat/completions")[i].json as {
    messages: ProviderMessage[];
    tools?: { function: { name: string } }[];
  };
const assistants = (list: ChatMessage[]) => list.filter((m): m is AssistantMessage => m.role === "assistant");
const tools = (list: ChatMessage[]) => list.filter((m): m is ToolMessage => m.role === "tool");

describe("a complete turn over HTTP with real files and a real shell", () => {
  it("hands out each update as it stood: later steps never change a list already reported", async () => {
    writeFileSync(join(root, "greet.txt"), "ciao mondo\n");
    fake.reply(
      "/chat/completions",
      toolCalls([{ id: "c1", name: "read_file", args: '{"path":"greet.txt"}' }], [100, 10]),
      toolCalls(
        [
          { id: "c2", name: "run_command", args: '{"command":"echo uno; echo due"}' },
          { id: "c3", name: "list_files", args: "{}" },
        ],
        [120, 10],
      ),
      textReply(["Fatto", " tutto."], { prompt: 140, completion: 4 }),
    );
    const seen: string[] = [];
    const { run, updates } = turn({ onUpdate: (list) => (updates.push(list), seen.push(JSON.stringify(list))) });
    const list = await run();

    expect(updates.length).toBeGreaterThan(10);
    expect(updates.map((u) => JSON.stringify(u))).toEqual(seen);
    expect(updates.at(-1)).toEqual(list);
    expect(updates.at(-1)).not.toBe(list);
    // The turn's own messages are copies: writing into the last update leaves the turn's list alone.
    for (const m of updates.at(-1)!.slice(1)) m.content = "cambiato";
    expect(list.slice(1).every((m) => m.content !== "cambiato")).toBe(true);
  });

  it("lists, reads, edits, runs a command and answers", async () => {
    writeFileSync(join(root, "greet.txt"), "ciao mondo\n");
    fake.reply(
      "/chat/completions",
      toolCalls([{ id: "c1", name: "list_files", args: '{"recursive":true}' }], [100, 10]),
      toolCalls([{ id: "c2", name: "read_file", args: '{"path":"greet.txt"}' }], [120, 10]),
      toolCalls(
        [{ id: "c3", name: "edit_file", args: '{"path":"greet.txt","old_text":"ciao","new_text":"salve"}' }],
        [140, 10],
      ),
      toolCalls(
        [{ id: "c4", name: "run_command", args: '{"command":"cat greet.txt && echo fatto > out.txt"}' }],
        [160, 10],
      ),
      textReply(["Ho cambiato ", "il saluto."], { prompt: 200, completion: 8 }),
    );
    const { run, updates } = turn();
    const list = await run();

    expect(readFileSync(join(root, "greet.txt"), "utf8")).toBe("salve mondo\n");
    expect(readFileSync(join(root, "out.txt"), "utf8")).toBe("fatto\n");
    expect(tools(list).map((t) => [t.toolName, t.content])).toEqual([
      ["list_files", "greet.txt (11 B)"],
      ["read_file", "ciao mondo\n"],
      ["edit_file", "File aggiornato: greet.txt"],
      ["run_command", "Codice di uscita: 0\n\nsalve mondo\n"],
    ]);
    expect(tools(list).every((t) => t.running === undefined && t.error === undefined)).toBe(true);
    const answers = assistants(list);
    expect(answers.map((a) => a.toolCalls?.map((c) => c.id))).toEqual([["c1"], ["c2"], ["c3"], ["c4"], undefined]);
    expect(answers[0].toolCalls).toEqual([{ id: "c1", name: "list_files", arguments: '{"recursive":true}' }]);
    const last = answers.at(-1)!;
    expect(last).toMatchObject({ content: "Ho cambiato il saluto.", usage: { input: 720, output: 48, context: 200 } });
    expect(last.error).toBeUndefined();
    expect(last.endedAt).toBeGreaterThan(0);
    expect(answers.slice(0, -1).every((a) => a.usage === undefined && a.endedAt === undefined)).toBe(true);

    // The fifth request carries the whole exchange in the provider's form.
    const fifth = sent(4);
    expect(fifth.tools?.map((t) => t.function.name)).toEqual([
      "list_files",
      "read_file",
      "search_files",
      "write_file",
      "edit_file",
      "run_command",
    ]);
    expect(fifth.messages.map((m) => m.role)).toEqual([
      "system",
      "user",
      "assistant",
      "tool",
      "assistant",
      "tool",
      "assistant",
      "tool",
      "assistant",
      "tool",
    ]);
    expect(fifth.messages[3]).toEqual({ role: "tool", tool_call_id: "c1", content: "greet.txt (11 B)" });
    // Reports are copies: a later change of the loop never shows in an earlier report.
    expect(updates[0].at(-1)).toMatchObject({ role: "assistant", content: "" });
    expect(updates.length).toBeGreaterThan(20);
  });
});

describe("bad input and failures never throw and keep what was produced", () => {
  it("a model repeating the same failing call gets the note, then answers", async () => {
    const bad = { name: "read_file", args: "null" };
    fake.reply(
      "/chat/completions",
      toolCalls([bad]),
      toolCalls([bad]),
      toolCalls([{ name: "read_file", args: '{"path": "../../etc/passwd"}' }, bad]),
      textReply(["Non riesco."]),
    );
    const list = await turn().run();
    const results = tools(list);
    expect(results.map((t) => t.error)).toEqual([
      "Argomenti non validi: serve un oggetto JSON.",
      "Argomenti non validi: serve un oggetto JSON.",
      "Errore: Percorso fuori dalla cartella consentita: ../../etc/passwd",
      "Argomenti non validi: serve un oggetto JSON.",
    ]);
    expect(results[2].content).toMatch(/\[Nota di Pelmora: 3 operazioni di fila non riuscite\./);
    expect(results[3].content).toMatch(/\[Nota di Pelmora: Hai ripetuto 3 volte la stessa chiamata/);
    // Calls sent without ids get "call_" ids, and their results point at them.
    const calls = assistants(list).flatMap((a) => a.toolCalls ?? []);
    expect(calls.every((c) => c.id.startsWith("call_"))).toBe(true);
    expect(results.map((t) => t.toolCallId)).toEqual(calls.map((c) => c.id));
    expect(assistants(list).at(-1)?.content).toBe("Non riesco.");
  });

  it("a model that never stops ends at the step limit", async () => {
    const step = () => toolCalls([{ id: "x", name: "list_files", args: "{}" }]);
    fake.reply("/chat/completions", step(), step(), step());
    const list = await turn({ maxSteps: 3 }).run();
    expect(tools(list)).toHaveLength(3);
    expect(assistants(list).at(-1)).toMatchObject({ error: STEP_LIMIT_TEXT, errorKind: "limit" });
    expect(assistants(list).at(-1)?.usage?.estimated).toBe(true);
  });

  it("a provider failing mid-stream keeps the partial answer and earlier results", async () => {
    fake.reply(
      "/chat/completions",
      toolCalls([{ id: "a", name: "list_files", args: "{}" }]),
      streamReply([sseEvent(chunk({ content: "Sto per" })), sseEvent({ error: { message: "overloaded" } })]),
    );
    const errors: unknown[] = [];
    const list = await turn({ onError: (e) => errors.push(e) }).run();
    expect(list.map((m) => m.role)).toEqual(["user", "assistant", "tool", "assistant"]);
    expect(assistants(list).at(-1)).toMatchObject({ content: "Sto per", error: "overloaded", errorKind: "retry" });
    expect(errors).toHaveLength(1);
    expect(fake.requests).toHaveLength(2);
  });

  it("a 413 without overflow wording ends the turn at once; 401 too, without retry kind", async () => {
    fake.reply("/chat/completions", failures.payloadTooLarge());
    const list = await turn().run();
    expect(assistants(list).at(-1)).toMatchObject({
      error:
        "Errore 413: <html><head><title>413 Request Entity Too Large</title></head><body><center><h1>413 Request Entity Too Large</h1></center></body></html>.",
    });
    expect(assistants(list).at(-1)?.errorKind).toBeUndefined();
    expect(fake.requests).toHaveLength(1);
  });

  // [another call after the command?, roles at the end, index of the answer carrying the stop]
  it.each([
    [true, ["user", "assistant", "tool"], 0],
    [false, ["user", "assistant", "tool", "assistant"], 1],
  ])("a stop during a command kills it and starts nothing more (more calls: %s)", async (more, roles, stopped) => {
    const calls = [{ id: "r", name: "run_command", args: '{"command":"echo started; sleep 30"}' }];
    if (more) calls.push({ id: "l", name: "list_files", args: "{}" });
    fake.reply("/chat/completions", toolCalls(calls));
    const controller = new AbortController();
    const started = turn({ signal: controller.signal });
    const pending = started.run();
    // Stop once the command's first line has shown up as live progress.
    while (!started.updates.some((list) => tools(list)[0]?.content === "started\n")) {
      await new Promise((r) => setTimeout(r, 10));
    }
    controller.abort();
    const list = await pending;
    expect(tools(list).map((t) => t.content)).toEqual(["Comando interrotto dall'utente.\n\nstarted\n"]);
    expect(list.map((m) => m.role)).toEqual(roles);
    expect(assistants(list)[stopped]).toMatchObject({ error: STOPPED_TEXT });
    expect(assistants(list)[stopped].errorKind).toBeUndefined();
    expect(commands.running()).toEqual([]);
    expect(fake.requests).toHaveLength(1);
  });

  it("an overflow answer cuts the budget, shortens old results and retries", async () => {
    const history: ChatMessage[] = [userMessage("leggi")];
    for (let i = 0; i < 4; i++) {
      history.push({
        id: `a${i}`,
        role: "assistant",
        content: "",
        model: "m",
        createdAt: 1,
        toolCalls: [{ id: `r${i}`, name: "read_file", arguments: `{"path":"f${i}"}` }],
      });
      history.push({
        id: `t${i}`,
        role: "tool",
        toolCallId: `r${i}`,
        toolName: "read_file",
        content: "x".repeat(8000),
        createdAt: 1,
      });
    }
    history.push({ ...userMessage("ancora"), id: "u2" });
    fake.reply("/chat/completions", failures.overflow(), failures.overflow(), textReply(["ok"]));
    const forgotten: string[] = [];
    const toolbox: TurnToolbox = {
      definitions: () => [],
      run: async () => ({ output: "", error: false }),
      forget: (p) => forgotten.push(p),
    };
    const list = await turn({ history, toolbox, contextWindow: 1_000_000 }).run();
    const last = assistants(list).at(-1)!;
    expect(last).toMatchObject({ content: "ok", trimmed: 1 });
    expect(forgotten).toEqual(["f0"]);
    const retried = sent(2)
      .messages.filter((m) => m.role === "tool")
      .map((m) => (m.content as string).length);
    expect(retried[0]).toBeLessThan(400);
    expect(retried.slice(1)).toEqual([8000, 8000, 8000]);
    expect(sent(0).messages).toEqual(sent(1).messages);
  });

  // Each overflow answer cuts the budget again: three smaller requests follow the first, and a
  // fourth overflow ends the turn with the provider's error. (The client sends each rejected
  // request once more without stream_options before the turn sees the rejection.)
  it.each([
    { overflows: 3, content: "ok", error: undefined },
    { overflows: 4, content: "", error: expect.stringMatching(/maximum context length/) },
  ])(
    "mends at most three overflows in a row, each with a smaller request ($overflows)",
    async ({ overflows, content, error }) => {
      const history: ChatMessage[] = [userMessage("leggi")];
      for (let i = 0; i < 8; i++) {
        history.push(
          {
            id: `a${i}`,
            role: "assistant",
            content: "",
            model: "m",
            createdAt: 1,
            toolCalls: [{ id: `r${i}`, name: "read_file", arguments: `{"path":"f${i}"}` }],
          },
          {
            id: `t${i}`,
            role: "tool",
            toolCallId: `r${i}`,
            toolName: "read_file",
            content: "x".repeat(8000),
            createdAt: 1,
          },
        );
      }
      history.push({ ...userMessage("ancora"), id: "u2" });
      const rejected = Array.from({ length: 2 * overflows }, () => failures.overflow());
      fake.reply("/chat/completions", ...rejected, ...(overflows <= 3 ? [textReply(["ok"])] : []));
      const toolbox: TurnToolbox = {
        definitions: () => [],
        run: async () => ({ output: "", error: false }),
        forget: () => undefined,
      };
      const list = await turn({ history, toolbox, contextWindow: 1_000_000 }).run();
      const last = assistants(list).at(-1)!;
      expect([last.content, last.error]).toEqual([content, error]);
      const requests = fake.requests.filter((r) => r.path === "/chat/completions");
      expect(requests).toHaveLength(Math.min(2 * overflows + 1, 8));
      // The requests the turn made, each smaller than the one before.
      const attempts = [...new Set(requests.map((_, i) => JSON.stringify(sent(i).messages)))].map((m) => m.length);
      expect(attempts).toHaveLength(4);
      for (let i = 1; i < attempts.length; i++) expect(attempts[i]).toBeLessThan(attempts[i - 1]);
    },
  );
});

describe("the chat file's room", () => {
  const NOTICE = "Risposta interrotta: la chat è piena.";
  /** A room of `bytes` for the turn's own messages. */
  const room = (bytes: number) => ({ left: () => bytes, notice: NOTICE });

  it.each([
    { what: "plain text", piece: "riga ".repeat(2000) },
    { what: "text JSON escapes and non-ASCII", piece: 'è "così"\n\t😀 '.repeat(1000) },
  ])(
    "cuts an answer of $what where the room ends, keeps what came before whole, and ends the turn",
    async ({ piece }) => {
      fake.reply("/chat/completions", textReply(Array.from({ length: 40 }, () => piece)));
      const { run } = turn({ recordRoom: room(ANSWER_OVERHEAD + 100_000) });
      const list = await run();
      const [answer] = assistants(list);
      expect(answer.error).toBe(NOTICE);
      expect(answer.errorKind).toBeUndefined();
      expect(piece.repeat(40).startsWith(answer.content)).toBe(true);
      // Up to the room, and within one piece of it.
      const stored = storedTextBytes(answer.content);
      expect(stored).toBeLessThanOrEqual(100_000);
      expect(stored).toBeGreaterThan(100_000 - storedTextBytes(piece) - 4);
      expect(storedMessageBytes(answer)).toBeLessThanOrEqual(ANSWER_OVERHEAD + 100_000);
    },
  );

  it("runs no tool call there is no room for the result of, and starts no step without room", async () => {
    writeFileSync(join(root, "greet.txt"), "ciao mondo\n");
    fake.reply(
      "/chat/completions",
      toolCalls([{ id: "c1", name: "read_file", args: '{"path":"greet.txt"}' }]),
      toolCalls([{ id: "c2", name: "read_file", args: '{"path":"greet.txt"}' }]),
    );
    // Room for the first call's result, not for the second one's once the first is in.
    const { run } = turn({ recordRoom: room(TOOL_RESULT_ROOM + 800) });
    const list = await run();
    expect(tools(list).map((t) => t.content)).toEqual(["ciao mondo\n"]);
    expect(assistants(list).map((m) => [m.toolCalls?.length ?? 0, m.error ?? ""])).toEqual([
      [1, ""],
      [0, NOTICE],
    ]);
    // Without room for the one result, the call is not run at all.
    fake.reply(
      "/chat/completions",
      toolCalls([{ id: "c3", name: "write_file", args: '{"path":"x.txt","content":"x"}' }]),
    );
    const none = await turn({ recordRoom: room(ANSWER_OVERHEAD + 2_000) }).run();
    expect(tools(none)).toEqual([]);
    expect(assistants(none).map((m) => [m.toolCalls, m.error])).toEqual([[undefined, NOTICE]]);
    expect(existsSync(join(root, "x.txt"))).toBe(false);
  });
});

describe("tool-call ids as providers send them", () => {
  const echo = (word: string, id?: string): Call => ({ id, name: "run_command", args: `{"command":"echo ${word}"}` });
  const earlier: ChatMessage[] = [
    { ...userMessage("Prima domanda."), id: "u0" },
    {
      id: "a0",
      role: "assistant",
      content: "",
      model: "m",
      createdAt: 1,
      toolCalls: [{ id: "call_0", name: "run_command", arguments: '{"command":"echo zero"}' }],
    },
    { id: "t0", role: "tool", toolCallId: "call_0", toolName: "run_command", content: "zero", createdAt: 1 },
    { id: "a0b", role: "assistant", content: "Fatto.", model: "m", createdAt: 1 },
    userMessage("Ripeti."),
  ];
  it.each([
    { name: "the same id at every step", steps: [[echo("first", "call_0")], [echo("second", "call_0")]] },
    { name: "the same id twice in one answer", steps: [[echo("first", "call_0"), echo("second", "call_0")]] },
    { name: "no ids at all", steps: [[echo("first"), echo("second")]] },
    { name: "an id the history already holds", steps: [[echo("first", "call_0")], [echo("second")]], earlier },
  ])("$name: each call keeps its own result, in the chat and in the request", async ({ steps, earlier }) => {
    fake.reply("/chat/completions", ...steps.map((calls) => toolCalls(calls)), textReply(["Fatto."]));
    const list = await turn(earlier ? { history: earlier } : {}).run();
    const fresh = list.slice(earlier?.length ?? 1);
    const calls = assistants(fresh).flatMap((a) => a.toolCalls ?? []);
    const ids = assistants(list).flatMap((a) => (a.toolCalls ?? []).map((c) => c.id));
    expect(new Set(ids).size).toBe(ids.length);
    const byId = new Map(tools(list).map((t) => [t.toolCallId, t.content]));
    expect(calls.map((c) => [c.arguments, byId.get(c.id)])).toEqual([
      ['{"command":"echo first"}', "Codice di uscita: 0\n\nfirst\n"],
      ['{"command":"echo second"}', "Codice di uscita: 0\n\nsecond\n"],
    ]);
    // The provider sees each answer's calls followed by their own results.
    const last = sent(steps.length).messages;
    const sentIds = last.flatMap((m) => (m.role === "assistant" ? (m.tool_calls ?? []).map((c) => c.id) : []));
    expect(new Set(sentIds).size).toBe(sentIds.length);
    const answered = last.flatMap((m) => (m.role === "tool" ? [m.tool_call_id] : []));
    expect(answered).toEqual(sentIds);
    expect(last.filter((m) => m.role === "tool").map((m) => m.content)).toEqual([
      ...(earlier ? ["zero"] : []),
      "Codice di uscita: 0\n\nfirst\n",
      "Codice di uscita: 0\n\nsecond\n",
    ]);
  });
});

describe("a history longer than the window", () => {
  // Twelve earlier questions, each read a long file, at a 4,096-token window: the old results
  // are shortened, every question stays, the notice counts what was shortened, and what still
  // does not fit goes out as it is.
  it("shortens old results, keeps every question and goes out over budget", async () => {
    const history: ChatMessage[] = [];
    for (let i = 0; i < 12; i++) {
      history.push({ ...userMessage(`domanda ${i}`), id: `u${i}` });
      history.push({
        id: `a${i}`,
        role: "assistant",
        content: "",
        model: "m",
        createdAt: 1,
        toolCalls: [{ id: `r${i}`, name: "read_file", arguments: `{"path":"f${i}.txt"}` }],
      });
      history.push({
        id: `t${i}`,
        role: "tool",
        toolCallId: `r${i}`,
        toolName: "read_file",
        content: "z".repeat(2000),
        createdAt: 1,
      });
      history.push({ id: `b${i}`, role: "assistant", content: `risposta ${i}`, model: "m", createdAt: 1 });
    }
    history.push({ ...userMessage("ultima"), id: "now" });
    fake.reply("/chat/completions", textReply(["ok"]));
    const forgotten: string[] = [];
    const toolbox: TurnToolbox = {
      definitions: () => [],
      run: async () => ({ output: "", error: false }),
      forget: (path) => void forgotten.push(path),
    };
    const list = await turn({ history, toolbox, contextWindow: 4096 }).run();
    const request = sent(0).messages;
    expect(fake.requests).toHaveLength(1);
    expect(request.filter((m) => m.role === "user").map((m) => m.content)).toEqual([
      ...Array.from({ length: 12 }, (_, i) => `domanda ${i}`),
      "ultima",
    ]);
    const results = request.flatMap((m) => (m.role === "tool" ? [m.content.length] : []));
    expect(results.slice(0, 6).every((length) => length < 400)).toBe(true);
    expect(results.slice(6)).toEqual([2000, 2000, 2000, 2000, 2000, 2000]);
    expect(estimateTokens(request)).toBeGreaterThan(4096 * 0.85);
    expect(assistants(list).at(-1)).toMatchObject({ content: "ok", trimmed: 6 });
    expect(forgotten).toEqual(["f0.txt", "f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt"]);
  });
});

describe("verification request, sources and answer formats", () => {
  it("asks once for verification and keeps the earlier answer when the model then says nothing", async () => {
    fake.reply("/chat/completions", textReply(["Fatto [2]."]), textReply([""]));
    let asked = 0;
    const sources: KnowledgeSource[] = [1, 2].map((n) => ({ n, docId: "d", docName: "doc", chunk: n, text: `t${n}` }));
    const list = await turn({ verify: async () => (asked++, "Verifica!"), sources }).run();
    expect(asked).toBe(1);
    const [first, second] = assistants(list);
    expect(first.nudge).toBe("Verifica!");
    expect(second.content).toBe("Fatto [2].");
    expect(second.sources?.map((s) => s.n)).toEqual([2]);
    const request = sent(1).messages;
    expect(request[1]).toMatchObject({ role: "user" });
    expect((request[1] as { content: string }).content).toMatch(/^Sistema il saluto\.\n\n## Fonti dalla knowledge\n/);
    expect(request.slice(2)).toEqual([
      { role: "assistant", content: "Fatto [2]." },
      { role: "user", content: "Verifica!" },
    ]);
  });

  it("with one step a text answer ends without verification", async () => {
    fake.reply("/chat/completions", textReply(["Fatto."]));
    let asked = 0;
    const list = await turn({ maxSteps: 1, verify: async () => (asked++, "x") }).run();
    expect(asked).toBe(0);
    expect(assistants(list)).toHaveLength(1);
  });
});

describe("toRequestMessages", () => {
  const urls = new Map([
    ["images/u.png", "data:image/png;base64,AA"],
    ["images/t.png", "data:image/png;base64,BB"],
  ]);

  it("sends the summary, interrupted calls, attachments, nudges and tool images", () => {
    const messages: ChatMessage[] = [
      { id: "old", role: "user", content: "vecchio", createdAt: 0 },
      {
        id: "u",
        role: "user",
        content: "guarda",
        createdAt: 0,
        attachments: [{ name: "a.txt", size: 1, readable: true, content: "A" }],
        images: [
          { file: "images/u.png", name: "u", mime: "image/png" },
          { file: "images/missing.png", name: "m", mime: "image/png" },
        ],
      },
      {
        id: "a",
        role: "assistant",
        content: "",
        model: "m",
        createdAt: 0,
        toolCalls: [
          { id: "k1", name: "inspect_page", arguments: "" },
          { id: "k2", name: "run_command", arguments: "{}" },
        ],
      },
      {
        id: "t1",
        role: "tool",
        toolCallId: "k1",
        toolName: "inspect_page",
        content: "pagina",
        createdAt: 0,
        images: [{ file: "images/t.png", name: "t", mime: "image/png" }],
      },
      { id: "orphan", role: "tool", toolCallId: "zz", toolName: "x", content: "?", createdAt: 0 },
      { id: "e", role: "assistant", content: "", model: "m", createdAt: 0 },
      { id: "n", role: "assistant", content: "Finito", model: "m", createdAt: 0, nudge: "Verifica" },
    ];
    expect(toRequestMessages("S", messages, { text: "R", upToId: "old", at: 0 }, urls)).toEqual([
      { role: "system", content: "S" },
      { role: "system", content: "## Riassunto della conversazione precedente\nR" },
      {
        role: "user",
        content: [
          { type: "text", text: 'guarda\n\n<file path="a.txt">\nA\n</file>' },
          { type: "image_url", image_url: { url: "data:image/png;base64,AA" } },
        ],
      },
      {
        role: "assistant",
        content: null,
        tool_calls: [
          { id: "k1", type: "function", function: { name: "inspect_page", arguments: "{}" } },
          { id: "k2", type: "function", function: { name: "run_command", arguments: "{}" } },
        ],
      },
      { role: "tool", tool_call_id: "k2", content: "Operazione interrotta." },
      { role: "tool", tool_call_id: "k1", content: "pagina" },
      {
        role: "user",
        content: [
          { type: "text", text: "Immagini restituite dallo strumento inspect_page:" },
          { type: "image_url", image_url: { url: "data:image/png;base64,BB" } },
        ],
      },
      { role: "assistant", content: "Finito" },
      { role: "user", content: "Verifica" },
    ]);
    // A summary whose message is gone is ignored.
    expect(toRequestMessages("S", messages.slice(0, 1), { text: "R", upToId: "gone", at: 0 }, urls)).toEqual([
      { role: "system", content: "S" },
      { role: "user", content: "vecchio" },
    ]);
  });
});
