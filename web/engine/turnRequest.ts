// The chat in the provider's form: the summary in place of what it covers, calls the chat never
// answered marked as interrupted, attached files inlined and tool images sent as user pictures.
import type { AssistantMessage, ChatMessage, ImageRef, UserMessage } from "../storage/records";
import { keptWith } from "../storage/kept";
import type { ProviderContentPart, ProviderMessage } from "../provider/providerTypes";
import type { ChatSummaryRef } from "./turnTypes";

const INTERRUPTED_CALL = "Operazione interrotta.";

function fileBlock(name: string, content: string): string {
  return `<file path=${JSON.stringify(name)}>\n${content}\n</file>`;
}

const NO_PARTS: readonly ProviderContentPart[] = [];

function imageParts(images: ImageRef[] | undefined, urls: Map<string, string>): readonly ProviderContentPart[] {
  // Most messages have no pictures: nothing is made for them (a long history has thousands).
  if (!images?.length) return NO_PARTS;
  const parts: ProviderContentPart[] = [];
  for (const image of images) {
    const url = urls.get(image.file);
    if (url !== undefined) parts.push({ type: "image_url", image_url: { url } });
  }
  return parts;
}

/**
 * The provider's form of a message that depends on nothing else (a user message without
 * pictures, an answer, a tool result, a verification request), kept with the chat message it
 * came from: chat messages and request messages are never changed once built, so a long
 * history is turned into request messages once, and their sizes are measured once too.
 */
const converted = new WeakMap<object, ProviderMessage>();
const nudges = new WeakMap<object, ProviderMessage>();

function assistantMessage(m: Extract<ChatMessage, { role: "assistant" }>): ProviderMessage {
  const calls = m.toolCalls ?? [];
  const message: ProviderMessage = { role: "assistant", content: m.content === "" ? null : m.content };
  if (calls.length > 0) {
    message.tool_calls = calls.map((call) => ({
      id: call.id,
      type: "function" as const,
      function: { name: call.name, arguments: call.arguments === "" ? "{}" : call.arguments },
    }));
  }
  return message;
}

/** A user message's text with its attached files inlined. */
function userText(m: UserMessage): string {
  return m.attachments?.length
    ? `${m.content}\n\n${m.attachments.map((a) => fileBlock(a.name, a.content)).join("\n\n")}`
    : m.content;
}

const NO_CALLS: Readonly<NonNullable<AssistantMessage["toolCalls"]>> = [];

/**
 * A history in the provider's form, kept to go on from: the next request of a chat repeats
 * the previous one's messages (the same objects) and adds a few, so only those are turned
 * into request messages, as long as nothing they hold can change what the earlier ones became.
 */
interface KeptHistory {
  rest: readonly ChatMessage[];
  /** The request messages of `rest` (owned here: callers get a copy). */
  out: ProviderMessage[];
  /**
   * For each i up to rest.length, out's length after rest[0..i) when those messages' request
   * form depends on nothing after them, else -1: no pictures before i, every tool result
   * before i answering a call made before it, every call before i answered there or never.
   */
  ends: number[];
  /** Each call id and tool result's call id with the first index of `rest` naming it; stale ids may stay. */
  ids: Map<string, number>;
}

/** The history last turned into request messages (one: a chat's turn goes on from its last). */
let kept: KeptHistory | undefined;

/** How many leading messages `rest` can take over from the kept history, or 0. */
function keptPrefix(rest: readonly ChatMessage[], history: KeptHistory): number {
  const before = history.rest;
  const limit = Math.min(rest.length, before.length);
  let shared = 0;
  while (shared < limit && rest[shared] === before[shared]) shared++;
  while (shared > 0 && history.ends[shared] < 0) shared--;
  // An id the new messages share with the taken ones (a late answer to an interrupted call, a
  // repeated id) would change what those became: then the whole history is turned afresh.
  for (let i = shared; i < rest.length; i++) {
    for (const id of messageIds(rest[i])) if ((history.ids.get(id) ?? Infinity) < shared) return 0;
  }
  return shared;
}

const NO_IDS: readonly string[] = [];

function messageIds(m: ChatMessage): readonly string[] {
  if (m.role === "tool") return [m.toolCallId];
  if (m.role === "assistant" && m.toolCalls?.length) return m.toolCalls.map((call) => call.id);
  return NO_IDS;
}

/**
 * Where each call of `rest` from `from` on is made and first answered (the messages before
 * `from` share no id with these), each id noted in `history.ids`.
 */
function callPlaces(history: KeptHistory, from: number) {
  const { rest, ids } = history;
  const callAt = new Map<string, number>();
  const answerAt = new Map<string, number>();
  for (let i = from; i < rest.length; i++) {
    const m = rest[i];
    if (m.role === "assistant" && m.toolCalls)
      for (const call of m.toolCalls) if (!callAt.has(call.id)) callAt.set(call.id, i);
    if (m.role === "tool" && !answerAt.has(m.toolCallId)) answerAt.set(m.toolCallId, i);
  }
  for (const [id, at] of callAt) ids.set(id, Math.min(at, answerAt.get(id) ?? at));
  for (const [id, at] of answerAt) if (!callAt.has(id)) ids.set(id, at);
  return { callAt, answerAt };
}

/** The request messages of `rest` from `from` on, added to `history` (which holds those before). */
function convertFrom(history: KeptHistory, from: number, imageUrls: Map<string, string>): void {
  const { rest, out, ends } = history;
  const { callAt, answerAt } = callPlaces(history, from);

  let pending: { tool: string; parts: readonly ProviderContentPart[] }[] = [];
  const flush = () => {
    if (pending.length === 0) return;
    for (const group of pending) {
      out.push({
        role: "user",
        content: [{ type: "text", text: `Immagini restituite dallo strumento ${group.tool}:` }, ...group.parts],
      });
    }
    pending = [];
  };
  // Calls answered further on; once a picture or an answer out of order is seen, no later point is settled.
  let open = 0;
  let unsettled = false;
  for (let i = from; i < rest.length; i++) {
    ends[i] = open === 0 && !unsettled ? out.length : -1;
    const m = rest[i];
    if (m.role !== "tool") flush();
    if (m.role !== "assistant" && m.images?.length) unsettled = true;
    if (m.role === "user") {
      const parts = imageParts(m.images, imageUrls);
      if (parts.length > 0) out.push({ role: "user", content: [{ type: "text", text: userText(m) }, ...parts] });
      else out.push(keptWith(converted, m, () => ({ role: "user", content: userText(m) })));
    } else if (m.role === "assistant") {
      const calls = m.toolCalls ?? NO_CALLS;
      for (const call of calls) {
        const answer = answerAt.get(call.id);
        if (answer !== undefined && answer > i && callAt.get(call.id) === i) open++;
        else if (answer !== undefined) unsettled = true;
      }
      if (m.content === "" && calls.length === 0) continue;
      out.push(keptWith(converted, m, () => assistantMessage(m)));
      if (m.nudge && calls.length === 0) out.push(keptWith(nudges, m, () => ({ role: "user", content: m.nudge! })));
      for (const call of calls) {
        if (!answerAt.has(call.id)) out.push({ role: "tool", tool_call_id: call.id, content: INTERRUPTED_CALL });
      }
    } else if (callAt.has(m.toolCallId)) {
      if (answerAt.get(m.toolCallId) === i) {
        if ((callAt.get(m.toolCallId) ?? i) < i) open--;
        else unsettled = true;
      }
      out.push(keptWith(converted, m, () => ({ role: "tool", tool_call_id: m.toolCallId, content: m.content })));
      const parts = imageParts(m.images, imageUrls);
      if (parts.length > 0) pending.push({ tool: m.toolName, parts });
    } else {
      unsettled = true;
    }
  }
  flush();
  ends[rest.length] = open === 0 && !unsettled ? out.length : -1;
}

/** The request messages of a history: those the kept one already made, then the rest. */
function historyMessages(rest: readonly ChatMessage[], imageUrls: Map<string, string>): ProviderMessage[] {
  const from = kept ? keptPrefix(rest, kept) : 0;
  let history: KeptHistory;
  if (kept && from > 0) {
    history = kept;
    history.out.length = history.ends[from];
    history.ends.length = from;
    history.rest = rest;
  } else {
    history = { rest, out: [], ends: [], ids: new Map() };
  }
  kept = history;
  convertFrom(history, from, imageUrls);
  return history.out;
}

/** The chat in the provider's form: summary, interrupted calls and tool images included. */
export function toRequestMessages(
  system: string,
  messages: readonly ChatMessage[],
  summary: ChatSummaryRef | undefined,
  imageUrls: Map<string, string>,
): ProviderMessage[] {
  const head: ProviderMessage[] = [{ role: "system", content: system }];
  let rest = messages;
  if (summary) {
    const at = messages.findIndex((m) => m.id === summary.upToId);
    if (at >= 0) {
      head.push({ role: "system", content: `## Riassunto della conversazione precedente\n${summary.text}` });
      rest = messages.slice(at + 1);
    }
  }
  return head.concat(historyMessages(rest, imageUrls));
}
