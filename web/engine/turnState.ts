// What one agent turn carries from step to step, and the small helpers every step uses.
import type { AssistantMessage, ChatMessage } from "../storage/records";
import { RepetitionGuard } from "./repetitionGuard";
import type { ToolDefinition } from "../tools/tool";
import type { TurnOptions } from "./turnTypes";

/** Tokens counted over the turn's steps; `estimated` once any step had no usage report. */
export interface UsageTotals {
  input: number;
  output: number;
  context?: number;
  cached?: number;
  estimated: boolean;
}

export interface TurnState {
  readonly options: TurnOptions;
  /** The chat as it grows; the caller only ever sees copies. */
  readonly messages: ChatMessage[];
  /** Where the last user message is in `messages`, -1 when there is none. */
  readonly lastUser: number;
  /** How many messages came with the history: those before it are the caller's and never changed here. */
  readonly historyLength: number;
  readonly guard: RepetitionGuard;
  readonly totals: UsageTotals;
  /** read_file calls already masked out of a request; each is handled once. */
  readonly handledReads: Set<string>;
  definitions: ToolDefinition[];
  /** The token budget a provider's overflow answer left; Infinity until one came. */
  reduced: number;
  /** Set once a provider refused tool images: none are sent again in this turn. */
  imagesDropped: boolean;
  /** The answer being written, the last one of the turn at the end. */
  current?: AssistantMessage;
  /** Bytes the chat's file takes for the turn's own messages already done (see recordRoom.ts). */
  recorded: number;
  /**
   * The copies last handed out of the turn's own messages, by position after the history.
   * Messages before `current` are never written to again.
   */
  readonly copies: ChatMessage[];
}

export function newTurnState(options: TurnOptions): TurnState {
  const messages: ChatMessage[] = [...options.history];
  let lastUser = -1;
  for (let i = messages.length - 1; i >= 0; i--) {
    if (messages[i].role === "user") {
      lastUser = i;
      break;
    }
  }
  return {
    options,
    messages,
    lastUser,
    historyLength: messages.length,
    guard: new RepetitionGuard(),
    totals: { input: 0, output: 0, context: undefined, cached: undefined, estimated: false },
    handledReads: new Set(),
    definitions: [],
    reduced: Infinity,
    imagesDropped: false,
    recorded: 0,
    copies: [],
  };
}

/** Whether two calls lists hold the same fields, one level deep. */
function sameCalls(a: readonly object[], b: readonly object[]): boolean {
  return a.length === b.length && a.every((call, i) => sameFields(call, b[i]));
}

/** Whether `copy` still shows `live`: the same keys with the same values (tool calls compared one level deeper). */
function sameFields(live: object, copy: object): boolean {
  const liveKeys = Object.keys(live);
  if (liveKeys.length !== Object.keys(copy).length) return false;
  const a = live as Record<string, unknown>;
  const b = copy as Record<string, unknown>;
  for (const key of liveKeys) {
    if (a[key] === b[key]) continue;
    if (key !== "toolCalls" || !Array.isArray(a[key]) || !Array.isArray(b[key])) return false;
    if (!sameCalls(a[key] as object[], b[key] as object[])) return false;
  }
  return true;
}

function copyMessage(message: ChatMessage): ChatMessage {
  const copy = { ...message };
  if (copy.role === "assistant" && copy.toolCalls) copy.toolCalls = copy.toolCalls.map((c) => ({ ...c }));
  return copy;
}

/**
 * The copy handed to the caller: the history's messages as they came (the turn never changes
 * them), the turn's own ones copied one level deep, since the turn goes on writing into them.
 * Only the current answer and the tool results after it are still written to; the earlier
 * steps' messages are done, so their copies are handed out again, and a current message
 * unchanged since the last report keeps its copy too. A long turn's update thus copies only
 * what moved.
 */
function snapshot(state: TurnState): ChatMessage[] {
  const { messages, historyLength, copies } = state;
  const current = state.current ? messages.lastIndexOf(state.current) : -1;
  const live = Math.max(historyLength, current);
  const out = messages.slice(0, historyLength);
  for (let i = historyLength; i < messages.length; i++) {
    const message = messages[i];
    let copy = copies[i - historyLength] as ChatMessage | undefined;
    if (!copy || (i >= live && !sameFields(message, copy))) {
      copy = copyMessage(message);
      copies[i - historyLength] = copy;
    }
    out.push(copy);
  }
  return out;
}

export function report(state: TurnState): void {
  try {
    state.options.onUpdate(snapshot(state));
  } catch {
    // A caller's redraw failing must not end the turn.
  }
}

/** The answers since the user's message that carried a verification request. */
export function nudgedSinceUser(state: TurnState): AssistantMessage[] {
  return state.messages
    .slice(state.lastUser + 1)
    .filter((m): m is AssistantMessage => m.role === "assistant" && !!m.nudge);
}
