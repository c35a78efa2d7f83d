// One step of an agent turn: the request built within the window, the answer streamed into the
// chat (retried when the provider rejects the request as too long or its images), the tokens
// counted, and each tool the answer asks for run with its result recorded.
import { newId } from "../storage/dataJson";
import { nextTask } from "../storage/nextTask";
import type { AssistantMessage, ChatMessage, ImageRef, ToolMessage, UserMessage } from "../storage/records";
import {
  estimateTokens,
  overflowBudget,
  requestBudget,
  definitionTokens,
  textTokens,
  trimRequest,
} from "./contextBudget";
import { knowledgeSection } from "../tools/knowledgeSection";
import { streamChat } from "../provider/providerClient";
import { detectContextOverflow, ProviderError } from "../provider/providerErrors";
import type { ProviderMessage, StreamPiece } from "../provider/providerTypes";
import { type ToolResult } from "../tools/tool";
import { abortError, errorMessage } from "../backend/errors";
import { toRequestMessages } from "./turnRequest";
import { report, type TurnState } from "./turnState";
import {
  ANSWER_OVERHEAD,
  RecordFullError,
  storedMessageBytes,
  storedTextBytes,
  textWithin,
  type RecordRoom,
} from "./recordRoom";

const MAX_TOOL_IMAGES = 4;

export interface StepCall {
  id: string;
  name: string;
  arguments: string;
}

interface BuiltRequest {
  messages: ProviderMessage[];
  hadToolImages: boolean;
}

/** What a step has got so far, across its attempts. */
interface StepProgress {
  readonly calls: Map<number, StepCall>;
  /** Every call id the chat already holds, and those given in this step. */
  readonly taken: Set<string>;
  request?: BuiltRequest;
  usage?: StreamPiece;
  /** Whether the current attempt got anything back: such an attempt is never retried. */
  received: boolean;
  /** Bytes the answer's texts so far take in the chat's file. */
  answerBytes: number;
}

/** The bytes a streamed piece adds to the answer in the chat's file. */
function pieceBytes(piece: StreamPiece & { type: "chunk" }, step: StepProgress): number {
  let bytes = storedTextBytes(piece.content ?? "") + storedTextBytes(piece.reasoning ?? "");
  for (const delta of piece.toolCalls ?? []) {
    if (!step.calls.has(delta.index)) bytes += 256;
    bytes += storedTextBytes(delta.name ?? "") + storedTextBytes(delta.arguments ?? "");
  }
  return bytes;
}

/**
 * Keeps the piece only while the chat's file has room for it: a piece that would pass the room
 * leaves the answer's text cut where the room ends, no tool call, and ends the turn.
 */
function keepWithinRoom(
  state: TurnState,
  message: AssistantMessage,
  step: StepProgress,
  piece: StreamPiece & { type: "chunk" },
  room: RecordRoom,
): void {
  const cost = pieceBytes(piece, step);
  const left = room.left() - state.recorded - ANSWER_OVERHEAD - step.answerBytes;
  if (cost <= left) {
    step.answerBytes += cost;
    return;
  }
  if (piece.content) message.content += textWithin(piece.content, left);
  step.calls.clear();
  delete message.toolCalls;
  report(state);
  throw new RecordFullError(room.notice);
}

/** Tool images beyond the last four (or all, once dropped) are left out of the request. */
function withToolImageLimit(list: ChatMessage[], imagesDropped: boolean): ChatMessage[] {
  let room = imagesDropped ? 0 : MAX_TOOL_IMAGES;
  const out = [...list];
  for (let i = out.length - 1; i >= 0; i--) {
    const m = out[i];
    if (m.role !== "tool" || !m.images?.length) continue;
    const keep = m.images.slice(Math.max(0, m.images.length - room));
    room -= keep.length;
    out[i] = keep.length > 0 ? { ...m, images: keep } : { ...m, images: undefined };
  }
  return out;
}

/** A file whose every read was masked out of the request is forgotten by the toolbox. */
function applyMaskedReads(state: TurnState, masked: Set<string>, context: readonly ChatMessage[]): void {
  // Nearly every request masks nothing: a long history is then not walked at all.
  if (masked.size === 0) return;
  const reads = context.flatMap((m) =>
    m.role === "assistant" ? (m.toolCalls ?? []).filter((c) => c.name === "read_file") : [],
  );
  for (const call of reads) {
    if (!masked.has(call.id) || state.handledReads.has(call.id)) continue;
    state.handledReads.add(call.id);
    let args: unknown;
    try {
      args = JSON.parse(call.arguments);
    } catch {
      continue;
    }
    const path = args !== null && typeof args === "object" ? (args as { path?: unknown }).path : undefined;
    if (typeof path !== "string") continue;
    const keptElsewhere = reads.some((c) => c.arguments === call.arguments && !masked.has(c.id));
    if (!keptElsewhere) state.options.toolbox.forget(path);
  }
}

/** The messages before the answer, with the knowledge sources on the user's message. */
function requestContext(state: TurnState, message: AssistantMessage): ChatMessage[] {
  const { messages, lastUser } = state;
  let context = messages.slice(0, messages.indexOf(message));
  const sources = state.options.sources ?? [];
  if (sources.length > 0 && lastUser >= 0 && lastUser < context.length) {
    const user = context[lastUser] as UserMessage;
    context = [...context];
    context[lastUser] = { ...user, content: `${user.content}\n\n${knowledgeSection(sources)}` };
  }
  return withToolImageLimit(context, state.imagesDropped);
}

async function buildRequest(state: TurnState, message: AssistantMessage): Promise<BuiltRequest> {
  const { options } = state;
  const context = requestContext(state, message);
  const refs: ImageRef[] = [];
  for (const m of context) if (m.role !== "assistant" && m.images?.length) refs.push(...m.images);
  const urls = options.loadImages && refs.length > 0 ? await options.loadImages(refs) : new Map<string, string>();
  let request = toRequestMessages(options.system, context, options.summary, urls);
  const hadToolImages = context.some(
    (m) => m.role === "tool" && (m.images ?? []).some((image) => urls.has(image.file)),
  );
  const budget = requestBudget(options.contextWindow, state.reduced, state.definitions);
  if (budget !== Infinity) {
    const fitted = trimRequest(request, budget, state.reduced === Infinity ? 6 : 2);
    request = fitted.request;
    if (fitted.trimmed > 0) message.trimmed = fitted.trimmed;
    else delete message.trimmed;
    applyMaskedReads(state, fitted.masked, context);
  }
  return { messages: request, hadToolImages };
}

/** One attempt: the provider's stream written into the answer as it comes. */
async function streamAttempt(
  state: TurnState,
  message: AssistantMessage,
  request: BuiltRequest,
  step: StepProgress,
): Promise<void> {
  const { options } = state;
  const stream = streamChat(
    options.http,
    options.provider,
    {
      model: options.model,
      messages: request.messages,
      tools: state.definitions,
      params: options.params,
      responseFormat: options.responseFormat,
    },
    options.signal,
  );
  for await (const piece of stream) {
    step.received = true;
    if (piece.type === "usage") step.usage = piece;
    else if (piece.type === "routed") message.routedVia = piece.routedVia;
    else {
      if (options.recordRoom) keepWithinRoom(state, message, step, piece, options.recordRoom);
      if (piece.content) message.content += piece.content;
      if (piece.reasoning) message.reasoning = (message.reasoning ?? "") + piece.reasoning;
      for (const delta of piece.toolCalls ?? []) {
        let call = step.calls.get(delta.index);
        if (!call) {
          call = { id: ownCallId(step.taken, delta.id), name: "", arguments: "" };
          step.calls.set(delta.index, call);
        }
        if (delta.name) call.name += delta.name;
        if (delta.arguments) call.arguments += delta.arguments;
      }
      if (step.calls.size > 0) message.toolCalls = [...step.calls.values()].map((c) => ({ ...c }));
    }
    report(state);
  }
}

function isRejectedRequest(err: unknown): err is ProviderError {
  return err instanceof ProviderError && [400, 413, 422].includes(err.status);
}

/** A smaller request after a rejection it can mend (too long, or its images); else the error again. */
async function retryRejected(
  state: TurnState,
  message: AssistantMessage,
  step: StepProgress,
  request: BuiltRequest,
  err: ProviderError,
): Promise<void> {
  const overflow = detectContextOverflow(err.raw) ?? detectContextOverflow(err.message);
  if (overflow) {
    const size = estimateTokens(request.messages);
    const budget = overflowBudget(size + definitionTokens(state.definitions), overflow.ratio);
    if (budget >= state.reduced) throw err;
    state.reduced = budget;
    step.request = await buildRequest(state, message);
    if (estimateTokens(step.request.messages) >= size) throw err;
  } else if (request.hadToolImages && !state.imagesDropped) {
    state.imagesDropped = true;
    step.request = await buildRequest(state, message);
  } else {
    throw err;
  }
}

/** The provider's usage report, or an estimate from the request and the answer when it sent none. */
function countUsage(state: TurnState, message: AssistantMessage, step: StepProgress): void {
  const { totals } = state;
  const usage = step.usage;
  if (usage?.type === "usage") {
    totals.input += usage.usage.input;
    totals.output += usage.usage.output;
    totals.context = usage.usage.input;
    if (usage.usage.cached !== undefined) totals.cached = (totals.cached ?? 0) + usage.usage.cached;
  } else if (step.request) {
    const input = estimateTokens(step.request.messages) + definitionTokens(state.definitions);
    totals.input += input;
    totals.context = input;
    const written =
      message.content + (message.reasoning ?? "") + [...step.calls.values()].map((c) => c.name + c.arguments).join("");
    totals.output += textTokens(written);
    totals.estimated = true;
  }
}

/**
 * The id a call is known by in the chat, fixed when the call first appears in the stream: the
 * provider's own id when it gives one the chat does not hold yet, else a fresh one. Several
 * servers number ids per answer ("call_0" at every step) or repeat or leave them out, and every
 * view pairs a call with its result by this id; the provider is sent the same id back.
 */
function ownCallId(taken: Set<string>, providerId: string | undefined): string {
  const id = providerId && !taken.has(providerId) ? providerId : `call_${newId()}`;
  taken.add(id);
  return id;
}

function callIdsOf(messages: readonly ChatMessage[]): Set<string> {
  const ids = new Set<string>();
  for (const m of messages) {
    if (m.role === "tool") ids.add(m.toolCallId);
    else if (m.role === "assistant") for (const call of m.toolCalls ?? []) ids.add(call.id);
  }
  return ids;
}

/** Streams one step into the message, with the retries a rejected request allows; gives its tool calls. */
export async function streamStep(state: TurnState, message: AssistantMessage): Promise<StepCall[]> {
  const step: StepProgress = { calls: new Map(), taken: callIdsOf(state.messages), received: false, answerBytes: 0 };
  try {
    if (state.options.signal.aborted) throw abortError();
    step.request = await buildRequest(state, message);
    for (let attempt = 0; ; attempt++) {
      const request: BuiltRequest = step.request;
      step.received = false;
      try {
        // Building a request and sending it are tasks of their own: with a large attachment
        // or a long chat each takes tens of milliseconds of the page's thread.
        await nextTask();
        state.options.onRequest?.();
        await streamAttempt(state, message, request, step);
        break;
      } catch (err) {
        if (step.received || attempt >= 3 || !isRejectedRequest(err)) throw err;
        await retryRejected(state, message, step, request, err);
      }
    }
  } finally {
    countUsage(state, message, step);
  }
  return [...step.calls.values()].filter((call) => call.name !== "").map((call) => ({ ...call }));
}

/** Runs one tool call, its progress and result shown in a tool message of the chat. */
export async function runTool(state: TurnState, call: StepCall): Promise<void> {
  const tool: ToolMessage = {
    id: newId(),
    role: "tool",
    toolCallId: call.id,
    toolName: call.name,
    content: "",
    running: true,
    createdAt: Date.now(),
  };
  state.messages.push(tool);
  report(state);
  let result: ToolResult;
  try {
    result = await state.options.toolbox.run(call.name, call.arguments, {
      signal: state.options.signal,
      onProgress: (text) => {
        if (!tool.running) return;
        tool.content = text;
        report(state);
      },
    });
  } catch (err) {
    result = { output: `Errore: ${errorMessage(err)}`, error: true };
  }
  const note = state.guard.check(call.name, call.arguments, result.output, result.error);
  tool.content = note ? `${result.output}\n\n[Nota di Pelmora: ${note}]` : result.output;
  if (result.error) tool.error = result.output;
  if (result.images && result.images.length > 0) tool.images = result.images;
  delete tool.running;
  if (state.options.recordRoom) state.recorded += storedMessageBytes(tool);
  report(state);
}
