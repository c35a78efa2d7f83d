// The agentic loop runner: after each turn of a chat whose loop runs, it sends the next loop
// turn by itself until the model closes the loop, the turn limit is reached, the user stops,
// or an error that a retry cannot mend. Transient failures are retried after growing waits,
// each retry a new user message with the same turn number. The turns themselves are the
// chat orchestration's (append, prepare, execute), handed in as a host.
import type { AppConfig, ProviderConfig } from "../../storage/config";
import { DEFAULT_CONTEXT_WINDOW, DEFAULT_MAX_LOOP_TURNS } from "../../storage/config";
import { messages } from "../../texts/index";
import type { AssistantMessage, ChatRecord, LoopState } from "../../storage/records";
import { compactChat, shouldCompact } from "../../engine/contextBudget";
import type { HttpClient } from "../../provider/providerClient";

import { errorMessage } from "../../backend/errors";

/** Waits before the 1st to 5th retry in a row, in seconds. */
export const RETRY_WAITS_S = [30, 60, 120, 300, 600] as const;

/** The fields of the orchestration's turn input that the runner reads or replaces. */
export interface LoopTurnInput {
  chat: ChatRecord;
  text: string;
  attachments?: unknown[];
  images?: unknown[];
  provider: Pick<ProviderConfig, "baseUrl" | "apiKey">;
  model: string;
  config: AppConfig;
  signal: AbortSignal;
  onUpdate: (chat: ChatRecord) => void;
  onPhase?: (text: string) => void;
  contextWindow?: number;
  save?: (chat: ChatRecord) => Promise<void>;
}

/** What the runner needs of the chat orchestration and the page. */
export interface LoopHost<
  I extends LoopTurnInput,
  H extends { readonly chat: ChatRecord },
  P extends { loopReady: boolean },
> {
  appendUserMessage(input: I, loopTurn: number): H;
  prepareTurn(input: I, handle: H, loopCapable: boolean): Promise<P>;
  executeTurn(input: I, handle: H, prepared: P): Promise<void>;
  /** The chat store's save, used when the input brings none. */
  saveChat(chat: ChatRecord): Promise<void>;
  /** Reaches the provider for automatic compaction. */
  http: HttpClient;
  /** Resolves after the wait, or early once the signal is aborted. */
  wait(ms: number, signal: AbortSignal): Promise<void>;
}

export type PauseReason = NonNullable<LoopState["reason"]>;

export interface LoopRunner<I extends LoopTurnInput> {
  continueLoop(input: I, chat: ChatRecord, resumed?: boolean): Promise<ChatRecord>;
  resumeLoop(input: I): Promise<ChatRecord>;
  pauseLoop(input: I, chat: ChatRecord, reason: PauseReason, error?: string): ChatRecord;
}

function lastAnswer(chat: ChatRecord): AssistantMessage | undefined {
  for (let i = chat.messages.length - 1; i >= 0; i--) {
    const message = chat.messages[i];
    if (message.role === "assistant") return message;
  }
  return undefined;
}

/** An answer that ended in an error; a turn that hit its step limit counts as done. */
function failedAnswer(chat: ChatRecord): AssistantMessage | undefined {
  const answer = lastAnswer(chat);
  return answer?.error !== undefined && answer.errorKind !== "limit" ? answer : undefined;
}

const isRunning = (chat: ChatRecord) => chat.loop?.status === "running";

function pauseLoop(input: LoopTurnInput, chat: ChatRecord, reason: PauseReason, error?: string): ChatRecord {
  if (!chat.loop) return chat;
  const loop: LoopState = { ...chat.loop, status: "paused", reason };
  delete loop.error;
  if (reason === "error" && error) loop.error = error;
  const paused = { ...chat, loop };
  input.onUpdate(paused);
  return paused;
}

// One run of the loop: what its steps share.
interface LoopRun<I extends LoopTurnInput, H extends { readonly chat: ChatRecord }, P extends { loopReady: boolean }> {
  host: LoopHost<I, H, P>;
  input: I;
  chat: ChatRecord;
  retries: number; // retries in a row so far
  inspect: boolean; // whether the last answer is read for a failure (not right after a resume)
}

type AnyLoopRun = LoopRun<LoopTurnInput, { readonly chat: ChatRecord }, { loopReady: boolean }>;

const save = (run: AnyLoopRun) => (run.input.save ?? run.host.saveChat)(run.chat);

async function compacted(run: AnyLoopRun): Promise<ChatRecord> {
  const { input, chat } = run;
  const window = input.contextWindow ?? input.config.contextWindow ?? DEFAULT_CONTEXT_WINDOW;
  if (!shouldCompact(chat, window)) return chat;
  try {
    return await compactChat(run.host.http, chat, input.provider, input.model, input.signal);
  } catch {
    return chat;
  }
}

/**
 * What comes before the next turn: a stop by the user, a failure that pauses the loop or is
 * retried after its wait, or the turn limit. "paused" leaves the paused record in the run;
 * "again" starts over (the wait was stopped); otherwise the next turn goes, a retry when
 * `failed` is set.
 */
async function beforeTurn(run: AnyLoopRun): Promise<"paused" | "again" | { failed?: AssistantMessage }> {
  const { input } = run;
  const { signal } = input;
  if (signal.aborted) {
    run.chat = pauseLoop(input, run.chat, "user");
    return "paused";
  }
  const failed = run.inspect ? failedAnswer(run.chat) : undefined;
  run.inspect = true;
  const loop = run.chat.loop as LoopState;
  if (failed) {
    if (failed.errorKind !== "retry" || run.retries >= RETRY_WAITS_S.length) {
      run.chat = pauseLoop(input, run.chat, "error", failed.error);
      return "paused";
    }
    const seconds = RETRY_WAITS_S[run.retries];
    run.retries += 1;
    input.onPhase?.(messages.loop.retrying(seconds));
    await run.host.wait(seconds * 1000, signal);
    if (signal.aborted) return "again";
  } else {
    run.retries = 0;
    if (loop.turns >= loop.limit) {
      run.chat = pauseLoop(input, run.chat, "limit");
      return "paused";
    }
  }
  return { failed };
}

// One loop turn (a retry keeps the turn's number): its message, then the turn. False when
// the loop paused instead.
async function loopTurn<
  I extends LoopTurnInput,
  H extends { readonly chat: ChatRecord },
  P extends { loopReady: boolean },
>(run: LoopRun<I, H, P>, failed: AssistantMessage | undefined): Promise<boolean> {
  const { host, input } = run;
  const loop = run.chat.loop as LoopState;
  let before = run.chat;
  try {
    before = await compacted(run);
    const turn = failed ? loop.turns : loop.turns + 1;
    // The loop message goes to the chat; the knowledge search keeps the run's own text.
    const turnInput = {
      ...input,
      chat: { ...before, loop: { ...loop, turns: turn } },
      attachments: undefined,
      images: undefined,
    };
    const handle = host.appendUserMessage({ ...turnInput, text: messages.loop.next(turn) }, turn);
    const prepared = await host.prepareTurn(turnInput, handle, true);
    if (!prepared.loopReady) {
      run.chat = pauseLoop(input, handle.chat, "error", messages.loop.skillMissing);
      return false;
    }
    await host.executeTurn(turnInput, handle, prepared);
    run.chat = handle.chat;
    return true;
  } catch (err) {
    run.chat = pauseLoop(input, before, "error", errorMessage(err));
    return false;
  }
}

async function continueLoop<
  I extends LoopTurnInput,
  H extends { readonly chat: ChatRecord },
  P extends { loopReady: boolean },
>(host: LoopHost<I, H, P>, input: I, start: ChatRecord, resumed: boolean): Promise<ChatRecord> {
  if (!isRunning(start)) return start;
  const run: LoopRun<I, H, P> = { host, input, chat: start, retries: 0, inspect: !resumed };
  while (isRunning(run.chat)) {
    await save(run);
    const next = await beforeTurn(run);
    if (next === "paused") break;
    if (next === "again") continue;
    if (!(await loopTurn(run, next.failed))) break;
  }
  await save(run);
  return run.chat;
}

export function createLoopRunner<
  I extends LoopTurnInput,
  H extends { readonly chat: ChatRecord },
  P extends { loopReady: boolean },
>(host: LoopHost<I, H, P>): LoopRunner<I> {
  async function resumeLoop(input: I): Promise<ChatRecord> {
    const loop = input.chat.loop;
    if (!loop) return input.chat;
    const limit =
      loop.turns >= loop.limit ? loop.turns + (input.config.maxLoopTurns ?? DEFAULT_MAX_LOOP_TURNS) : loop.limit;
    const resumed: LoopState = { ...loop, limit, status: "running" };
    delete resumed.reason;
    delete resumed.error;
    const chat = { ...input.chat, loop: resumed };
    input.onUpdate(chat);
    return continueLoop(host, { ...input, chat, text: "" }, chat, true);
  }

  return {
    continueLoop: (input, chat, resumed = false) => continueLoop(host, input, chat, resumed),
    resumeLoop,
    pauseLoop,
  };
}
