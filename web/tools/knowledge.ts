// Knowledge retrieval: documents become overlapping text chunks, and a question finds the best
// chunks with BM25. No index is stored on disk; the tokens of each document are kept in memory
// with the document's object, so a search tokenises only the query.
import { newId } from "../storage/dataJson";
import type { KnowledgeChunk, KnowledgeFile, KnowledgeSource } from "../storage/records";
import { extractDocumentText, type DocumentFile } from "./extractText";

/** The extensions offered by the knowledge page's file picker, in its order. */
export const knowledgeFileTypes: readonly string[] = [
  ".txt",
  ".md",
  ".markdown",
  ".csv",
  ".json",
  ".html",
  ".htm",
  ".xml",
  ".yaml",
  ".yml",
  ".log",
  ".pdf",
  ".docx",
  ".js",
  ".ts",
  ".py",
  ".java",
  ".cs",
  ".php",
  ".css",
  ".sql",
];

// Stored without accents, like the tokens they are compared with.
const STOP_WORDS = new Set(
  (
    "il lo la i gli le un uno una di a da in con su per tra fra e o ma se che chi cui non come più " +
    "del dello della dei degli delle al allo alla ai agli alle dal dallo dalla dai dagli dalle " +
    "nel nello nella nei negli nelle sul sullo sulla sui sugli sulle è sono ha hanno questo questa " +
    "quello quella the a an of to in on for and or is are was be with as by at from this that it"
  )
    .split(" ")
    .map(withoutAccents),
);

const K1 = 1.5;
const B = 0.75;

function withoutAccents(text: string): string {
  return text.normalize("NFD").replace(/[\u0300-\u036f]/g, "");
}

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

/** A document's text cut into chunks; fails when it holds no text at all. */
export async function buildKnowledgeFile(file: DocumentFile): Promise<KnowledgeFile> {
  const chunks = chunkText(await extractDocumentText(file));
  if (chunks.length === 0) throw new Error(`Nessun testo trovato in «${file.name}».`);
  return { id: newId(), name: file.name, size: file.size, addedAt: Date.now(), chunks };
}

/** Lower-case words without accents, split at anything but letters and digits; stop words and one-letter words left out. */
export function tokenizeForSearch(text: string): string[] {
  return withoutAccents(text.toLowerCase())
    .split(/[^\p{L}\p{N}]+/u)
    .filter((token) => [...token].length >= 2 && !STOP_WORDS.has(token));
}

function countOf(tokens: readonly string[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const token of tokens) counts.set(token, (counts.get(token) ?? 0) + 1);
  return counts;
}

/**
 * What a search needs of one document, kept with the document's object: the number of tokens
 * of each chunk, and for each term the chunks that hold it (in chunk order) with its count.
 */
interface DocumentTerms {
  lengths: number[];
  postings: Map<string, { chunk: number; tf: number }[]>;
}

function documentTerms(doc: KnowledgeFile): DocumentTerms {
  const lengths: number[] = [];
  const postings = new Map<string, { chunk: number; tf: number }[]>();
  doc.chunks.forEach((chunk, i) => {
    const tokens = tokenizeForSearch(chunk.text);
    lengths.push(tokens.length);
    for (const [term, tf] of countOf(tokens)) {
      const list = postings.get(term);
      if (list) list.push({ chunk: i, tf });
      else postings.set(term, [{ chunk: i, tf }]);
    }
  });
  return { lengths, postings };
}

// Stored documents are never changed in place (a replaced document gets a new id and a new
// object), so the terms of a document object stay valid for as long as the object lives.
const termsOf = new WeakMap<KnowledgeFile, DocumentTerms>();

function keptTerms(doc: KnowledgeFile): DocumentTerms {
  let terms = termsOf.get(doc);
  if (!terms || terms.lengths.length !== doc.chunks.length) {
    terms = documentTerms(doc);
    termsOf.set(doc, terms);
  }
  return terms;
}

/**
 * The chunks that best match the query (BM25, k1 1.5, b 0.75), best first, numbered from 1.
 * Only the chunks that hold a query term are visited; each chunk's score adds the terms in
 * query order, so the figures are those of searchChunksUncached to the last bit.
 */
export function searchChunks(docs: readonly KnowledgeFile[], query: string, limit = 6): KnowledgeSource[] {
  const terms = [...new Set(tokenizeForSearch(query))];
  if (terms.length === 0) return [];
  const kept = docs.map(keptTerms);
  const offsets: number[] = [];
  let n = 0;
  let totalLength = 0;
  for (const doc of kept) {
    offsets.push(n);
    n += doc.lengths.length;
    for (const length of doc.lengths) totalLength += length;
  }
  if (n === 0) return [];
  const averageLength = totalLength / n || 1;
  const scores = new Float64Array(n);
  for (const term of terms) {
    let df = 0;
    for (const doc of kept) df += doc.postings.get(term)?.length ?? 0;
    if (df === 0) continue;
    const idf = Math.log(1 + (n - df + 0.5) / (df + 0.5));
    kept.forEach((doc, d) => {
      for (const { chunk, tf } of doc.postings.get(term) ?? []) {
        const length = doc.lengths[chunk];
        scores[offsets[d] + chunk] += (idf * tf * (K1 + 1)) / (tf + K1 * (1 - B + (B * length) / averageLength));
      }
    });
  }
  const found: number[] = [];
  for (let i = 0; i < n; i++) if (scores[i] > 0) found.push(i);
  // The sort is stable, so equal scores keep document order, then chunk order.
  found.sort((a, b) => scores[b] - scores[a]);
  const sources: KnowledgeSource[] = [];
  for (const at of found.slice(0, Math.max(0, limit))) {
    let d = 0;
    while (d + 1 < docs.length && offsets[d + 1] <= at) d++;
    const doc = docs[d];
    const chunk = doc.chunks[at - offsets[d]];
    sources.push({ n: sources.length + 1, docId: doc.id, docName: doc.name, chunk: chunk.i, text: chunk.text });
  }
  return sources;
}

/** The same ranking with every chunk tokenised again on each call: the measure the kept terms are held to. */
export function searchChunksUncached(docs: readonly KnowledgeFile[], query: string, limit = 6): KnowledgeSource[] {
  const terms = [...new Set(tokenizeForSearch(query))];
  if (terms.length === 0) return [];
  const collection = docs.flatMap((doc) =>
    doc.chunks.map((chunk) => {
      const tokens = tokenizeForSearch(chunk.text);
      return { doc, chunk, length: tokens.length, counts: countOf(tokens) };
    }),
  );
  const n = collection.length;
  if (n === 0) return [];
  const totalLength = collection.reduce((sum, c) => sum + c.length, 0);
  const averageLength = totalLength / n || 1;
  const idf = new Map(
    terms.map((term) => {
      const df = collection.filter((c) => c.counts.has(term)).length;
      return [term, Math.log(1 + (n - df + 0.5) / (df + 0.5))];
    }),
  );

  const scored = collection.map((c) => {
    let score = 0;
    for (const term of terms) {
      const tf = c.counts.get(term) ?? 0;
      if (tf === 0) continue;
      score += (idf.get(term)! * tf * (K1 + 1)) / (tf + K1 * (1 - B + (B * c.length) / averageLength));
    }
    return { ...c, score };
  });
  // The sort is stable, so equal scores keep document order, then chunk order.
  return scored
    .filter((c) => c.score > 0)
    .sort((a, b) => b.score - a.score)
    .slice(0, Math.max(0, limit))
    .map((c, index) => ({ n: index + 1, docId: c.doc.id, docName: c.doc.name, chunk: c.chunk.i, text: c.chunk.text }));
}
