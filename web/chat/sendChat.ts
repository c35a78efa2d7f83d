// The one send path of a chat turn: the chat page, Telegram, scheduled tasks and loops all send
// through `sendChat`. In one place it takes the chat's slot in the running map (one turn per
// chat, whoever starts it), reads the chat as stored, checks the send precondition, works out
// the request from the chat's setting, compacts a chat that is too long, chooses the turn
// (plain, multi-agent, or a loop's resume) and records it through the one saver, merged into
// the stored record so that a rename or a move made meanwhile stays. Callers supply only how
// to ask (approvals, questions, a multi-agent proposal), how to show (records, phases) and
// how to settle (the notification, the answer sent back).
import type { AgentsFile } from "../backend/types";
import { compactChat, shouldCompact } from "../engine/contextBudget";
import type { MultiAgentRun } from "../engine/multiAgent";
import { storedChatForWrite } from "../storage/chats";
import { chatRoom } from "../storage/chatRoom";
import { RECORD_BOUNDS } from "../storage/recordBounds";
import { createTurnSaver } from "../storage/chatsTurn";
import { featureFlags } from "../storage/config";
import type { AssistantRecord, Attachment, ChatRecord, ImageRef, UserMessage } from "../storage/records";
import { messages } from "../texts/index";
import type { ConfirmFn } from "../tools/approvals";
import type { SkillInfo, UserQuestion } from "../tools/toolbox";
import type { ChatRun, ChatRuns } from "./chatRuns";
import { chatSetup, mcpNamesOf, type ChatSetup, type SetupData } from "./chatSetup";
import { newUserMessage, runChatTurn, withUserMessage, type TurnInput, type TurnServices } from "./chatTurn";
import { runMultiAgentTurn, type MultiAgentTurnInput } from "./multiAgentTurn";
import { createTurnRecorder, type TurnRecorder } from "./turnRecorder";
import { sendBlocker } from "./sendBlocker";

export { sendBlocker };

/** The application state a send reads, taken when the turn starts. */
export interface SendData extends SetupData {
  skills: readonly SkillInfo[];
  /** The configured MCP servers; those of the configuration by default. */
  mcpNames?: readonly string[];
}

export interface SendRequest {
  /** The chat as the caller knows it; a turn that waited for another goes on from the stored record. */
  chat: ChatRecord;
  text: string;
  attachments?: Attachment[];
  images?: ImageRef[];
  /** Goes on with the chat's paused or interrupted loop instead of sending a message. */
  resume?: boolean;
  /** A scheduled task's run: its message is marked, and its setting replaces the chat's. */
  task?: {
    id: string;
    name: string;
    setting: AssistantRecord;
    /** The task's marks laid over the chat as stored (or over a new one). */
    mark(chat: ChatRecord): ChatRecord;
  };
}

export interface TurnOutcome {
  /** The final record as stored. */
  chat: ChatRecord;
  aborted: boolean;
}

export type SendResult =
  | { kind: "done"; outcome: TurnOutcome }
  /** The chat cannot send (no usable model, a broken answer schema); nothing ran or was stored. */
  | { kind: "blocked"; reason: string }
  /** The chat runs a turn and the caller refuses to wait. */
  | { kind: "busy" };

export interface SendCaller {
  runs: ChatRuns;
  services: TurnServices;
  data(): SendData;
  /** "wait" (the default): a turn for a busy chat runs after the one in progress; "refuse": nothing runs. */
  busy?: "wait" | "refuse";

  // How to ask.
  /** The approval function of the run. */
  confirm(run: ChatRun, chat: () => ChatRecord): ConfirmFn;
  askUser?: (question: UserQuestion, signal: AbortSignal) => Promise<string>;
  /** Asks whether to run a multi-agent plan; a caller that cannot ask runs multi-agent chats with one agent. */
  propose?: (plan: MultiAgentRun, signal: AbortSignal) => Promise<boolean>;

  // How to show.
  /** Hands every new record of the chat to the application state. */
  publish(chat: ChatRecord): void;
  /** The turn is about to start in the chat's slot (the precondition held). */
  started?: (chat: ChatRecord, run: ChatRun) => void | Promise<void>;
  /** The automatic compaction before the turn. */
  compacting?: (state: "start" | "done" | "failed") => void;
  onAgents?: (files: AgentsFile[]) => void;
  onPhase?: (text: string) => void;
  onLiveStarted?: (root: string, port: number) => void;
  /** After the first save of the turn: the user message is stored. */
  stored?: () => void;

  // How to settle.
  /** The caller's last step, still in the chat's slot: the notification, the answer sent back. */
  settled?: (outcome: TurnOutcome) => void | Promise<void>;
  /** A turn that failed, told still in the chat's slot; the send then rejects with the failure. */
  failed?: (error: unknown) => void | Promise<void>;

  /** Turns put in place of the orchestration's own (tests). */
  turns?: {
    chat?: (input: TurnInput) => Promise<ChatRecord>;
    multiAgent?: (input: MultiAgentTurnInput) => Promise<ChatRecord>;
  };
}

/** The turn the request asks for: a loop's resume, a multi-agent run, or a plain turn. */
function chooseTurn(
  caller: SendCaller,
  request: SendRequest,
  chat: ChatRecord,
  data: SendData,
  run: ChatRun,
): (input: TurnInput) => Promise<ChatRecord> {
  const { services } = caller;
  if (request.resume)
    return (input) => (services.resumeLoop ? services.resumeLoop(input) : Promise.resolve(input.chat));
  const propose = caller.propose;
  if (chat.multi === true && featureFlags(data.config).multiAgent && propose) {
    const multi = caller.turns?.multiAgent ?? runMultiAgentTurn;
    return (input) => multi({ ...input, propose: (plan) => propose(plan, run.signal) });
  }
  return caller.turns?.chat ?? runChatTurn;
}

/**
 * A chat over its context window is summarised first; a failure leaves it as it was. The
 * summary is a request of its own that may take long or fail: the person's message is stored
 * before it (and handed to the turn, which goes on with it), so a crash meanwhile keeps it.
 */
async function compacted(
  caller: SendCaller,
  request: SendRequest,
  chat: ChatRecord,
  setup: ChatSetup,
  run: ChatRun,
  keep: { save: (record: ChatRecord) => Promise<unknown>; publish: (record: ChatRecord) => void },
): Promise<{ chat: ChatRecord; user?: UserMessage }> {
  const resolved = setup.resolved;
  if (!resolved || !shouldCompact(chat, setup.contextWindow)) return { chat };
  const user = newUserMessage({ ...request, task: request.task && { id: request.task.id, name: request.task.name } });
  const shown = withUserMessage(chat, user);
  keep.publish(shown);
  await keep.save(shown);
  caller.stored?.();
  caller.compacting?.("start");
  try {
    const next = await compactChat(caller.services.backend, chat, resolved.provider, resolved.model, run.signal);
    caller.compacting?.("done");
    return { chat: next, user };
  } catch {
    // The person asked for no summary: fitting the request keeps the turn working.
    caller.compacting?.("failed");
    return { chat, user };
  }
}

// What a turn in the slot is made of, besides its caller and request.
interface SlotTurn {
  run: ChatRun;
  chat: ChatRecord;
  data: SendData;
  setup: ChatSetup;
  resolved: NonNullable<ChatSetup["resolved"]>; // the provider and the model
  save: (record: ChatRecord) => Promise<unknown>;
  publish: (record: ChatRecord) => void;
  recorder: TurnRecorder;
}

// The turn's input: the chat's setting, the caller's services and hooks, and the recording of
// each update.
function turnInput(caller: SendCaller, request: SendRequest, turn: SlotTurn): TurnInput {
  const { services } = caller;
  const { run, chat, data, setup, recorder } = turn;
  const { provider, model } = turn.resolved;
  let latest = chat;
  return {
    services,
    chat,
    text: request.text,
    attachments: request.attachments,
    images: request.images,
    task: request.task && { id: request.task.id, name: request.task.name },
    provider,
    model,
    contextWindow: setup.contextWindow,
    config: data.config,
    assistant: setup.assistant,
    space: setup.space,
    skills: [...data.skills],
    mcpNames: [...(data.mcpNames ?? mcpNamesOf(data.config))],
    confirm: caller.confirm(run, () => latest),
    askUser: caller.askUser && ((question, signal) => caller.askUser!(question, signal ?? run.signal)),
    signal: run.signal,
    onAgents: caller.onAgents,
    onPhase: caller.onPhase,
    onLiveStarted: caller.onLiveStarted,
    save: async (record) => void (await turn.save(record)),
    onUpdate: (next) => {
      latest = next;
      turn.publish(next);
      recorder.update(next);
    },
    onRequest: () => recorder.request(),
    beforeTool: () => recorder.messageStored(),
  };
}

/** Room a turn needs in the chat's file besides its message: its answer, at the least. */
const TURN_ROOM = 64 * 1024;

/** Why the chat cannot take this turn: its file has no room left for the message and an answer. */
async function chatFull(chat: ChatRecord, request: SendRequest): Promise<string | null> {
  const left = (await chatRoom(chat))();
  const message = JSON.stringify({ text: request.text, attachments: request.attachments, images: request.images });
  if (left >= new TextEncoder().encode(message).length + TURN_ROOM) return null;
  return messages.records.chatFull(chat.title || messages.chat.untitled, RECORD_BOUNDS.chat / (1024 * 1024));
}

async function runInSlot(caller: SendCaller, request: SendRequest, run: ChatRun): Promise<SendResult> {
  const { runs, services } = caller;
  const backend = services.backend;
  const stored = await storedChatForWrite(backend, request.chat.id).catch(() => null);
  // A turn that waited for another one goes on from the record that turn left; a task's run
  // always goes on from its stored chat.
  let chat = request.task ? request.task.mark(stored ?? request.chat) : run.waited && stored ? stored : request.chat;
  const data = caller.data();
  const setup = chatSetup(chat, data, request.task?.setting);
  const blocker = sendBlocker(chat, data, setup) ?? (await chatFull(chat, request));
  const resolved = setup.resolved;
  if (blocker !== null || !resolved) return { kind: "blocked", reason: blocker ?? messages.chat.noModelSelected };

  const chatId = chat.id;
  const { approvals } = runs;
  if (!approvals.has(chatId)) approvals.set(chatId, chat.approval === "auto" ? "auto" : "ask");
  const saver = createTurnSaver(backend, stored, (record) => runs.amended(record), services.painted);
  const save = (record: ChatRecord) => saver(approvals.apply(record));
  const publish = (record: ChatRecord) => caller.publish(runs.amended(approvals.apply(record)));
  await caller.started?.(chat, run);
  let user: UserMessage | undefined;
  if (!request.resume) ({ chat, user } = await compacted(caller, request, chat, setup, run, { save, publish }));

  const recorder = createTurnRecorder(save, caller.stored);
  const input = { ...turnInput(caller, request, { run, chat, data, setup, resolved, save, publish, recorder }), user };
  const final = await chooseTurn(caller, request, chat, data, run)(input);
  publish(final);
  const kept = await recorder.finish(final);
  caller.publish(kept);
  const outcome = { chat: kept, aborted: run.signal.aborted };
  await caller.settled?.(outcome);
  return { kind: "done", outcome };
}

/**
 * Sends one turn of the chat through its slot in the running map. With `busy` "refuse" the
 * result is "busy" when the chat already runs (or waits for) a turn; otherwise the turn waits.
 * A failure of the turn rejects.
 */
export async function sendChat(caller: SendCaller, request: SendRequest): Promise<SendResult> {
  const body = async (run: ChatRun) => {
    try {
      return await runInSlot(caller, request, run);
    } catch (err) {
      await caller.failed?.(err);
      throw err;
    }
  };
  if (caller.busy !== "refuse") return caller.runs.run(request.chat.id, body);
  return (await caller.runs.runIfIdle(request.chat.id, body)) ?? { kind: "busy" };
}
