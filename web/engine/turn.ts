// One turn of the agent, from the user's message to the model's final answer: stream a step,
// run the tools it asks for, feed their results back, until the model answers without tools,
// the step limit is reached, the user stops, or an error ends it. Failures are recorded on
// the last answer, never thrown; every change is reported as a fresh copy of the list.
import { newId } from "../storage/dataJson";
import type { AssistantMessage, ChatMessage, TokenUsageRecord } from "../storage/records";
import { isRetryable } from "../provider/providerErrors";

import { abortError, errorMessage, isAbortError } from "../backend/errors";
import { newTurnState, nudgedSinceUser, report, type TurnState } from "./turnState";
import { runTool, streamStep } from "./turnStep";
import type { TurnOptions } from "./turnTypes";
import { ANSWER_OVERHEAD, RecordFullError, storedMessageBytes, TOOL_RESULT_ROOM } from "./recordRoom";

export { toRequestMessages } from "./turnRequest";
export type { ChatSummaryRef, TurnOptions, TurnToolbox } from "./turnTypes";

export const STEP_LIMIT_TEXT = "Raggiunto il numero massimo di passaggi con strumenti per un singolo messaggio.";
export const STOPPED_TEXT = "Generazione interrotta.";

/** A new, empty answer at the end of the chat, the one now being written. */
function startAnswer(state: TurnState): AssistantMessage {
  const message: AssistantMessage = {
    id: newId(),
    role: "assistant",
    content: "",
    model: state.options.model,
    createdAt: Date.now(),
  };
  state.messages.push(message);
  state.current = message;
  return message;
}

/**
 * After an answer without tools, the verifier may ask the model to go on (once per user
 * message); true when it did and the turn takes another step.
 */
async function askVerifier(state: TurnState, message: AssistantMessage, canContinue: boolean): Promise<boolean> {
  const { options } = state;
  if (
    !options.verify ||
    nudgedSinceUser(state).length > 0 ||
    message.content.trim() === "" ||
    options.responseFormat ||
    !canContinue
  ) {
    return false;
  }
  let nudge: string | undefined | null;
  try {
    nudge = await options.verify();
  } catch {
    nudge = undefined;
  }
  if (!nudge) return false;
  if (options.signal.aborted) throw abortError();
  message.nudge = nudge;
  report(state);
  return true;
}

/**
 * Ends the turn when the chat's file has no room for `needed` more bytes of it (an answer to
 * come, or the results of the answer's tool calls, which then do not run).
 */
function checkRoom(state: TurnState, needed: number, message?: AssistantMessage): void {
  const room = state.options.recordRoom;
  if (!room || state.recorded + needed <= room.left()) return;
  if (message) {
    delete message.toolCalls;
    report(state);
  }
  throw new RecordFullError(room.notice);
}

/** The steps of the turn until an answer without tools or the step limit; throws what ends it. */
async function runSteps(state: TurnState): Promise<void> {
  const { options } = state;
  const limit = options.maxSteps ?? 100;
  state.definitions = options.toolbox.definitions();
  for (let step = 0; step < limit; step++) {
    checkRoom(state, ANSWER_OVERHEAD);
    const message = startAnswer(state);
    report(state);

    const calls = await streamStep(state, message);
    if (calls.length === 0) {
      delete message.toolCalls;
      report(state);
      if (options.recordRoom) state.recorded += storedMessageBytes(message);
      if (await askVerifier(state, message, step < limit - 1)) continue;
      if (options.responseFormat && message.content !== "") message.structured = true;
      break;
    }

    message.toolCalls = calls;
    if (options.recordRoom) state.recorded += storedMessageBytes(message);
    checkRoom(state, calls.length * TOOL_RESULT_ROOM, message);
    report(state);
    for (const call of calls) {
      if (options.signal.aborted) throw abortError();
      await runTool(state, call);
    }
    if (step === limit - 1) {
      if (options.signal.aborted) throw abortError();
      message.error = STEP_LIMIT_TEXT;
      message.errorKind = "limit";
    }
  }
}

function recordFailure(state: TurnState, last: AssistantMessage, failure: unknown): void {
  try {
    state.options.onError?.(failure);
  } catch {
    // The caller's handler cannot change how the turn ends.
  }
  const cancelled = state.options.signal.aborted || isAbortError(failure);
  last.error = cancelled ? STOPPED_TEXT : errorMessage(failure);
  // An answer cut at the chat's bound is not tried again: the chat has no room for it.
  if (!cancelled && isRetryable(failure) && !(failure instanceof RecordFullError)) last.errorKind = "retry";
  else delete last.errorKind;
}

/** An empty last answer after a verification request repeats the answer that was checked. */
function fillFromNudged(state: TurnState, last: AssistantMessage): void {
  if (last.error || last.content.trim() !== "" || last.toolCalls?.length) return;
  const nudged = nudgedSinceUser(state);
  if (nudged.length > 0) last.content = nudged[nudged.length - 1].content;
}

/** The knowledge sources the answer cites, or all of them when it cites none. */
function citeSources(state: TurnState, last: AssistantMessage): void {
  const sources = state.options.sources ?? [];
  if (sources.length > 0 && last.content !== "") {
    const cited = sources.filter((s) => last.content.includes(`[${s.n}]`));
    last.sources = cited.length > 0 ? cited : [...sources];
  }
}

function recordUsage(state: TurnState, last: AssistantMessage): void {
  const { totals } = state;
  if (totals.input + totals.output === 0) return;
  const usage: TokenUsageRecord = { input: totals.input, output: totals.output };
  if (totals.context !== undefined) usage.context = totals.context;
  if (totals.cached !== undefined) usage.cached = totals.cached;
  if (totals.estimated) usage.estimated = true;
  last.usage = usage;
}

/** The end of the turn on its last answer: the failure, the sources, the tokens and the time. */
function finishTurn(state: TurnState, failure: { error: unknown } | undefined): ChatMessage[] {
  if (!state.current) {
    // The turn failed before its first answer existed: record the failure on an empty one.
    state.current = { id: newId(), role: "assistant", content: "", model: state.options.model, createdAt: Date.now() };
    state.messages.push(state.current);
  }
  const last = state.current;
  if (failure) recordFailure(state, last, failure.error);
  fillFromNudged(state, last);
  citeSources(state, last);
  recordUsage(state, last);
  last.endedAt = Date.now();
  report(state);
  return state.messages;
}

export async function runTurn(options: TurnOptions): Promise<ChatMessage[]> {
  const state = newTurnState(options);
  let failure: { error: unknown } | undefined;
  try {
    await runSteps(state);
  } catch (err) {
    failure = { error: err };
  }
  return finishTurn(state, failure);
}
