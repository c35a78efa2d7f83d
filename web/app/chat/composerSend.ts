// What the composer's send does: answer a pending question, or run the slash-command step,
// check the page's send precondition, read the "@" mentions and the pending attachments, and
// hand everything to the page's send path.
import type { BackendFacade } from "../../backend/types";
import type { Attachment, ChatRecord, ImageRef } from "../../storage/records";
import { parseMentions } from "../../chat/composerTokens";
import { imageTypeOf, type ImageData, type PreparedImage } from "../../tools/images";
import { MAX_IMAGES, type PendingFile } from "./attachments";

export type SaveImage = (chatId: string, image: ImageData) => Promise<ImageRef>;

export interface MentionReader {
  backend: Pick<BackendFacade, "read" | "readBytes">;
  saveImage: SaveImage;
}

/** Reads mentioned paths of the work folder: images stored for the chat, other files as text. Unreadable ones are left out. */
export async function readMentions(
  reader: MentionReader,
  chatId: string,
  workFolder: string | undefined,
  paths: readonly string[],
): Promise<{ attachments: Attachment[]; images: ImageRef[] }> {
  const attachments: Attachment[] = [];
  const images: ImageRef[] = [];
  if (!workFolder) return { attachments, images };
  for (const path of paths) {
    try {
      const mime = imageTypeOf(path);
      if (mime) {
        const bytes = await reader.backend.readBytes(workFolder, path);
        images.push(await reader.saveImage(chatId, { name: path, mime, bytes }));
      } else {
        const content = await reader.backend.read(workFolder, path);
        if (content !== null) attachments.push({ name: path, size: content.length, readable: true, content });
      }
    } catch {
      // A mention that cannot be read is left out without a message.
    }
  }
  return { attachments, images };
}

export interface ComposerSendHost extends MentionReader {
  text: string;
  pendingFiles: readonly PendingFile[];
  pendingImages: readonly PreparedImage[];
  chat: ChatRecord;
  busy: boolean;
  workFolder: string | undefined;
  /** A question of the shown chat waits for an answer. */
  questionPending: boolean;
  answerQuestion(text: string): void;
  followOn(): void;
  setText(text: string): void;
  showError(text: string | null): void;
  showInfo(text: string | null): void;
  /** The slash-command step: the text to send, or null when nothing is to be sent. */
  runSlash(text: string): Promise<string | null>;
  sendBlocker(): string | null;
  /** Waits for files still being read or prepared and gives both pending lists as they then are. */
  attachmentsSettled?(): Promise<{ files: readonly PendingFile[]; images: readonly PreparedImage[] }>;
  /** Empties both pending lists and releases the image previews. */
  clearPending(): void;
  sendChatTurn(chat: ChatRecord, text: string, attachments: Attachment[], images: ImageRef[]): Promise<void>;
}

export type SendOutcome = "answered" | "ignored" | "command" | "blocked" | "sent";

export async function sendFromComposer(host: ComposerSendHost): Promise<SendOutcome> {
  const typed = host.text;
  const text = typed.trim();
  if (text !== "" && host.questionPending) {
    host.answerQuestion(text);
    host.setText("");
    host.followOn();
    return "answered";
  }
  if ((text === "" && host.pendingFiles.length === 0 && host.pendingImages.length === 0) || host.busy) return "ignored";
  host.showError(null);
  host.showInfo(null);
  host.setText("");

  const toSend = await host.runSlash(text);
  if (toSend === null) return "command";
  const blocker = host.sendBlocker();
  if (blocker !== null) {
    host.setText(typed);
    host.showError(blocker);
    return "blocked";
  }

  const chat = host.chat;
  const mentioned = await readMentions(host, chat.id, host.workFolder, parseMentions(toSend));
  // A picture picked just before the send is often still being prepared: it goes too.
  const settled = host.attachmentsSettled
    ? await host.attachmentsSettled()
    : { files: host.pendingFiles, images: host.pendingImages };
  const files = [...settled.files];
  const pendingImages = [...settled.images];
  host.clearPending();
  const attachments: Attachment[] = [
    ...mentioned.attachments,
    ...files.map((file) => ({ name: file.name, size: file.size, readable: file.readable, content: file.content })),
  ];
  const stored: ImageRef[] = [];
  for (const image of pendingImages) {
    stored.push(await host.saveImage(chat.id, { name: image.name, mime: image.mime, bytes: image.bytes }));
  }
  const images = [...stored, ...mentioned.images].slice(0, MAX_IMAGES);
  await host.sendChatTurn(chat, toSend, attachments, images);
  return "sent";
}
