// The page's turn runner: the host through which a send, a compaction or a loop's resume runs
// (built once per page, it reads the application state live), the send itself, and the
// phase text the waiting row shows for the chat that is running.
import { useCallback, useMemo, useState } from "react";
import type { AgentsFile } from "../../backend/types";
import { saveChat } from "../../storage/chats";
import { messages } from "../../texts/index";
import { notifyUser } from "../layout/notify";
import type { AppController } from "../state/controller";
import type { ChatPageState } from "./chatPageState";
import { sendChatTurn, type PageRunHost, type SendRequest } from "./pageRun";

export interface TurnRunInputs {
  controller: AppController;
  pending: ChatPageState;
  showError(text: string | null): void;
  showInfo(text: string | null): void;
  setAgents(files: AgentsFile[]): void;
  setCompacting(on: boolean): void;
  followOn(): void;
  approveAlways(chatId: string): void;
}

export interface TurnRun {
  host: PageRunHost;
  send(request: SendRequest): Promise<void>;
  /** What the running turn of `phase.chatId` is doing, for the waiting row. */
  phase: { chatId: string; text: string } | null;
}

export function useTurnRun(inputs: TurnRunInputs): TurnRun {
  const { controller, pending, showError, showInfo, setAgents, setCompacting, followOn, approveAlways } = inputs;
  const [phase, setPhase] = useState<{ chatId: string; text: string } | null>(null);

  const host: PageRunHost = useMemo(() => {
    const backend = controller.services.backend;
    const actions = controller.actions;
    return {
      backend,
      services: controller.services,
      data: () => controller.store.get(),
      runs: controller.runs,
      stop: actions.stop,
      updateChat: actions.updateChat,
      wholeChat: actions.wholeChat,
      saveChat: (c) => saveChat(backend, c),
      reloadChats: actions.reloadChats,
      notify: (title, body) => void notifyUser(title, body, "done", backend),
      showError,
      showInfo,
      setPhase: (chatId, value) => setPhase(value === null ? null : { chatId, text: value }),
      setAgents,
      setCompacting,
      followOn,
      confirm: actions.confirm,
      approveAlways,
      askUser: (chatId, q, signal) => {
        void notifyUser(messages.notify.questionTitle, q.question, "attention", backend);
        return pending.pendingQuestion.open(chatId, signal);
      },
      propose: (chatId, _run, signal) => {
        void notifyUser(messages.multi.proposalTitle, messages.multi.proposalBody, "attention", backend);
        return pending.pendingProposal.open(chatId, signal);
      },
      noteLive: actions.noteLive,
    };
  }, [controller, pending, showError, showInfo, setAgents, setCompacting, followOn, approveAlways]);

  const send = useCallback((request: SendRequest) => sendChatTurn(host, request), [host]);
  return { host, send, phase };
}
