// Files and images the user attaches to the next message: how a file becomes the text the
// model receives, and how a batch of picked, pasted or dropped files is sorted into the two
// pending lists within their limits.
import { messages } from "../../storage/messages";
import { extensionOf, extractDocxText, extractPdfText } from "../../tools/extractText";
import { imageTypeOf, type PreparedImage } from "../../tools/images";
import { errorMessage } from "../../tools/tool";

export const MAX_FILES = 10;
export const MAX_IMAGES = 6;
export const MAX_READ_BYTES = 20_971_520;
export const TEXT_TEST_BYTES = 8_192;
export const MAX_TEXT_CHARS = 100_000;

/** A file waiting to be sent; `content` is what the model receives. */
export interface PendingFile {
  name: string;
  size: number;
  /** The content is the file's text (not a stub). */
  readable: boolean;
  content: string;
}

/** A file as the platform hands it over (a browser File fits). */
export interface PlatformFile extends Blob {
  readonly name: string;
}

export function formatBytes(bytes: number): string {
  if (bytes < 1_024) return `${bytes} B`;
  if (bytes < 1_048_576) return `${(bytes / 1_024).toFixed(1)} KB`;
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

function stub(reason: string, name: string, size: number): PendingFile {
  return {
    name,
    size,
    readable: false,
    content: `[${reason}: ${name}, ${formatBytes(size)}. Il contenuto non è disponibile come testo.]`,
  };
}

/** How many bytes at the end of the head belong to a multi-byte character the cut split. */
function splitTail(head: Uint8Array): number {
  for (let back = 1; back <= Math.min(3, head.length); back++) {
    const byte = head[head.length - back];
    if ((byte & 0xc0) === 0x80) continue; // continuation byte: look further back
    const length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

/** Text when the first 8 KiB hold no zero byte and decode as strict UTF-8. */
export function looksLikeText(bytes: Uint8Array): boolean {
  let head = bytes.subarray(0, TEXT_TEST_BYTES);
  if (head.includes(0)) return false;
  if (bytes.length > TEXT_TEST_BYTES) head = head.subarray(0, head.length - splitTail(head));
  try {
    new TextDecoder("utf-8", { fatal: true }).decode(head);
    return true;
  } catch {
    return false;
  }
}

export function capText(text: string): string {
  if (text.length <= MAX_TEXT_CHARS) return text;
  const cut = text.length - MAX_TEXT_CHARS;
  return `${text.slice(0, MAX_TEXT_CHARS)}\n[… file troncato: ${cut} caratteri omessi]`;
}

export interface DocumentExtractors {
  pdf(bytes: Uint8Array): Promise<string>;
  docx(bytes: Uint8Array): Promise<string>;
}

const documentExtractors: DocumentExtractors = { pdf: extractPdfText, docx: extractDocxText };

export async function readAttachmentFile(file: PlatformFile, extract: DocumentExtractors = documentExtractors): Promise<PendingFile> {
  const name = file.name || "file";
  const size = file.size;
  if (size > MAX_READ_BYTES) return stub("File troppo grande per essere letto", name, size);
  const extension = extensionOf(name);
  if (extension === ".pdf" || extension === ".docx") {
    const bytes = new Uint8Array(await file.arrayBuffer());
    const text = extension === ".pdf" ? await extract.pdf(bytes) : await extract.docx(bytes);
    return { name, size, readable: true, content: capText(text) };
  }
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (!looksLikeText(bytes)) return stub("File binario", name, size);
  return { name, size, readable: true, content: capText(new TextDecoder("utf-8").decode(bytes)) };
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
