// The work a chat's first send would do over its whole history, done once the chat is open and
// the page idle: the compaction check's estimate, the request form of each message and its
// measure, all kept with the messages, and the history handed to the shell, which keeps it
// for the request that repeats it. A send then finds them made, whatever it sends: anything
// that no longer matches (another prompt, model or setting, an edited message) is made afresh
// at the send, as without this. Each step is a task of its own, and the work stops as soon as
// the chat is no longer the one shown or a turn of it starts.
import { chatTokens, estimateTokens, shouldCompact } from "../engine/contextBudget";
import { toRequestMessages } from "../engine/turnRequest";
import { holdMessages, type HttpClient } from "../provider/providerClient";
import type { ChatRecord } from "../storage/records";
import { chatSetup, type SetupData } from "./chatSetup";

export interface SendAheadDeps {
  http: HttpClient;
  /** Resolves in a task of its own. */
  nextTask: () => Promise<void>;
  /** True once the work is no longer wanted (another chat shown, a turn started). */
  stale: () => boolean;
}

/** Messages looked at in one task: a long history's work is spread over several. */
const STEP = 2_000;

/** True when it handed the history to the shell. */
export async function prepareSendAhead(chat: ChatRecord, data: SetupData, deps: SendAheadDeps): Promise<boolean> {
  const { nextTask, stale } = deps;
  // The provider and context window as the chat's turn would use them.
  const target = chatSetup(chat, data);
  if (stale() || !target.resolved) return false;
  const list = chat.messages;
  // Each message's measure for the compaction check is kept with it: a part at a time.
  for (let at = 0; at < list.length; at += STEP) {
    chatTokens(list.slice(at, at + STEP));
    await nextTask();
    if (stale()) return false;
  }
  shouldCompact(chat, target.contextWindow);
  // Pictures are read at the send: a history with any is left to it.
  if (list.some((m) => m.role !== "assistant" && m.images?.length)) return false;
  // The request form and its measure over ever longer parts of the history, each going on from
  // the one before. The system prompt is the send's own: the history follows it (the summary
  // first, if any, and only what follows the summary).
  const summarised = chat.summary ? list.findIndex((m) => m.id === chat.summary?.upToId) + 1 : 0;
  for (let end = summarised + STEP; end < list.length; end += STEP) {
    await nextTask();
    if (stale()) return false;
    estimateTokens(toRequestMessages("", list.slice(0, end), chat.summary, new Map()));
  }
  await nextTask();
  if (stale()) return false;
  const request = toRequestMessages("", list, chat.summary, new Map());
  estimateTokens(request);
  await nextTask();
  if (stale()) return false;
  return holdMessages(deps.http, target.resolved.provider, request, 1, stale).catch(() => false);
}
