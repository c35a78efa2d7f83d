// A chat message answered by a multi-agent run: the engine's stages wired to one prepared
// chat turn. The run lives on one assistant message of the chat (content empty, `multi` the
// run record); the reviewer's messages, or those of the single turn, follow it.
import { newId } from "../storage/dataJson";
import type { AssistantMessage, ChatMessage, ChatRecord, TokenUsageRecord, UserMessage } from "../storage/records";
import { abortError } from "../backend/errors";
import { runMultiAgent, type AgentTask, type MultiAgentDeps, type MultiAgentRun } from "../engine/multiAgent";
import { agentTaskPrompt, agentTrace, lastToolLabel, progressReporter, reviewerInput } from "../engine/multiAgentText";
import { runTurn, type TurnOptions } from "../engine/turn";
import {
  appendUserMessage,
  executeTurn,
  prepareTurn,
  TURN_SOURCES,
  type PreparedTurn,
  type ToolboxOverrides,
  type TurnHandle,
  type TurnInput,
} from "./chatTurn";

export const COORDINATOR_STEPS = 5;
const HISTORY_MESSAGES = 4;
const HISTORY_CHARS = 4_000;

export interface MultiAgentTurnInput extends TurnInput {
  /** Shows the proposal and resolves true to accept it; rejects with an abort error when stopped. */
  propose: (run: MultiAgentRun) => Promise<boolean>;
}

/** Coordinator and agents: no MCP servers, commands, questions, page inspection or memory. */
const RESTRICTED: ToolboxOverrides = {
  mcpServers: [],
  allowCommands: false,
  askUser: undefined,
  inspectPage: undefined,
  memory: undefined,
};

/** The summed usage of coordinator and agents. */
class UsageSum {
  private input = 0;
  private output = 0;
  private cached: number | undefined;
  private estimated = false;

  add(usage: TokenUsageRecord | undefined): void {
    if (!usage) return;
    this.input += usage.input;
    this.output += usage.output;
    if (usage.cached !== undefined) this.cached = (this.cached ?? 0) + usage.cached;
    if (usage.estimated) this.estimated = true;
  }

  record(): TokenUsageRecord | undefined {
    if (this.input + this.output === 0) return undefined;
    const usage: TokenUsageRecord = { input: this.input, output: this.output };
    if (this.cached !== undefined) usage.cached = this.cached;
    if (this.estimated) usage.estimated = true;
    return usage;
  }
}

/** Up to the last four earlier user and assistant messages with text, not runs, cut short. */
function coordinatorHistory(chat: ChatRecord, request: UserMessage): ChatMessage[] {
  const earlier = chat.messages.slice(
    0,
    chat.messages.findIndex((m) => m.id === request.id),
  );
  return earlier
    .filter(
      (m): m is UserMessage | AssistantMessage =>
        (m.role === "user" || (m.role === "assistant" && m.multi === undefined)) && m.content.trim() !== "",
    )
    .slice(-HISTORY_MESSAGES)
    .map((m) => {
      const content = m.content.slice(0, HISTORY_CHARS);
      return m.role === "user"
        ? { id: m.id, role: "user", content, createdAt: m.createdAt }
        : { id: m.id, role: "assistant", content, model: m.model, createdAt: m.createdAt };
    });
}

function userMessage(text: string, from?: UserMessage): UserMessage {
  const message: UserMessage = { id: newId(), role: "user", content: text, createdAt: Date.now() };
  if (from?.attachments?.length) message.attachments = from.attachments;
  if (from?.images?.length) message.images = from.images;
  return message;
}

/** The turn's final text; a last message with an error fails the stage. */
function outcome(list: ChatMessage[], signal: AbortSignal): AssistantMessage {
  const last = list[list.length - 1];
  if (!last || last.role !== "assistant") throw new Error("Nessuna risposta dal modello.");
  if (last.error) throw signal.aborted ? abortError() : new Error(last.error);
  return last;
}

class RunMessage {
  readonly id = newId();
  private readonly createdAt = Date.now();
  private placed = false;
  latest: MultiAgentRun | undefined;

  constructor(
    private readonly handle: TurnHandle,
    private readonly model: string,
    private readonly usage: UsageSum,
  ) {}

  /** Stores the run's message: appended the first time, replaced afterwards. */
  store(run: MultiAgentRun): void {
    this.latest = run;
    const message: AssistantMessage = {
      id: this.id,
      role: "assistant",
      content: "",
      model: this.model,
      createdAt: this.createdAt,
      multi: run,
    };
    const usage = this.usage.record();
    if (usage) message.usage = usage;
    const chat = this.handle.chat;
    const list = this.placed ? chat.messages.map((m) => (m.id === this.id ? message : m)) : [...chat.messages, message];
    this.placed = true;
    this.handle.set({ ...chat, messages: list, updatedAt: Date.now() });
  }

  /** Puts a turn's messages right after the run's message. */
  follow(list: ChatMessage[]): void {
    const chat = this.handle.chat;
    const at = chat.messages.findIndex((m) => m.id === this.id);
    this.handle.set({ ...chat, messages: [...chat.messages.slice(0, at + 1), ...list], updatedAt: Date.now() });
  }
}

/** What the stages of one run share: the turn it answers, its message, usage and written files. */
interface StageRun {
  input: MultiAgentTurnInput;
  handle: TurnHandle;
  prepared: PreparedTurn;
  turn: NonNullable<MultiAgentTurnInput["services"]["runTurn"]>;
  usage: UsageSum;
  message: RunMessage;
  /** The files each task wrote, by task id. */
  written: Map<string, string[]>;
}

/** The options every stage's turn shares. */
function commonOptions(
  run: StageRun,
  signal: AbortSignal,
): Omit<TurnOptions, "system" | "history" | "toolbox" | "onUpdate"> {
  const { request } = run.prepared;
  return {
    http: run.input.services.backend,
    provider: request.provider,
    model: request.model,
    params: request.params,
    contextWindow: request.contextWindow,
    maxSteps: request.maxSteps,
    signal,
    loadImages: run.input.services.loadImages,
  };
}

/** The coordinator reads the request (read-only, plan mode) and answers with the split. */
async function analyzeStage(
  run: StageRun,
  signal: AbortSignal,
  extra: string | undefined,
  onActivity: Parameters<MultiAgentDeps["analyze"]>[2],
): Promise<string> {
  const request = run.handle.user;
  const history = [...coordinatorHistory(run.handle.chat, request), userMessage(request.content, request)];
  if (extra !== undefined) history.push(userMessage(extra));
  const list = await run.turn({
    ...commonOptions(run, signal),
    maxSteps: COORDINATOR_STEPS,
    system: run.prepared.system({ coordinator: true, canAsk: false, canInspect: false, canRunCommands: false }),
    history,
    toolbox: run.prepared.toolbox({ ...RESTRICTED, mode: "plan" }),
    onUpdate: progressReporter(onActivity),
  });
  const last = list[list.length - 1];
  if (last?.role === "assistant") run.usage.add(last.usage);
  return outcome(list, signal).content.trim();
}

/** One agent works on its task, writing only inside its area; the files it wrote are kept. */
async function taskStage(
  run: StageRun,
  task: AgentTask,
  signal: AbortSignal,
  onActivity: Parameters<MultiAgentDeps["runTask"]>[2],
): Promise<string> {
  const { prepared, input } = run;
  const request = run.handle.user;
  const files: string[] = [];
  run.written.set(task.id, files);
  const sources = prepared.knowledge ? await prepared.knowledge.search(task.instructions, TURN_SOURCES) : [];
  const toolbox = prepared.toolbox({
    ...RESTRICTED,
    writeScope: task.area,
    confirm: (req) => input.confirm({ ...req, agent: task.title }),
    onWrite: (path) => {
      if (!files.includes(path)) files.push(path);
    },
  });
  const list = await run.turn({
    ...commonOptions(run, signal),
    system: prepared.system({
      agent: { title: task.title, area: task.area, contracts: run.message.latest?.contracts },
      canRunCommands: false,
      canInspect: false,
      canAsk: false,
    }),
    history: [userMessage(agentTaskPrompt(task, request.content), request)],
    toolbox,
    sources,
    onUpdate: progressReporter(onActivity),
  });
  onActivity(undefined, agentTrace(list));
  const last = list[list.length - 1];
  if (last?.role === "assistant") run.usage.add(last.usage);
  return outcome(list, signal).content.trim() || "—";
}

/** The reviewer checks what the agents wrote; its messages follow the run's message. */
async function reviewStage(
  run: StageRun,
  record: MultiAgentRun,
  signal: AbortSignal,
  onActivity: Parameters<MultiAgentDeps["review"]>[2],
): Promise<void> {
  const { prepared, written } = run;
  const toolbox = prepared.toolbox({ askUser: undefined, knownFiles: [] });
  for (const files of written.values()) for (const path of files) toolbox.unverified.wrote(path);
  const brief = userMessage(
    reviewerInput(record, run.handle.user.content, (task: AgentTask) => written.get(task.id) ?? []),
  );
  let label: string | undefined;
  const list = await run.turn({
    ...commonOptions(run, signal),
    system: prepared.system({ reviewer: true, canAsk: false }),
    history: [brief],
    toolbox,
    verify: prepared.verifier(toolbox),
    responseFormat: prepared.responseFormat,
    onUpdate: (messages) => {
      run.message.follow(messages.slice(1));
      const now = lastToolLabel(messages);
      if (now !== label) {
        label = now;
        onActivity(now);
      }
    },
  });
  outcome(list, signal);
}

/** The engine's stages wired to this chat turn. */
function stageDeps(input: MultiAgentTurnInput, handle: TurnHandle, prepared: PreparedTurn): MultiAgentDeps {
  const usage = new UsageSum();
  const run: StageRun = {
    input,
    handle,
    prepared,
    turn: input.services.runTurn ?? runTurn,
    usage,
    message: new RunMessage(handle, input.model, usage),
    written: new Map(),
  };
  return {
    analyze: (signal, extra, onActivity) => analyzeStage(run, signal, extra, onActivity),
    propose: (record) => input.propose(record),
    runTask: (task, signal, onActivity) => taskStage(run, task, signal, onActivity),
    review: (record, signal, onActivity) => reviewStage(run, record, signal, onActivity),
    single: () => executeTurn(input, handle, prepared),
    onUpdate: (record) => run.message.store(record),
  };
}

/** Answers the chat's new message with a multi-agent run; gives the updated chat. */
export async function runMultiAgentTurn(input: MultiAgentTurnInput): Promise<ChatRecord> {
  const handle = appendUserMessage(input);
  const prepared = await prepareTurn(input, handle);
  await runMultiAgent(stageDeps(input, handle, prepared), input.signal);
  return handle.chat;
}
