// The chat page's side of a turn: the model check, compaction before sending, the choice of
// the turn (plain, multi-agent or a loop's resume), the notification and the clean-up; the
// slot in the running map, the approval mode and the saves are the chat-run service's. The
// send precondition and compaction on demand beside it.
import type { AgentsFile, BackendFacade } from "../../backend/types";
import { featureFlags } from "../../storage/config";
import { messages } from "../../texts/index";
import type { Attachment, ChatRecord, ImageRef } from "../../storage/records";
import type { ApprovalRequest } from "../../tools/approvals";
import { compactChat, findCompactionCut, shouldCompact } from "../../engine/contextBudget";
import type { MultiAgentRun } from "../../engine/multiAgent";
import { modelUnavailableMessage } from "../../provider/providerModels";
import type { CompactOutcome } from "../../chat/slashCommands";

import { errorMessage } from "../../backend/errors";
import type { UserQuestion } from "../../tools/toolbox";
import { checkSchema, hasSchema } from "../../chat/answerSchema";
import type { ChatRun, ChatRuns } from "../../chat/chatRuns";
import { chatSetup, mcpNamesOf } from "../../chat/chatSetup";
import { runChatTurn, type TurnInput, type TurnServices } from "../../chat/chatTurn";
import { runMultiAgentTurn, type MultiAgentTurnInput } from "../../chat/multiAgentTurn";
import { sendTurn, type TurnOutcome } from "../../chat/sendTurn";
import type { ConfirmOptions } from "../state/types";
import type { ChatAppData } from "./chatView";
import { runNextTask } from "../../storage/nextTask";

export interface PageRunHost {
  backend: Pick<BackendFacade, "fetch">;
  services: TurnServices;
  data(): ChatAppData;
  /** The running map every turn goes through. */
  runs: ChatRuns;
  stop(chatId: string): void;
  /** Hands the record to the application state (shown when it is the current chat). */
  updateChat(chat: ChatRecord): void;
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
  runChatTurn?: (input: TurnInput) => Promise<ChatRecord>;
  runMultiAgentTurn?: (input: MultiAgentTurnInput) => Promise<ChatRecord>;
  /** Goes on with a paused or interrupted loop; without it a resume does nothing. */
  resumeLoop?: (input: TurnInput) => Promise<ChatRecord>;
}

/** Why the chat cannot send now, or null. */
export function sendBlocker(chat: ChatRecord, data: ChatAppData): string | null {
  if (featureFlags(data.config).schema && hasSchema(chat.schema)) {
    const checked = checkSchema(chat.schema);
    if (!checked.ok) return messages.schema.invalidSend(checked.error);
  }
  const setup = chatSetup(chat, data);
  if (setup.resolved) return null;
  return setup.ref === "" ? messages.chat.noModelSelected : modelUnavailableMessage(setup.ref, data.config);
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

export interface SendRequest {
  chat: ChatRecord;
  text: string;
  attachments?: Attachment[];
  images?: ImageRef[];
  resume?: boolean;
}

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
  const data = host.data();
  let chat = request.chat;
  const setup = chatSetup(chat, data);
  if (!setup.resolved) return;
  const { provider, model } = setup.resolved;
  const features = featureFlags(data.config);

  if (!request.resume && shouldCompact(chat, setup.contextWindow)) {
    host.showInfo(messages.chat.autoCompacting);
    try {
      chat = (await compactChatNow(host, chat)).chat;
    } catch {
      // An automatic compaction that fails leaves the chat as it was and the turn goes on:
      // fitting the request keeps it working, and the person asked for no summary.
      host.showInfo(null);
    }
  }

  const chatId = chat.id;
  const turn = (input: TurnInput, run: ChatRun): Promise<ChatRecord> => {
    if (request.resume) return host.resumeLoop ? host.resumeLoop(input) : Promise.resolve(input.chat);
    if (input.chat.multi === true && features.multiAgent) {
      return (host.runMultiAgentTurn ?? runMultiAgentTurn)({
        ...input,
        propose: (plan) => host.propose(chatId, plan, run.signal),
      });
    }
    return (host.runChatTurn ?? runChatTurn)(input);
  };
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
    await sendTurn(
      {
        runs: host.runs,
        services: host.services,
        confirm: (run) => pageApproval(host, chatId, run.signal),
        askUser: (question, signal) => host.askUser(chatId, question, signal),
        onAgents: (files) => host.setAgents(files),
        onPhase: (text) => host.setPhase(chatId, text),
        onLiveStarted: (root, port) => host.noteLive(root, port),
        publish: (next) => shown.push(next),
        stored: () => void host.reloadChats().catch(() => undefined),
        turn,
        settled: notify,
      },
      {
        chat,
        text: request.text,
        attachments: request.attachments,
        images: request.images,
        provider,
        model,
        contextWindow: setup.contextWindow,
        config: data.config,
        assistant: setup.assistant,
        space: setup.space,
        skills: [...data.skills],
        mcpNames: mcpNamesOf(data.config),
      },
    );
  } catch (err) {
    host.showError(errorMessage(err));
  } finally {
    shown.flush();
    host.setPhase(chatId, null);
    await host.reloadChats().catch(() => undefined);
  }
}
