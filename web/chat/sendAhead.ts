// The work a chat's first send would do over its whole history, done once the chat is open and
// the page idle: the compaction check's estimate, the request form of each message and its
// measure, all kept with the messages, and the history handed to the shell, which keeps it
// for the request that repeats it. A send then finds them made, whatever it sends: anything
// that no longer matches (another prompt, model or setting, an edited message) is made afresh
// at the send, as without this. Each step is a task of its own, and the work stops as soon as
// the chat is no longer the one shown or a turn of it starts.
import { estimateTokens, shouldCompact } from "../engine/contextBudget";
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

/** True when it handed the history to the shell. */
export async function prepareSendAhead(chat: ChatRecord, data: SetupData, deps: SendAheadDeps): Promise<boolean> {
  const { nextTask, stale } = deps;
  // The provider and context window as the chat's turn would use them.
  const target = chatSetup(chat, data);
  if (stale() || !target.resolved) return false;
  shouldCompact(chat, target.contextWindow);
  await nextTask();
  // Pictures are read at the send: a history with any is left to it.
  if (stale() || chat.messages.some((m) => m.role !== "assistant" && m.images?.length)) return false;
  // The system prompt is the send's own: the history follows it (the summary first, if any).
  const request = toRequestMessages("", chat.messages, chat.summary, new Map());
  await nextTask();
  if (stale()) return false;
  estimateTokens(request);
  await nextTask();
  if (stale()) return false;
  return holdMessages(deps.http, target.resolved.provider, request, 1).catch(() => false);
}
