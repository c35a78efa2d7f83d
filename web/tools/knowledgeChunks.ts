// Cutting a document's text into the overlapping chunks a knowledge base searches: free of any
// other module, so the document worker runs it without the page's code.
import type { KnowledgeChunk } from "../storage/records";

function normaliseText(text: string): string {
  return text
    .replace(/\r\n?/g, "\n")
    .replace(/[ \t]+\n/g, "\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
}

/**
 * Cuts a text into windows of `size` characters that overlap by `overlap`. A window that does
 * not reach the end is shortened to end after its last paragraph break, sentence end or line
 * break, when that lies past its middle.
 */
export function chunkText(text: string, size = 1200, overlap = 200): KnowledgeChunk[] {
  const clean = normaliseText(text);
  const chunks: KnowledgeChunk[] = [];
  let start = 0;
  while (start < clean.length) {
    let end = Math.min(start + size, clean.length);
    if (end < clean.length) {
      const window = clean.slice(start, end);
      const cut = Math.max(window.lastIndexOf("\n\n"), window.lastIndexOf(". "), window.lastIndexOf("\n"));
      if (cut > size / 2) end = start + cut + 1;
    }
    const piece = clean.slice(start, end).trim();
    if (piece !== "") chunks.push({ i: chunks.length, text: piece });
    if (end >= clean.length) break;
    start = Math.max(end - overlap, start + 1);
  }
  return chunks;
}
