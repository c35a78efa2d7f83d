import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  chunk,
  failures,
  sseEvent,
  startFakeOpenAI,
  streamReply,
  textReply,
  type FakeOpenAI,
  toolCallReply,
} from "../../tests/fake-openai";
import { createNodeCommands, type NodeCommands } from "../../tests/support/node-commands";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { createNodeSnapshots } from "../../tests/support/node-snapshots";
import type { BackendFacade } from "../backend/types";
import { defaultConfig, type AppConfig } from "../storage/config";
import type { AssistantMessage, ChatMessage, ChatRecord } from "../storage/records";
import type { ApprovalRequest } from "../tools/approvals";
import type { MultiAgentRun } from "../engine/multiAgent";
import { runMultiAgentTurn, type MultiAgentTurnInput } from "./multiAgentTurn";

let fake: FakeOpenAI;
let facade: NodeFacade;
let commands: NodeCommands;
let backend: BackendFacade;
let root: string;
/** Requests of earlier tests are left out. */
let firstRequest = 0;

/**
 * The provider sees one route per role, chosen from the request's system prompt, so that the
 * replies of agents running at the same time cannot be mixed up: "/coordinator", "/reviewer",
 * "/agent-<title>", and "" for an ordinary turn.
 */
function routeOf(system: string): string {
  if (system.includes("## Coordinatore")) return "/coordinator";
  if (system.includes("## Revisore")) return "/reviewer";
  const agent = /## Agente «([^»]+)»/.exec(system);
  return agent ? `/agent-${agent[1]}` : "";
}

beforeAll(async () => (fake = await startFakeOpenAI()));
afterAll(() => fake.close());
beforeEach(() => {
  facade = createNodeFacade();
  commands = createNodeCommands();
  const base: BackendFacade = {
    ...facade,
    ...commands,
    ...createNodeSnapshots(facade.dataFolder),
    findAgentsMd: async () => [],
  };
  backend = {
    ...base,
    fetch: (url, init) => {
      const body = JSON.parse(String(init?.body)) as { messages: { content: string }[] };
      return base.fetch(String(url).replace("/v1/", `/v1${routeOf(body.messages[0].content)}/`), init);
    },
  };
  root = mkdtempSync(join(tmpdir(), "pelmora-multi-"));
  firstRequest = fake.requests.length;
});
afterEach(() => {
  facade.dispose();
  rmSync(root, { recursive: true, force: true });
});

const CHAT = "/chat/completions";

const planReply = (tasks: object[]) =>
  textReply([
    `Ecco il piano:\n\`\`\`json\n${JSON.stringify({ parallel: true, contracts: "export default", tasks })}\n\`\`\``,
  ]);

function requestsTo(route: string) {
  return fake.requests.slice(firstRequest).filter((r) => r.path === `${route}${CHAT}`);
}

/** The text of every message of a request, joined, to look for what the model was told. */
function sent(route: string, index: number): string {
  const body = requestsTo(route)[index]?.json as { messages: { content: unknown }[] };
  return body.messages.map((m) => (typeof m.content === "string" ? m.content : JSON.stringify(m.content))).join("\n");
}

function turnInput(chat: ChatRecord, text: string, extra: Partial<MultiAgentTurnInput> = {}) {
  const config: AppConfig = {
    ...defaultConfig(),
    providers: [{ id: "p", name: "Fake", baseUrl: fake.baseUrl, apiKey: "sk-test" }],
    features: { memory: false },
  };
  const asked: ApprovalRequest[] = [];
  const proposals: MultiAgentRun[] = [];
  const input: MultiAgentTurnInput = {
    services: { backend },
    chat,
    text,
    provider: config.providers[0],
    model: "fake-model",
    config,
    skills: [],
    mcpNames: [],
    confirm: async (request) => (asked.push(request), true),
    propose: async (run) => (proposals.push(run), true),
    signal: new AbortController().signal,
    onUpdate: () => undefined,
    ...extra,
  };
  return { input, asked, proposals };
}

const newChat = (messages: ChatMessage[] = []): ChatRecord => ({
  id: "chat-1",
  title: "",
  messages,
  createdAt: 1,
  updatedAt: 1,
  workspace: root,
  multi: true,
});

/** The newest run's message of the chat and its record. */
function runOf(chat: ChatRecord): { message: AssistantMessage; run: MultiAgentRun } {
  const message = chat.messages.findLast((m): m is AssistantMessage => m.role === "assistant" && m.multi !== undefined);
  if (!message) throw new Error("no run in the chat");
  return { message, run: message.multi as MultiAgentRun };
}

describe("a multi-agent chat turn", () => {
  it("two agents write in their own areas, a write elsewhere is refused, the reviewer verifies", async () => {
    writeFileSync(join(root, "package.json"), JSON.stringify({ scripts: { test: "node check.js" } }));
    fake.reply(
      `/coordinator${CHAT}`,
      toolCallReply("list_files", {}),
      planReply([
        { title: "UI", instructions: "Scrivi ui/app.js", area: ["ui"], context: "cartella vuota" },
        { title: "API", instructions: "Scrivi api/api.js", area: "api" },
      ]),
    );
    fake.reply(
      `/agent-UI${CHAT}`,
      toolCallReply("write_file", { path: "ui/app.js", content: "import api from '../api/api.js';" }),
      toolCallReply("write_file", { path: "api/api.js", content: "rubato" }),
      textReply(["UI fatta."]),
    );
    fake.reply(
      `/agent-API${CHAT}`,
      toolCallReply("write_file", { path: "api/api.js", content: "export default 1;" }),
      textReply(["  "]),
    );
    fake.reply(
      `/reviewer${CHAT}`,
      textReply(["Tutto unito."]),
      toolCallReply("run_command", { command: "test -f ui/app.js && test -f api/api.js && echo verificato" }),
      textReply(["Verificato: tutto a posto."]),
    );

    const { input, asked, proposals } = turnInput(newChat(), "Fai app e API");
    const chat = await runMultiAgentTurn(input);

    expect(readFileSync(join(root, "ui/app.js"), "utf8")).toBe("import api from '../api/api.js';");
    expect(readFileSync(join(root, "api/api.js"), "utf8")).toBe("export default 1;");
    // The refused write asked nothing; the agent was told why.
    expect(
      asked
        .filter((r) => r.kind === "write")
        .map((r) => [r.agent, r.kind === "write" && r.path])
        .sort(),
    ).toEqual([
      ["API", "api/api.js"],
      ["UI", "ui/app.js"],
    ]);
    expect(sent("/agent-UI", 2)).toContain(
      "File fuori dalla tua area: puoi modificare solo ui. Gli altri file sono assegnati ad altri agenti.",
    );
    expect(sent("/agent-UI", 0)).toContain("## Il tuo compito: UI\n\nScrivi ui/app.js\n\nArea che puoi modificare: ui");
    expect(sent("/agent-UI", 0)).toContain("export default");

    // The coordinator reads only; agents neither run commands nor ask.
    const tools = (route: string) =>
      ((requestsTo(route)[0].json as { tools?: { function: { name: string } }[] }).tools ?? []).map(
        (t) => t.function.name,
      );
    expect(tools("/coordinator")).toEqual(["list_files", "read_file", "search_files"]);
    expect(tools("/agent-API")).not.toContain("run_command");
    expect(tools("/reviewer")).toContain("run_command");

    expect(proposals).toHaveLength(1);
    expect(proposals[0]).toMatchObject({ status: "proposal", contracts: "export default" });
    const { message, run } = runOf(chat);
    expect(run).toMatchObject({ status: "done", reviewer: { status: "done" } });
    expect(run.tasks.map((t) => [t.title, t.status, t.result])).toEqual([
      ["UI", "done", "UI fatta."],
      ["API", "done", "—"],
    ]);
    expect(run.tasks[0].trace).toEqual({ steps: ["Modifica ui/app.js", "Modifica api/api.js"], text: "" });
    expect(message.content).toBe("");
    expect(message.usage?.input).toBeGreaterThan(0);

    // The reviewer is told who wrote what, is nudged to verify, runs the check and answers.
    expect(sent("/reviewer", 0)).toContain(
      "### UI — completato\nCompito: Scrivi ui/app.js\nArea: ui\nFile modificati: ui/app.js",
    );
    expect(sent("/reviewer", 1)).toContain("`npm run test`");
    expect(commands.started).toEqual(["test -f ui/app.js && test -f api/api.js && echo verificato"]);
    const after = chat.messages.slice(chat.messages.indexOf(message) + 1);
    expect(after.map((m) => m.role)).toEqual(["assistant", "assistant", "tool", "assistant"]);
    expect(after.at(-1)).toMatchObject({ content: "Verificato: tutto a posto." });
    expect(chat.messages[0]).toMatchObject({ role: "user", content: "Fai app e API" });

    // The agents' writes belong to the turn, so its undo covers them.
    expect(chat.changes?.map((c) => [c.path, c.turnId])).toEqual(
      expect.arrayContaining([
        ["ui/app.js", chat.messages[0].id],
        ["api/api.js", chat.messages[0].id],
      ]),
    );
  });

  it("a failing agent leaves the others going and the run partial", async () => {
    fake.reply(
      `/coordinator${CHAT}`,
      planReply([
        { title: "A", instructions: "Scrivi a.txt", area: ["a.txt"] },
        { title: "B", instructions: "Leggi", area: [] },
      ]),
    );
    fake.reply(`/agent-A${CHAT}`, failures.unauthorized());
    fake.reply(`/agent-B${CHAT}`, toolCallReply("write_file", { path: "b.txt", content: "no" }), textReply(["Letto."]));
    fake.reply(`/reviewer${CHAT}`, textReply(["Solo B è riuscito."]));
    const chat = await runMultiAgentTurn(turnInput(newChat(), "Dividi").input);
    const { run } = runOf(chat);
    expect(run.status).toBe("partial");
    expect(run.tasks[0]).toMatchObject({ status: "error", error: expect.stringContaining("Incorrect API key") });
    expect(run.tasks[1]).toMatchObject({ status: "done", result: "Letto." });
    expect(sent("/agent-B", 1)).toContain("Il tuo compito è di sola lettura: non puoi modificare file.");
    expect(sent("/reviewer", 0)).toContain("### A — errore");
    expect(chat.messages.at(-1)).toMatchObject({ content: "Solo B è riuscito." });
  });

  it("a stop while agents stream cancels them all and skips the reviewer", async () => {
    fake.reply(
      `/coordinator${CHAT}`,
      planReply([
        { title: "A", instructions: "a", area: ["a"] },
        { title: "B", instructions: "b", area: ["b"] },
      ]),
    );
    // Held open mid-answer (no "[DONE]", which would end the answer at once).
    const hanging = () =>
      streamReply([sseEvent(chunk({ role: "assistant", content: "Sto lavorando" }))], { hang: true });
    fake.reply(`/agent-A${CHAT}`, hanging());
    fake.reply(`/agent-B${CHAT}`, hanging());
    const stop = new AbortController();
    const updates: ChatRecord[] = [];
    const { input } = turnInput(newChat(), "Dividi", { signal: stop.signal, onUpdate: (c) => updates.push(c) });
    const done = runMultiAgentTurn(input);
    await vi.waitFor(() => expect(requestsTo("/agent-A").length + requestsTo("/agent-B").length).toBe(2), {
      timeout: 15_000,
    });
    stop.abort();
    const { run } = runOf(await done);
    expect(run.status).toBe("cancelled");
    expect(run.tasks.map((t) => t.status)).toEqual(["cancelled", "cancelled"]);
    expect(run.reviewer).toBeUndefined();
    expect(requestsTo("/reviewer")).toHaveLength(0);
    expect(
      updates.some((c) =>
        c.messages.some((m) => m.role === "assistant" && (m.multi as MultiAgentRun)?.status === "running"),
      ),
    ).toBe(true);
  });

  it("without parallel parts one ordinary turn answers after the card; earlier runs stay out of the coordinator's view", async () => {
    const earlier: ChatMessage[] = [
      { id: "u0", role: "user", content: "x".repeat(5000), createdAt: 1 },
      { id: "r0", role: "assistant", content: "", model: "m", createdAt: 2, multi: { status: "done" } },
      { id: "a0", role: "assistant", content: "risposta", model: "m", createdAt: 3 },
    ];
    fake.reply(`/coordinator${CHAT}`, textReply(['{"parallel": false}']));
    fake.reply(CHAT, textReply(["Risposta unica."]));
    const chat = await runMultiAgentTurn(turnInput(newChat(earlier), "Domanda").input);
    const coordinator = requestsTo("/coordinator")[0].json as { messages: { role: string; content: string }[] };
    expect(coordinator.messages.slice(1).map((m) => [m.role, m.content.length])).toEqual([
      ["user", 4000],
      ["assistant", 8],
      ["user", 7],
    ]);
    const { message, run } = runOf(chat);
    expect(run).toMatchObject({ status: "single", singleReason: "notParallel" });
    expect(chat.messages.slice(chat.messages.indexOf(message) + 1)).toMatchObject([{ content: "Risposta unica." }]);
  });
});
