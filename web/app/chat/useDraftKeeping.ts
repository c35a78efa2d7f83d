// The chat page keeps its draft beside the window and, on a page loaded again after its web
// process ended, puts it back (draftKeeping.ts).
import { useEffect, useRef } from "react";
import { messages } from "../../texts/index";
import type { BackendFacade } from "../../backend/types";
import type { ComposerDraft } from "./composerDraft";
import { keepDraftBeside, recoverDraft, type DraftKeeper } from "./draftKeeping";

export interface DraftKeepingInputs {
  backend: BackendFacade;
  draft: ComposerDraft;
  chatId: string;
  openChat(id: string): Promise<void>;
  showInfo(text: string): void;
}

export function useDraftKeeping({ backend, draft, chatId, openChat, showInfo }: DraftKeepingInputs): void {
  const chat = useRef(chatId);
  chat.current = chatId;
  const host = useRef({ openChat, showInfo });
  host.current = { openChat, showInfo };

  const keeper = useRef<DraftKeeper | null>(null);
  useEffect(() => {
    const kept = keepDraftBeside(
      draft,
      () => chat.current,
      (id, text) => backend.keepDraft(id, text),
      {
        setTimeout: (run, ms) => window.setTimeout(run, ms),
        clearTimeout: (timer) => window.clearTimeout(timer as number),
      },
    );
    keeper.current = kept;
    return () => {
      keeper.current = null;
      kept.stop();
    };
  }, [backend, draft]);
  useEffect(() => keeper.current?.chatChanged(), [chatId]);

  useEffect(() => {
    let live = true;
    backend
      .pageRecovery()
      .then((recovery) =>
        recoverDraft(
          recovery,
          draft,
          {
            currentChat: () => chat.current,
            openChat: (id) => (live ? host.current.openChat(id).catch(() => undefined) : Promise.resolve()),
            showInfo: (text) => live && host.current.showInfo(text),
          },
          { reloaded: messages.chat.pageReloaded },
        ),
      )
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [backend, draft]);
}
