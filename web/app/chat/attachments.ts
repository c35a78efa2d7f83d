// Files and images the user attaches to the next message: a batch of picked, pasted or
// dropped files sorted into the two pending lists within their limits (a file's text is
// read as the workspace panel reads its files).
import { messages } from "../../texts/index";
import { imageTypeOf, type PreparedImage } from "../../tools/images";

import { errorMessage } from "../../backend/errors";
import { readAttachmentFile, type PendingFile } from "../workspace/attachmentFile";

export { readAttachmentFile, type PendingFile } from "../workspace/attachmentFile";
export { formatBytes } from "../workspace/format";

export const MAX_FILES = 10;
export const MAX_IMAGES = 6;
/** A file as the platform hands it over (a browser File fits). */
export interface PlatformFile extends Blob {
  readonly name: string;
}

const IMAGE_MIMES = new Set(["image/png", "image/jpeg", "image/gif", "image/webp"]);

export function isImageFile(file: { name: string; type: string }): boolean {
  return imageTypeOf(file.name) !== null || IMAGE_MIMES.has(file.type);
}

/** Where a batch of files goes; the composer implements it. */
export interface AttachTarget {
  pendingFiles(): number;
  pendingImages(): number;
  addFile(file: PendingFile): void;
  addImage(image: PreparedImage): void;
  /** The page's error line; each new error replaces the previous one. */
  error(text: string): void;
  readFile?: (file: PlatformFile) => Promise<PendingFile>;
  prepareImage(file: PlatformFile, name: string): Promise<PreparedImage>;
}

/** Sorts the files into images and other files and adds the first ones that fit, in order. */
export async function addFiles(target: AttachTarget, files: readonly PlatformFile[]): Promise<void> {
  const images = files.filter(isImageFile);
  const others = files.filter((file) => !isImageFile(file));
  const read = target.readFile ?? ((file: PlatformFile) => readAttachmentFile(file));

  if (others.length > 0) {
    const room = Math.max(0, MAX_FILES - target.pendingFiles());
    if (others.length > room) target.error(messages.chat.tooManyFiles(MAX_FILES));
    for (const file of others.slice(0, room)) {
      try {
        target.addFile(await read(file));
      } catch (err) {
        target.error(messages.chat.fileError(file.name || "file", errorMessage(err)));
      }
    }
  }
  if (images.length > 0) {
    const room = Math.max(0, MAX_IMAGES - target.pendingImages());
    if (images.length > room) target.error(messages.chat.tooManyImages(MAX_IMAGES));
    for (const file of images.slice(0, room)) {
      const name = file.name || "immagine.png";
      try {
        target.addImage(await target.prepareImage(file, name));
      } catch (err) {
        target.error(messages.chat.imageError(name, errorMessage(err)));
      }
    }
  }
}

/** Batches of files still being read or prepared: a send waits for them, so nothing picked is left behind. */
export class PreparingFiles {
  private readonly running = new Set<Promise<void>>();

  track(work: Promise<void>): void {
    this.running.add(work);
    void work.finally(() => this.running.delete(work));
  }

  /** Resolves once every batch started so far (and any started meanwhile) has ended. */
  async settled(): Promise<void> {
    while (this.running.size > 0) await Promise.allSettled([...this.running]);
  }
}
