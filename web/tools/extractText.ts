/// <reference types="vite/client" />
// Text of a document for knowledge and attachments: PDF through pdf.js, DOCX through mammoth,
// both in a worker of their own with limits (documentText.ts); anything else as UTF-8 (HTML
// pages reduced to the text of their body).
import { extractInWorker } from "./documentText";

/** A document as the page receives it (a browser File fits). */
export interface DocumentFile {
  readonly name: string;
  readonly size: number;
  arrayBuffer(): Promise<ArrayBuffer>;
  /** The file itself, when there is one: a worker can read it without the page's thread. */
  readonly blob?: Blob;
}

/** The name's extension from its last "." on, lower-cased; empty when it has no dot. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot).toLowerCase();
}

export async function extractDocumentText(file: DocumentFile): Promise<string> {
  const extension = extensionOf(file.name);
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (extension === ".pdf") return extractPdfText(bytes);
  if (extension === ".docx") return extractDocxText(bytes);
  const text = new TextDecoder("utf-8").decode(bytes);
  return extension === ".html" || extension === ".htm" ? htmlBodyText(text) : text;
}

/** The text content of an HTML page's body without its scripts and styles. */
export function htmlBodyText(html: string): string {
  const doc = new DOMParser().parseFromString(html, "text/html");
  for (const element of Array.from(doc.querySelectorAll("script, style"))) element.remove();
  return doc.body?.textContent ?? "";
}

/** The text of every page in order, each item followed by a line break at a line end, else a space; pages apart by an empty line. */
export function extractPdfText(bytes: Uint8Array | ArrayBuffer): Promise<string> {
  return extractInWorker("pdf", new Uint8Array(bytes));
}

/** mammoth's raw text of a DOCX, its parts unpacked within limits. */
export function extractDocxText(bytes: Uint8Array | ArrayBuffer): Promise<string> {
  return extractInWorker("docx", new Uint8Array(bytes));
}
