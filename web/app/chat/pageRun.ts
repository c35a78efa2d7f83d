// The chat page's side of a turn: how the page asks (the approval dialog, questions, the
// multi-agent proposal), shows (records once per task, phases, compaction) and settles (the
// notification, errors, the clean-up); the precondition, the turn choice, the request and the
// saves are the one send path's (`sendChat`). Compaction on demand beside it.
import type { AgentsFile, BackendFacade } from "../../backend/types";
import { messages } from "../../texts/index";
import type { ChatRecord } from "../../storage/records";
import type { ApprovalRequest } from "../../tools/approvals";
import { compactChat, findCompactionCut } from "../../engine/contextBudget";
import type { MultiAgentRun } from "../../engine/multiAgent";
import type { CompactOutcome } from "../../chat/slashCommands";

import { errorMessage } from "../../backend/errors";
import type { UserQuestion } from "../../tools/toolbox";
import type { ChatRuns } from "../../chat/chatRuns";
import { chatSetup } from "../../chat/chatSetup";
import type { TurnInput, TurnServices } from "../../chat/chatTurn";
import type { MultiAgentTurnInput } from "../../chat/multiAgentTurn";
import type { SendRequest as ChatSendRequest, TurnOutcome } from "../../chat/sendChat";
import { sendBlocker } from "../../chat/sendBlocker";
import { loadSendPath } from "../../chat/sendPathLoad";
import type { ConfirmOptions } from "../state/types";
import type { ChatAppData } from "./chatView";
import { runNextTask } from "../../storage/nextTask";

export { sendBlocker };

export interface PageRunHost {
  backend: Pick<BackendFacade, "fetch">;
  services: TurnServices;
  data(): ChatAppData;
  /** The running map every turn goes through. */
  runs: ChatRuns;
  stop(chatId: string): void;
  /** Hands the record to the application state (shown when it is the current chat). */
  updateChat(chat: ChatRecord): void;
  /** The chat whole, for one shown from its last messages while its file is read (see AppActions). */
  wholeChat?(chat: ChatRecord): Promise<ChatRecord>;
  saveChat(chat: ChatRecord): Promise<void>;
  reloadChats(): Promise<void>;
  notify(title: string, body: string): void;
  showError(text: string | null): void;
  showInfo(text: string | null): void;
  setPhase(chatId: string, text: string | null): void;
  setAgents(files: AgentsFile[]): void;
  setCompacting(on: boolean): void;
  followOn(): void;
  /** The application's approval queue. */
  confirm(request: ApprovalRequest, options: ConfirmOptions): Promise<boolean>;
  /** "Approva sempre": the chat answers on its own from now on. */
  approveAlways(chatId: string): void;
  askUser(chatId: string, question: UserQuestion, signal?: AbortSignal): Promise<string>;
  propose(chatId: string, run: MultiAgentRun, signal: AbortSignal): Promise<boolean>;
  noteLive(root: string, port: number): void;
  /**
   * Runs `show` once the current task is over; by default a zero timeout. The records a turn
   * gives within one task (the pieces of an answer that arrived together, its last steps) reach
   * the page as one update.
   */
  later?: (show: () => void) => void;
  /** Turns put in place of the orchestration's own (tests). */
  runChatTurn?: (input: TurnInput) => Promise<ChatRecord>;
  runMultiAgentTurn?: (input: MultiAgentTurnInput) => Promise<ChatRecord>;
}

/**
 * Compacts the chat now: "tooShort" and "noModel" change nothing; "done" has shown and
 * stored the compacted record. A failure rejects with its message.
 */
export async function compactChatNow(
  host: PageRunHost,
  chat: ChatRecord,
  signal?: AbortSignal,
): Promise<{ outcome: CompactOutcome; chat: ChatRecord }> {
  if (findCompactionCut(chat.messages) < 0) return { outcome: "tooShort", chat };
  const resolved = chatSetup(chat, host.data()).resolved;
  if (!resolved) return { outcome: "noModel", chat };
  host.setCompacting(true);
  try {
    const compacted = await compactChat(host.backend, chat, resolved.provider, resolved.model, signal);
    host.updateChat(compacted);
    await host.saveChat(host.runs.approvals.apply(compacted));
    return { outcome: "done", chat: compacted };
  } finally {
    host.setCompacting(false);
  }
}

/** Compaction from the context meter or the compact command, with its texts. */
export async function compactNow(host: PageRunHost, chat: ChatRecord): Promise<void> {
  host.showError(null);
  try {
    const { outcome } = await compactChatNow(host, chat);
    if (outcome === "tooShort") host.showInfo(messages.chat.compactTooShort);
    else if (outcome === "noModel") host.showError(messages.chat.noModelSelected);
    else host.showInfo(messages.chat.compacted);
  } catch (err) {
    host.showError(errorMessage(err));
  }
}

/** The page's approval function for a chat's run. */
export function pageApproval(host: PageRunHost, chatId: string, signal: AbortSignal) {
  return async (request: ApprovalRequest): Promise<boolean> => {
    if (await host.runs.approvals.autoApproves(chatId, request)) return true;
    return host.confirm(request, {
      signal,
      onAlways: () => host.approveAlways(chatId),
      onStop: request.agent !== undefined ? () => host.stop(chatId) : undefined,
    });
  };
}

/** What the page sends: the one send path's request, never a scheduled task's. */
export type SendRequest = Omit<ChatSendRequest, "task">;

/** Hands the latest record to the page once per task; `flush` hands it on at once. */
function batchedUpdates(show: (chat: ChatRecord) => void, later: (run: () => void) => void) {
  let pending: ChatRecord | undefined;
  const flush = () => {
    const next = pending;
    pending = undefined;
    if (next) show(next);
  };
  return {
    push(chat: ChatRecord) {
      const scheduled = pending !== undefined;
      pending = chat;
      if (!scheduled) later(flush);
    },
    flush,
  };
}

function lastAnswer(chat: ChatRecord) {
  for (let i = chat.messages.length - 1; i >= 0; i--) {
    const message = chat.messages[i];
    if (message.role === "assistant") return message;
  }
  return undefined;
}

export async function sendChatTurn(host: PageRunHost, request: SendRequest): Promise<void> {
  host.followOn();
  const chatId = request.chat.id;
  const shown = batchedUpdates((next) => host.updateChat(next), host.later ?? runNextTask);
  const notify = ({ chat: final, aborted }: TurnOutcome) => {
    shown.flush();
    if (aborted) return;
    const answer = lastAnswer(final);
    const title = final.title || messages.chat.untitled;
    if (answer?.error) host.notify(messages.notify.errorTitle(title), answer.error);
    else host.notify(messages.notify.doneTitle(title), answer?.content || messages.notify.noText);
  };
  try {
    // A turn goes on from the whole chat, never from the last messages shown while it is read.
    if (host.wholeChat) request = { ...request, chat: await host.wholeChat(request.chat) };
    const { sendChat } = await loadSendPath();
    const result = await sendChat(
      {
        runs: host.runs,
        services: host.services,
        data: host.data,
        confirm: (run) => pageApproval(host, chatId, run.signal),
        askUser: (question, signal) => host.askUser(chatId, question, signal),
        propose: (plan, signal) => host.propose(chatId, plan, signal),
        publish: (next) => shown.push(next),
        compacting: (state) => {
          if (state === "start") host.showInfo(messages.chat.autoCompacting);
          // The notice ends as the compact command's does; one that fails leaves the chat as
          // it was, and the turn goes on.
          if (state === "done") host.showInfo(messages.chat.compacted);
          if (state === "failed") host.showInfo(null);
          host.setCompacting(state === "start");
        },
        onAgents: (files) => host.setAgents(files),
        onPhase: (text) => host.setPhase(chatId, text),
        onLiveStarted: (root, port) => host.noteLive(root, port),
        stored: () => void host.reloadChats().catch(() => undefined),
        settled: notify,
        turns: { chat: host.runChatTurn, multiAgent: host.runMultiAgentTurn },
      },
      request,
    );
    if (result.kind === "blocked") host.showError(result.reason);
  } catch (err) {
    host.showError(errorMessage(err));
  } finally {
    shown.flush();
    host.setPhase(chatId, null);
    await host.reloadChats().catch(() => undefined);
  }
}
