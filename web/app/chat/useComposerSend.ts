// The composer's send: a pending question answered, a slash command run, or the typed text
// with its mentions and attachments handed to the page's send. The returned function stays
// the same for the life of the page and reads the draft, the attachments and the chat live.
import { useCallback, useRef } from "react";
import type { ChatRecord } from "../../storage/records";
import type { CustomCommand } from "../../chat/customCommands";
import { runSlashCommand, type SlashCommandHost } from "../../chat/slashCommands";
import { saveImage } from "../../tools/images";
import type { AppState } from "../state/types";
import type { AppController } from "../state/controller";
import type { ChatPageState } from "./chatPageState";
import type { ComposerDraft } from "./composerDraft";
import { sendFromComposer } from "./composerSend";
import { compactChatNow, sendBlocker, type PageRunHost, type SendRequest } from "./pageRun";
import type { Attachments } from "./useAttachments";
import type { ChatPatch } from "./useChatPatch";

export interface ComposerSendInputs {
  app: Pick<AppState, "config" | "models" | "newChat">;
  controller: AppController;
  pending: ChatPageState;
  chat: ChatRecord;
  busy: boolean;
  workFolder: string | undefined;
  draft: ComposerDraft;
  attachments: Attachments;
  commands: readonly CustomCommand[];
  approvalAuto: boolean;
  setApproval(auto: boolean): void;
  patchChat: ChatPatch;
  host: PageRunHost;
  send(request: SendRequest): Promise<void>;
  showError(text: string | null): void;
  showInfo(text: string | null): void;
  followOn(): void;
}

function slashHost(p: ComposerSendInputs): SlashCommandHost {
  const { app, chat, patchChat } = p;
  return {
    config: app.config,
    commands: p.commands,
    models: app.models,
    autoApprove: p.approvalAuto,
    memory: chat.memory !== false,
    multi: chat.multi === true,
    newChat: () => app.newChat(),
    setMode: (mode) => patchChat({ mode: mode === "plan" ? "plan" : undefined }),
    compact: async () => (await compactChatNow(p.host, p.controller.store.get().current)).outcome,
    setModel: (ref) => patchChat({ model: ref }),
    setAutoApprove: p.setApproval,
    setMemory: (on) => patchChat({ memory: on ? undefined : false }),
    setMulti: (on) => patchChat({ multi: on ? true : undefined }),
    info: p.showInfo,
    error: p.showError,
  };
}

export function useComposerSend(inputs: ComposerSendInputs): () => void {
  const live = useRef(inputs);
  live.current = inputs;
  return useCallback(() => {
    const p = live.current;
    const { chat, draft, attachments, controller } = p;
    const backend = controller.services.backend;
    const listed = attachments.live();
    void sendFromComposer({
      text: draft.text,
      pendingFiles: listed.files,
      pendingImages: listed.images,
      chat,
      busy: p.busy,
      workFolder: p.workFolder,
      questionPending: p.pending.pendingQuestion.isFor(chat.id),
      answerQuestion: (answer) => p.pending.pendingQuestion.answer(chat.id, answer),
      followOn: p.followOn,
      setText: (value) => draft.setText(value),
      showError: p.showError,
      showInfo: p.showInfo,
      runSlash: (value) => runSlashCommand(value, slashHost(p)),
      sendBlocker: () => sendBlocker(controller.store.get().current, controller.store.get()),
      attachmentsSettled: attachments.settled,
      clearPending: attachments.clear,
      backend,
      saveImage: (id, image) => saveImage(backend, id, image),
      sendChatTurn: (c, body, files, images) => p.send({ chat: c, text: body, attachments: files, images }),
    }).catch((err: unknown) => p.showError(err instanceof Error ? err.message : String(err)));
  }, []);
}
