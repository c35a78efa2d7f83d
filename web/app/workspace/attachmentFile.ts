// A file given by the user (chat attachment or workspace context file) read as text for the
// model: PDF and DOCX through their extractors, anything else only when it looks like text.
import { loadCode } from "../../storage/codeLoad";
import type { DocumentFile } from "../../tools/extractText";
import { formatBytes } from "./format";

// The PDF and DOCX readers (each starts a worker of its own) are read with the first such file.
const documentReaders = () => loadCode(() => import("../../tools/extractText"));

export const MAX_FILE_BYTES = 20_971_520;
export const TEXT_TEST_BYTES = 8_192;
export const MAX_FILE_CHARS = 100_000;

export interface PendingFile {
  name: string;
  size: number;
  /** True when `content` is the file's text. */
  readable: boolean;
  content: string;
}

function stub(reason: string, name: string, size: number): string {
  return `[${reason}: ${name}, ${formatBytes(size)}. Il contenuto non è disponibile come testo.]`;
}

/** Bytes from the start, without a multi-byte sequence that the cut left incomplete. */
function withoutCutSequence(head: Uint8Array): Uint8Array {
  for (let back = 1; back <= Math.min(3, head.length); back++) {
    const byte = head[head.length - back];
    if ((byte & 0xc0) === 0x80) continue; // continuation byte
    const length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
    return length > back ? head.subarray(0, head.length - back) : head;
  }
  return head;
}

/** The text test on the first 8 KiB: no zero byte, and strict UTF-8. */
export function looksLikeText(bytes: Uint8Array): boolean {
  let head = bytes.subarray(0, TEXT_TEST_BYTES);
  if (head.includes(0)) return false;
  if (bytes.length > TEXT_TEST_BYTES) head = withoutCutSequence(head);
  try {
    new TextDecoder("utf-8", { fatal: true }).decode(head);
    return true;
  } catch {
    return false;
  }
}

/** The text cut to 100,000 characters with a marker that counts what was left out. */
export function capText(text: string): string {
  if (text.length <= MAX_FILE_CHARS) return text;
  return `${text.slice(0, MAX_FILE_CHARS)}\n[… file troncato: ${text.length - MAX_FILE_CHARS} caratteri omessi]`;
}

export async function readAttachmentFile(file: DocumentFile): Promise<PendingFile> {
  const name = file.name || "file";
  const size = file.size;
  const unreadable = (reason: string): PendingFile => ({
    name,
    size,
    readable: false,
    content: stub(reason, name, size),
  });
  if (size > MAX_FILE_BYTES) return unreadable("File troppo grande per essere letto");
  let bytes: Uint8Array;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch (err) {
    return unreadable(err instanceof Error ? err.message : String(err));
  }
  const lower = name.toLowerCase();
  let text: string;
  try {
    if (lower.endsWith(".pdf")) text = await (await documentReaders()).extractPdfText(bytes);
    else if (lower.endsWith(".docx")) text = await (await documentReaders()).extractDocxText(bytes);
    else if (looksLikeText(bytes)) text = new TextDecoder("utf-8").decode(bytes);
    else return unreadable("File binario");
  } catch (err) {
    return unreadable(err instanceof Error ? err.message : String(err));
  }
  return { name, size, readable: true, content: capText(text) };
}
