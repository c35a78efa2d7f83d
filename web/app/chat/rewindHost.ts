// What an undo, a rewind from an edited message or a regenerate of the chat page works
// through: the live chat, the page's lines and the page's send.
import { saveChat } from "../../storage/chats";
import type { RewindHost } from "../../chat/undoActions";
import { saveImage } from "../../tools/images";
import { askConfirm } from "../layout/dialogs";
import type { AppController } from "../state/controller";
import { readMentions } from "./composerSend";
import { sendBlocker, type SendRequest } from "./pageRun";

export interface RewindInputs {
  controller: AppController;
  chatId: string;
  workFolder: string | undefined;
  showError(text: string | null): void;
  showInfo(text: string | null): void;
  closeEditor(): void;
  send(request: SendRequest): Promise<void>;
}

export function rewindHostOf(inputs: RewindInputs): RewindHost {
  const { controller, chatId, workFolder, send } = inputs;
  const backend = controller.services.backend;
  return {
    backend,
    chat: () => controller.store.get().current,
    isRunning: (id) => controller.store.get().running.has(id),
    updateChat: controller.actions.updateChat,
    saveChat: (c) => saveChat(backend, c),
    askConfirm: (message, options) => askConfirm(message, options),
    showError: inputs.showError,
    showInfo: inputs.showInfo,
    sendBlocker: (c) => sendBlocker(c, controller.store.get()),
    readMentions: (paths) =>
      readMentions({ backend, saveImage: (id, image) => saveImage(backend, id, image) }, chatId, workFolder, paths),
    closeEditor: inputs.closeEditor,
    sendChatTurn: (c, body, attachments, images) => send({ chat: c, text: body, attachments, images }),
  };
}
