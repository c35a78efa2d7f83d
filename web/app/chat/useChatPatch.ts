// A change of the shown chat's settings: shown at once, and stored when the chat has messages
// (an empty chat is stored with its first message).
import { useCallback } from "react";
import { saveChat } from "../../storage/chats";
import { isCutChat } from "../../storage/chatTail";
import type { ChatRecord } from "../../storage/records";
import type { AppController } from "../state/controller";
import { patchedChat } from "./chatView";

export type ChatPatch = (patch: Partial<ChatRecord>) => void;

export function useChatPatch(controller: AppController, showError: (text: string) => void): ChatPatch {
  return useCallback(
    (patch: Partial<ChatRecord>) => {
      const failed = (err: unknown) => showError(String(err instanceof Error ? err.message : err));
      const apply = () => {
        const next = patchedChat(controller.store.get().current, patch);
        controller.actions.setCurrent(next);
        if (next.messages.length === 0) return;
        void saveChat(controller.services.backend, controller.runs.approvals.apply(next))
          .then(() => controller.actions.reloadChats())
          .catch(failed);
      };
      // A chat shown from its last messages while its file is read is changed once it is whole.
      const current = controller.store.get().current;
      if (isCutChat(current)) void controller.actions.wholeChat(current).then(apply, failed);
      else apply();
    },
    [controller, showError],
  );
}
