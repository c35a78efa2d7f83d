// A task run through the real chat orchestration against the fake provider: the task's own
// chat, read-only tools, and its MCP servers as the only approvals.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeOpenAI, textReply, type FakeOpenAI, toolCallReply } from "../../../tests/fake-openai";
import { createNodeFacade, type NodeFacade } from "../../../tests/support/node-facade";
import type { AppConfig } from "../../storage/config";
import { loadChat } from "../../storage/chats";
import type { ChatMessage } from "../../storage/records";
import type { ApprovalRequest } from "../../tools/approvals";
import { createChatRuns } from "../../chat/chatRuns";
import { runScheduledTask, taskApproval, type TaskRunContext, type TaskRunHost } from "./runTask";
import type { ScheduledTask } from "./taskRecord";

let fake: FakeOpenAI;
let facade: NodeFacade;
let folder: string;

beforeAll(async () => (fake = await startFakeOpenAI()));
afterAll(() => fake.close());
beforeEach(() => {
  facade = createNodeFacade();
  folder = mkdtempSync(join(tmpdir(), "pelmora-task-"));
  fake.requests.length = 0;
});
afterEach(() => {
  facade.dispose();
  rmSync(folder, { recursive: true, force: true });
});

function config(extra: Partial<AppConfig> = {}): AppConfig {
  return {
    providers: [{ id: "p", name: "", baseUrl: fake.baseUrl, apiKey: "sk-test" }],
    defaultModel: "p::m",
    mcpServers: {},
    ...extra,
  };
}

function task(extra: Partial<ScheduledTask> = {}): ScheduledTask {
  return {
    id: "task-1",
    name: "Rassegna",
    prompt: "Riassumi note.txt",
    startAt: 0,
    repeat: "days",
    every: 1,
    enabled: true,
    chatId: "chat-t",
    mcpServers: [],
    skills: [],
    workspace: folder,
    createdAt: 1,
    updatedAt: 1,
    ...extra,
  };
}

function context(cfg: AppConfig): TaskRunContext {
  return {
    config: cfg,
    skills: [{ name: "Note", folder: "note", description: "", body: "x", loop: true }],
    models: [],
    mcpNames: ["web"],
    onUpdate: () => undefined,
  };
}

const host: TaskRunHost = {
  runs: createChatRuns(),
  get services() {
    return { backend: facade };
  },
  now: () => 5_000,
};

const toolNames = (index: number) =>
  ((fake.requests[index].json as { tools?: { function: { name: string } }[] }).tools ?? []).map((t) => t.function.name);

describe("runScheduledTask", () => {
  it("runs in the task's chat, refuses a write at once and appends the next run to the same chat", async () => {
    writeFileSync(join(folder, "note.txt"), "prima");
    const write = toolCallReply("write_file", { path: "nuovo.txt", content: "dopo" }, "c1");
    fake.reply("/chat/completions", write, textReply(["Non posso scrivere."]), textReply(["Secondo giro."]));
    // With plan mode switched off the run is in build mode: the write tool exists but is refused.
    const cfg = config({ features: { planMode: false } });
    const chat = await runScheduledTask(task(), context(cfg), host);

    expect(readFileSync(join(folder, "note.txt"), "utf8")).toBe("prima");
    expect(existsSync(join(folder, "nuovo.txt"))).toBe(false);
    const tool = chat.messages.find((m): m is Extract<ChatMessage, { role: "tool" }> => m.role === "tool");
    expect(tool?.content).toBe("L'utente ha rifiutato la modifica. Chiedi come preferisce procedere.");
    expect(chat).toMatchObject({ id: "chat-t", title: "Rassegna", taskId: "task-1", mode: "plan", knowledgeId: "" });
    expect(chat.messages[0]).toMatchObject({
      role: "user",
      content: "Riassumi note.txt",
      task: { id: "task-1", name: "Rassegna" },
    });
    // No memory editing, no loop tools, and no skills beyond the task's (none).
    const names = toolNames(0);
    expect(names).toContain("read_file");
    for (const absent of ["remember", "forget", "loop_start", "load_skill"]) expect(names).not.toContain(absent);

    const second = await runScheduledTask(task({ name: "Rassegna stampa" }), context(config()), host);
    expect(second.messages.filter((m) => m.role === "user")).toHaveLength(2);
    expect(second.title).toBe("Rassegna stampa");
    expect(toolNames(2)).not.toContain("write_file");
    expect((await loadChat(facade, "chat-t"))?.messages).toHaveLength(second.messages.length);
  });

  it("moves a task chat whose file is damaged aside, and starts a new one beside it", async () => {
    const truncated = JSON.stringify({ id: "chat-t", title: "Rassegna", messages: [{ role: "user", content: "x" }] });
    mkdirSync(join(facade.dataFolder, "chats"), { recursive: true });
    writeFileSync(join(facade.dataFolder, "chats/chat-t.json"), truncated.slice(0, 40));
    fake.reply("/chat/completions", textReply(["Nuovo giro."]));
    const chat = await runScheduledTask(task(), context(config()), host);
    expect(chat.messages).toHaveLength(2);
    const aside = readdirSync(join(facade.dataFolder, "chats")).filter((name) => name.includes(".damaged-"));
    expect(aside).toHaveLength(1);
    expect(readFileSync(join(facade.dataFolder, "chats", aside[0]), "utf8")).toBe(truncated.slice(0, 40));
  });

  it("fails without a usable model and leaves no chat behind", async () => {
    const off = config({ providers: [{ id: "p", name: "", baseUrl: fake.baseUrl, apiKey: "", disabled: true }] });
    await expect(runScheduledTask(task(), context(off), host)).rejects.toThrow(
      "Il provider «Provider 1» è disattivato: attivalo in Provider o scegli un modello diverso da «m · Provider 1».",
    );
    expect(await loadChat(facade, "chat-t")).toBeNull();
    expect(fake.requests).toHaveLength(0);
  });

  it("tells a failed run while it still holds the chat, then rejects", async () => {
    const runs = createChatRuns();
    const heldWhenTold: boolean[] = [];
    const failing: TaskRunHost = {
      ...host,
      runs,
      runChatTurn: async () => {
        throw new Error("rete assente");
      },
    };
    const run = runScheduledTask(
      task(),
      { ...context(config()), failed: () => void heldWhenTold.push(runs.isRunning("chat-t")) },
      failing,
    );
    await expect(run).rejects.toThrow("rete assente");
    expect(heldWhenTold).toEqual([true]);
    expect(runs.isRunning("chat-t")).toBe(false);
  });
});

describe("taskApproval", () => {
  const approve = taskApproval(task({ mcpServers: ["web"] }));
  it.each<[string, ApprovalRequest, boolean]>([
    ["a tool of the task's server", { kind: "mcp", server: "web", tool: "search", args: {} }, true],
    ["a tool of another server", { kind: "mcp", server: "mail", tool: "send", args: {} }, false],
    ["a file write", { kind: "write", path: "a.txt", before: null, after: "x" }, false],
    ["a command", { kind: "command", command: "ls", cwd: "/" }, false],
    ["a memory change", { kind: "memory", action: "add", scope: "global", text: "x" }, false],
  ])("%s", async (_name, request, expected) => {
    expect(await approve(request)).toBe(expected);
  });
});
