// The send path every caller of a chat turn shares: the chat's slot in the running map, the
// approval mode, the turn input, the run and the saves, each merged into the stored record so
// that a rename or a move made meanwhile stays. The callers add what is theirs: the page its
// banners and notification, Telegram its relays and answer.
import { storedChatForWrite } from "../storage/chats";
import { recordedState } from "./recordedState";
import { createTurnSaver } from "../storage/chatsTurn";
import type { AppConfig, ProviderConfig } from "../storage/config";
import type { AssistantRecord, Attachment, ChatRecord, ImageRef, WorkspaceRecord } from "../storage/records";
import type { ConfirmFn } from "../tools/approvals";
import type { SkillInfo, UserQuestion } from "../tools/toolbox";
import type { AgentsFile } from "../backend/types";
import type { ChatRun, ChatRuns } from "./chatRuns";
import { runChatTurn, type TurnInput, type TurnServices } from "./chatTurn";

export interface TurnRequest {
  chat: ChatRecord;
  text: string;
  attachments?: Attachment[];
  images?: ImageRef[];
  provider: ProviderConfig;
  model: string;
  contextWindow?: number;
  config: AppConfig;
  assistant?: AssistantRecord;
  space?: WorkspaceRecord;
  skills: SkillInfo[];
  mcpNames: string[];
}

export interface TurnCaller {
  runs: ChatRuns;
  services: TurnServices;
  /** "wait" (the default): a turn for a busy chat runs after the one in progress; "refuse": nothing runs. */
  busy?: "wait" | "refuse";
  /** The approval function of the run. */
  confirm(run: ChatRun, chat: () => ChatRecord): ConfirmFn;
  askUser?: (question: UserQuestion, signal: AbortSignal) => Promise<string>;
  onAgents?: (files: AgentsFile[]) => void;
  onPhase?: (text: string) => void;
  onLiveStarted?: (root: string, port: number) => void;
  /** Work done in the slot before the turn (Telegram's compaction); gives the chat to run. */
  before?: (chat: ChatRecord, run: ChatRun) => Promise<ChatRecord>;
  /** Hands every new record of the chat to the application state. */
  publish(chat: ChatRecord): void;
  /** After the first save of the turn: the user message is stored. */
  stored?: () => void;
  /** The turn to run (plain by default; multi-agent or a loop's resume when the caller says so). */
  turn?: (input: TurnInput, run: ChatRun) => Promise<ChatRecord>;
  /** The caller's last step, still in the chat's slot: the notification, the answer sent back. */
  settled?: (outcome: TurnOutcome) => void | Promise<void>;
}

export interface TurnOutcome {
  /** The final record as stored. */
  chat: ChatRecord;
  aborted: boolean;
}

/** The longest the user's message waits to be stored when no request goes out first. */
const FIRST_SAVE_WAIT_MS = 500;

async function runInSlot(caller: TurnCaller, request: TurnRequest, run: ChatRun): Promise<TurnOutcome> {
  const backend = caller.services.backend;
  const { runs } = caller;
  const stored = await storedChatForWrite(backend, request.chat.id).catch(() => null);
  // A turn that waited for another one goes on from the record that turn left.
  let chat = run.waited && stored ? stored : request.chat;
  const chatId = chat.id;
  const { approvals } = runs;
  if (!approvals.has(chatId)) approvals.set(chatId, chat.approval === "auto" ? "auto" : "ask");
  const saver = createTurnSaver(backend, stored, (record) => runs.amended(record));
  const save = (record: ChatRecord) => saver(approvals.apply(record));
  const publish = (record: ChatRecord) => caller.publish(runs.amended(approvals.apply(record)));
  if (caller.before) chat = await caller.before(chat, run);

  let latest = chat;
  // The record with the user's message is stored once the turn's first request is out (or soon
  // after, for a turn that sends none): written before it, a long chat's file would hold the
  // request back.
  let unsaved: ChatRecord | undefined;
  let started = false;
  let firstSaved = false;
  const saveFirst = () => {
    const record = unsaved;
    unsaved = undefined;
    if (!record) return;
    firstSaved = true;
    savedState = recordedState(record);
    void save(record)
      .then(() => caller.stored?.())
      .catch(() => undefined);
  };
  // After the first save, each recorded change (a file change, a tool result, a multi-agent
  // run's status) is saved as it happens, so a crash loses none of it. One save at a time: a
  // record that arrives meanwhile replaces the one waiting, and the turn's end drops it.
  let savedState: string | undefined;
  let waiting: ChatRecord | undefined;
  let saving = false;
  let ended = false;
  const saveRecorded = (record: ChatRecord) => {
    const state = recordedState(record);
    if (state === savedState) return;
    savedState = state;
    waiting = record;
    if (saving) return;
    saving = true;
    void (async () => {
      while (waiting && !ended) {
        const next = waiting;
        waiting = undefined;
        await save(next).catch(() => undefined);
      }
      saving = false;
    })();
  };
  const input: TurnInput = {
    services: caller.services,
    chat,
    text: request.text,
    attachments: request.attachments,
    images: request.images,
    provider: request.provider,
    model: request.model,
    config: request.config,
    assistant: request.assistant,
    space: request.space,
    skills: request.skills,
    mcpNames: request.mcpNames,
    confirm: caller.confirm(run, () => latest),
    askUser: caller.askUser && ((question, signal) => caller.askUser!(question, signal ?? run.signal)),
    signal: run.signal,
    onAgents: caller.onAgents,
    onPhase: caller.onPhase,
    onLiveStarted: caller.onLiveStarted,
    contextWindow: request.contextWindow,
    save: async (record) => void (await save(record)),
    onUpdate: (next) => {
      latest = next;
      publish(next);
      if (firstSaved) saveRecorded(next);
      if (started) return;
      started = true;
      unsaved = next;
      setTimeout(saveFirst, FIRST_SAVE_WAIT_MS);
    },
    onRequest: saveFirst,
  };
  const final = await (caller.turn ?? ((i: TurnInput) => runChatTurn(i)))(input, run);
  // The final save is queued after any save under way; an older record waiting is dropped.
  ended = true;
  saveFirst();
  publish(final);
  const kept = await save(final);
  caller.publish(kept);
  const outcome = { chat: kept, aborted: run.signal.aborted };
  await caller.settled?.(outcome);
  return outcome;
}

/**
 * Runs one turn of the chat through its slot in the running map. With `busy` "refuse" the
 * result is null when the chat already runs (or waits for) a turn; otherwise the turn waits.
 */
export function sendTurn(caller: TurnCaller, request: TurnRequest): Promise<TurnOutcome> | null {
  const body = (run: ChatRun) => runInSlot(caller, request, run);
  if (caller.busy === "refuse") return caller.runs.runIfIdle(request.chat.id, body);
  return caller.runs.run(request.chat.id, body);
}
