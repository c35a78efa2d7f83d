// What the message rows do. One object for the whole life of the page, so the memoised rows
// stay as they are; each call reads the live chat and rewind host.
import { useMemo, useRef } from "react";
import { rewindTurn, undoTurnAction, type RewindHost } from "../../chat/undoActions";
import { commandRegistry } from "../../tools/shellTool";
import type { AppController } from "../state/controller";
import type { ChatPageState } from "./chatPageState";
import type { MessageListActions } from "./MessageList";
import { undoMemoryAction } from "./turnBoxes";

export interface ListActionInputs {
  controller: AppController;
  pending: ChatPageState;
  chatId: string;
  rewindHost: RewindHost;
  edit(messageId: string | null): void;
  openChanges(): void;
  toggleSummary(): void;
}

export function useListActions(inputs: ListActionInputs): MessageListActions {
  const live = useRef(inputs);
  live.current = inputs;
  return useMemo<MessageListActions>(() => {
    const now = () => live.current;
    return {
      stopTool: () => commandRegistry.stopAll(),
      answerQuestion: (answer) => now().pending.pendingQuestion.answer(now().chatId, answer),
      answerProposal: (accept) => now().pending.pendingProposal.answer(now().chatId, accept),
      stopChat: () => now().controller.actions.stop(now().chatId),
      edit: (messageId) => now().edit(messageId),
      rewind: (messageId, body) => void rewindTurn(now().rewindHost, messageId, body),
      undoTurn: (turnId) => void undoTurnAction(now().rewindHost, turnId),
      undoMemory: (turnId) => void undoMemoryAction(now().rewindHost, turnId),
      openChanges: () => now().openChanges(),
      openMemory: () => now().controller.actions.setView("memory"),
      toggleSummary: () => now().toggleSummary(),
    };
  }, []);
}
