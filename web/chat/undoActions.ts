// What the chat page's undo button and message editor do: ask, undo, publish and store the
// record, and say how it went. The page implements the host; this module has no screen.
import type { BackendFacade } from "../backend/types";
import { messages } from "../texts/index";
import type { Attachment, ChatRecord, ImageRef } from "../storage/records";
import { parseMentions } from "./composerTokens";
import { memoryChangesOfTurn, undoMemoryChanges } from "../tools/memory";

import { errorMessage } from "../backend/errors";
import { cutChatAt, dropOrphanSnapshots, hasRewindEffects, rewindEffects } from "./rewind";
import { completeSnapshot, turnChanges, turnsFrom, undoableCount } from "./turnRecords";
import { PartialUndoError, undoTurn, type UndoTexts } from "./undo";

export const MAX_MESSAGE_IMAGES = 6;

export interface ConfirmOptions {
  title?: string;
  confirmLabel?: string;
  cancelLabel?: string;
}

export interface UndoHost {
  backend: Pick<
    BackendFacade,
    "desktop" | "read" | "readBytes" | "write" | "writeIf" | "remove" | "snapshotRestore" | "snapshotDelete"
  >;
  /** The chat's record as the page state holds it now. */
  chat(): ChatRecord;
  isRunning(chatId: string): boolean;
  /** Puts the record into the page state. */
  updateChat(chat: ChatRecord): void;
  saveChat(chat: ChatRecord): Promise<void>;
  askConfirm(message: string, options?: ConfirmOptions): Promise<boolean>;
  showError(text: string | null): void;
  showInfo(text: string | null): void;
}

export interface RewindHost extends UndoHost {
  /** The reason the chat cannot send now, or null. */
  sendBlocker(chat: ChatRecord): string | null;
  /** The attachments and images of the given mentioned paths, read as the composer reads them. */
  readMentions(paths: string[]): Promise<{ attachments: Attachment[]; images: ImageRef[] }>;
  closeEditor(): void;
  sendChatTurn(chat: ChatRecord, text: string, attachments: Attachment[], images: ImageRef[]): Promise<void>;
}

export const undoTexts: UndoTexts = {
  conflict: (paths) => messages.chat.undoConflict(paths),
  snapshot: (restored, deleted, later) => messages.chat.undoSnapshot(restored, deleted, later),
  snapshotChanged: (restored, deleted, later) => messages.chat.undoSnapshotChanged(restored, deleted, later),
};

async function commit(host: UndoHost, chat: ChatRecord): Promise<void> {
  host.updateChat(chat);
  await host.saveChat(chat);
}

export async function undoTurnAction(host: UndoHost, turnId: string): Promise<void> {
  const chat = host.chat();
  const count = turnChanges(chat, turnId).length;
  const snapshot = completeSnapshot(chat, turnId);
  const ask = (message: string) => host.askConfirm(message);
  try {
    if (!snapshot && !(await ask(messages.chat.undoConfirm(count)))) return;
    const result = await undoTurn(host.backend, chat, turnId, ask, undoTexts);
    if (!result) return;
    await commit(host, result);
    host.showInfo(snapshot ? messages.chat.undoSnapshotDone : messages.chat.undoDone(count));
  } catch (err) {
    if (err instanceof PartialUndoError) await commit(host, err.chat).catch(() => undefined);
    host.showError(errorMessage(err));
  }
}

/** The attachments and images of the edited message, following the mentions added and removed. */
async function editedAttachments(
  host: RewindHost,
  old: { content: string; attachments?: Attachment[]; images?: ImageRef[] },
  text: string,
): Promise<{ attachments: Attachment[]; images: ImageRef[] }> {
  let attachments = [...(old.attachments ?? [])];
  let images = [...(old.images ?? [])];
  if (text !== old.content) {
    const before = parseMentions(old.content);
    const now = parseMentions(text);
    attachments = attachments.filter((a) => !(before.includes(a.name) && !now.includes(a.name)));
    const added = now.filter((path) => !before.includes(path));
    if (added.length > 0) {
      const read = await host.readMentions(added);
      attachments.push(...read.attachments);
      images.push(...read.images.filter((image) => !before.includes(image.name)));
    }
    images = images.slice(0, MAX_MESSAGE_IMAGES);
  }
  return { attachments, images };
}

/** Edit or regenerate: optionally undo what the replaced answers did, cut, and send again. */
export async function rewindTurn(host: RewindHost, turnId: string, text: string): Promise<void> {
  const chat = host.chat();
  const message = chat.messages.find((m) => m.id === turnId && m.role === "user");
  if (!message || message.role !== "user" || host.isRunning(chat.id) || text.trim() === "") return;
  const blocker = host.sendBlocker(chat);
  if (blocker !== null) {
    host.showError(blocker);
    return;
  }
  host.showError(null);
  host.showInfo(null);

  const effects = rewindEffects(chat, turnId);
  let working = chat;
  if (hasRewindEffects(effects)) {
    const undo = await host.askConfirm(messages.rewind.effects(effects), {
      title: messages.rewind.effectsTitle,
      confirmLabel: messages.rewind.undoEffects,
      cancelLabel: messages.rewind.keepEffects,
    });
    if (undo) {
      const ask = (question: string) => host.askConfirm(question);
      // A stop part-way keeps what was already undone: the stored record matches the files.
      const stop = async () => {
        if (working !== chat) await commit(host, working);
      };
      try {
        for (const id of [...turnsFrom(chat, turnId)].reverse()) {
          if (undoableCount(working, id) > 0) {
            const next = await undoTurn(host.backend, working, id, ask, undoTexts);
            if (!next) return await stop();
            working = next;
          }
          if (memoryChangesOfTurn(working, id).some((change) => !change.undone)) {
            const next = await undoMemoryChanges(host.backend, working, id, ask);
            if (!next) return await stop();
            working = next;
            // A refused question part-way: what was restored is kept, the rewind stops.
            if (memoryChangesOfTurn(working, id).some((change) => !change.undone)) return await stop();
          }
        }
      } catch (err) {
        if (err instanceof PartialUndoError) working = err.chat;
        await stop().catch(() => undefined);
        host.showError(errorMessage(err));
        return;
      }
    }
  }

  const cut = cutChatAt(working, turnId);
  await dropOrphanSnapshots(host.backend, working, cut);
  const { attachments, images } = await editedAttachments(host, message, text);
  host.closeEditor();
  await commit(host, cut);
  await host.sendChatTurn(cut, text, attachments, images);
}
