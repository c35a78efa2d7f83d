// Knowledge retrieval: documents become overlapping text chunks, and a question finds the best
// chunks with BM25. The terms of each document are kept in memory with the document's object, so
// a search tokenises only the query; the page's index also stores them on disk (knowledgeTerms.ts).
import { newId } from "../storage/dataJson";
import { nextTask } from "../storage/nextTask";
import type { KnowledgeFile, KnowledgeSource } from "../storage/records";
import { sanitizeFileName } from "../storage/fileNames";
import { chunkFileInWorker } from "./documentText";
import { extensionOf, extractDocumentText, htmlBodyText, type DocumentFile } from "./extractText";
import type { DocumentSource, PreparedDocument } from "./knowledgeDocument";
import { chunkText } from "./knowledgeChunks";

export { chunkText } from "./knowledgeChunks";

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

// Written without accents, like the tokens they are compared with (più, è), so loading the
// module runs no normalisation.
const STOP_WORDS = new Set(
  (
    "il lo la i gli le un uno una di a da in con su per tra fra e o ma se che chi cui non come piu " +
    "del dello della dei degli delle al allo alla ai agli alle dal dallo dalla dai dagli dalle " +
    "nel nello nella nei negli nelle sul sullo sulla sui sugli sulle e sono ha hanno questo questa " +
    "quello quella the a an of to in on for and or is are was be with as by at from this that it"
  ).split(" "),
);

const K1 = 1.5;
const B = 0.75;

function withoutAccents(text: string): string {
  return text.normalize("NFD").replace(/[\u0300-\u036f]/g, "");
}

/**
 * A document made ready for a knowledge base in the document worker: read, chunked and in its
 * stored form, so a large one never holds the page's thread. Fails when it holds no text at all,
 * or when its chunk file would be too large to be searched.
 */
export async function prepareKnowledgeDocument(file: DocumentFile): Promise<PreparedDocument> {
  const extension = extensionOf(file.name);
  const type = extension === ".pdf" ? "pdf" : extension === ".docx" ? "docx" : "utf8";
  let source: DocumentSource;
  if (extension === ".html" || extension === ".htm") {
    // A worker has no HTML parser: the page takes the body's text, the worker the rest.
    const html = new TextDecoder("utf-8").decode(await file.arrayBuffer());
    source = { type: "text", text: htmlBodyText(html) };
  } else if (file.blob) {
    source = { type, blob: file.blob };
  } else {
    source = { type, bytes: new Uint8Array(await file.arrayBuffer()) };
  }
  const meta = { id: newId(), name: sanitizeFileName(file.name), size: file.size, addedAt: Date.now() };
  return chunkFileInWorker(source, meta, file.name);
}

/** A document's text cut into chunks; fails when it holds no text at all. */
export async function buildKnowledgeFile(file: DocumentFile): Promise<KnowledgeFile> {
  const chunks = chunkText(await extractDocumentText(file));
  if (chunks.length === 0) throw new Error(`Nessun testo trovato in «${file.name}».`);
  return { id: newId(), name: file.name, size: file.size, addedAt: Date.now(), chunks };
}

/** Lower-case words without accents, split at anything but letters and digits; stop words and one-letter words left out. */
export function tokenizeForSearch(text: string): string[] {
  const tokens: string[] = [];
  eachToken(text, (token) => tokens.push(token));
  return tokens;
}

/** The same tokens as splitting at every run of characters that are neither letters nor digits. */
export function tokenizeBySplitting(text: string): string[] {
  return withoutAccents(text.toLowerCase())
    .split(/[^\p{L}\p{N}]+/u)
    .filter((token) => [...token].length >= 2 && !STOP_WORDS.has(token));
}

// The quick tokeniser: one pass over the char codes instead of a Unicode split, which costs
// seconds on a large base. Its tokens are those of tokenizeBySplitting, which the tests hold it to.

const WORD_CHARACTER = /^[\p{L}\p{N}]$/u;
const wordCodePoints = new Map<number, boolean>();

function isWordCodePoint(code: number): boolean {
  if (code < 128) return (code >= 48 && code <= 57) || (code >= 97 && code <= 122) || (code >= 65 && code <= 90);
  let word = wordCodePoints.get(code);
  if (word === undefined) {
    word = WORD_CHARACTER.test(String.fromCodePoint(code));
    wordCodePoints.set(code, word);
  }
  return word;
}

/**
 * The tokens of a text already without accents, by code point (the rules of tokenizeBySplitting).
 */
function eachPlainToken(plain: string, take: (token: string) => void): void {
  let start = -1;
  const end = (at: number) => {
    const length = at - start;
    // Two UTF-16 units make one character only when they are a surrogate pair.
    const oneCharacter =
      length === 1 || (length === 2 && plain.charCodeAt(start) >= 0xd800 && plain.charCodeAt(start) < 0xdc00);
    if (!oneCharacter) {
      const token = plain.slice(start, at);
      if (!STOP_WORDS.has(token)) take(token);
    }
    start = -1;
  };
  for (let i = 0; i < plain.length; i++) {
    const code = plain.codePointAt(i)!;
    if (isWordCodePoint(code)) {
      if (start < 0) start = i;
    } else if (start >= 0) {
      end(i);
    }
    if (code > 0xffff) i++;
  }
  if (start >= 0) end(plain.length);
}

/**
 * The tokens of each stretch of lower-case text between ASCII separators that holds other than
 * ASCII, kept: a base repeats its words, and taking the accents off costs far more than a lookup.
 * Emptied when it grows past WORD_TOKENS_HELD.
 */
const wordTokens = new Map<string, readonly string[]>();
const WORD_TOKENS_HELD = 50_000;

function tokensOfWord(word: string): readonly string[] {
  let tokens = wordTokens.get(word);
  if (tokens === undefined) {
    const found: string[] = [];
    eachPlainToken(withoutAccents(word), (token) => found.push(token));
    tokens = found;
    if (wordTokens.size >= WORD_TOKENS_HELD) wordTokens.clear();
    wordTokens.set(word, tokens);
  }
  return tokens;
}

/** Whether an ASCII code is a letter or a digit (lower case: the text is lowered first). */
function isAsciiWord(code: number): boolean {
  return (code >= 97 && code <= 122) || (code >= 48 && code <= 57) || (code >= 65 && code <= 90);
}

// Taking the accents off (NFD, then the marks out) works character by character, and an ASCII
// character is its own form with no mark to reorder around it: the text without accents is the
// stretches between ASCII separators each without accents, and an ASCII separator splits tokens
// either way. So an all-ASCII stretch is one token as it stands, and only the others are
// normalised, each different one once. The whole text is lowered at once, as the Greek final
// sigma depends on what is around it.
function eachToken(text: string, take: (token: string) => void): void {
  const lower = text.toLowerCase();
  let start = 0;
  let ascii = true;
  const length = lower.length;
  for (let i = 0; i <= length; i++) {
    const code = i < length ? lower.charCodeAt(i) : 32;
    if (code >= 128) {
      ascii = false;
      continue;
    }
    if (isAsciiWord(code)) continue;
    if (i > start) {
      if (ascii) {
        if (i - start >= 2) {
          const token = lower.slice(start, i);
          if (!STOP_WORDS.has(token)) take(token);
        }
      } else {
        for (const token of tokensOfWord(lower.slice(start, i))) take(token);
      }
    }
    start = i + 1;
    ascii = true;
  }
}

function countOf(tokens: readonly string[]): Map<string, number> {
  const counts = new Map<string, number>();
  for (const token of tokens) counts.set(token, (counts.get(token) ?? 0) + 1);
  return counts;
}

/**
 * What a search needs of one document, kept with the document's object: the number of tokens
 * of each chunk, and for each term the chunks that hold it (in chunk order) with its count,
 * as pairs in one flat list (chunk, count, chunk, count, ...) that costs little to grow.
 */
export interface DocumentTerms {
  lengths: number[];
  postings: Map<string, number[]>;
}

/** Adds the terms of chunks `from` up to `to` (not included) to the document's terms. */
function addChunkTerms(doc: KnowledgeFile, terms: DocumentTerms, from: number, to: number): void {
  const { lengths, postings } = terms;
  for (let i = from; i < to; i++) {
    let length = 0;
    eachToken(doc.chunks[i].text, (term) => {
      length++;
      const list = postings.get(term);
      if (list === undefined) postings.set(term, [i, 1]);
      else if (list[list.length - 2] === i) list[list.length - 1]++;
      else list.push(i, 1);
    });
    lengths.push(length);
  }
}

/** The terms of every chunk of the document, in one pass (the index worker's form). */
export function documentTerms(doc: KnowledgeFile): DocumentTerms {
  const terms: DocumentTerms = { lengths: [], postings: new Map() };
  addChunkTerms(doc, terms, 0, doc.chunks.length);
  return terms;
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

/** The longest stretch of tokenising before the page's thread is given back for a task. */
const SLICE_MS = 12;

/**
 * Tokenises the documents' chunks ahead of searchChunks, in slices that give the page's thread
 * back between them, so the first question over a large base never freezes the page. What is
 * done is kept with each document; a search after it only tokenises its query.
 */
export async function prepareKnowledgeSearch(
  docs: readonly KnowledgeFile[],
  now = () => performance.now(),
): Promise<void> {
  let sliceStart = now();
  for (const doc of docs) {
    const kept = termsOf.get(doc);
    if (kept && kept.lengths.length === doc.chunks.length) continue;
    const terms: DocumentTerms = { lengths: [], postings: new Map() };
    for (let i = 0; i < doc.chunks.length; i++) {
      addChunkTerms(doc, terms, i, i + 1);
      if (now() - sliceStart >= SLICE_MS) {
        await nextTask();
        sliceStart = now();
      }
    }
    termsOf.set(doc, terms);
  }
}

/**
 * The chunks that best match the query (BM25, k1 1.5, b 0.75), best first, numbered from 1.
 * Only the chunks that hold a query term are visited; each chunk's score adds the terms in
 * query order, so the figures are those of searchChunksUncached to the last bit.
 */
export function searchChunks(docs: readonly KnowledgeFile[], query: string, limit = 6): KnowledgeSource[] {
  return rankChunks(
    docs.map((doc) => ({ doc, terms: keptTerms(doc) })),
    query,
    limit,
  );
}

/** A document with its terms, as the ranking reads them. */
export interface IndexedDocument {
  doc: KnowledgeFile;
  terms: DocumentTerms;
}

/** The ranking of searchChunks over documents whose terms are at hand. */
export function rankChunks(indexed: readonly IndexedDocument[], query: string, limit = 6): KnowledgeSource[] {
  const ranked = rankedPlaces(
    indexed.map((entry) => entry.terms),
    query,
    limit,
  );
  return ranked.map(([d, position], at) => {
    const doc = indexed[d].doc;
    const chunk = doc.chunks[position];
    return { n: at + 1, docId: doc.id, docName: doc.name, chunk: chunk.i, text: chunk.text };
  });
}

/**
 * The places of the best chunks for the query, best first: [document, chunk position] over the
 * documents' terms alone (the ranking of searchChunks, which needs the texts only of these).
 */
export function rankedPlaces(kept: readonly DocumentTerms[], query: string, limit = 6): [number, number][] {
  const terms = [...new Set(tokenizeForSearch(query))];
  if (terms.length === 0) return [];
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
    for (const doc of kept) df += (doc.postings.get(term)?.length ?? 0) / 2;
    if (df === 0) continue;
    const idf = Math.log(1 + (n - df + 0.5) / (df + 0.5));
    for (let d = 0; d < kept.length; d++) {
      const doc = kept[d];
      const list = doc.postings.get(term);
      if (list === undefined) continue;
      const offset = offsets[d];
      for (let k = 0; k < list.length; k += 2) {
        const tf = list[k + 1];
        const length = doc.lengths[list[k]];
        scores[offset + list[k]] += (idf * tf * (K1 + 1)) / (tf + K1 * (1 - B + (B * length) / averageLength));
      }
    }
  }
  return bestPlaces(scores, Math.max(0, limit)).map((at) => {
    let d = 0;
    while (d + 1 < kept.length && offsets[d + 1] <= at) d++;
    return [d, at - offsets[d]];
  });
}

/** Past this many results a whole sort costs less than keeping the best in order. */
const SELECT_LIMIT = 64;

/**
 * The places with a score above zero, best first, at most `limit`; equal scores keep their
 * order (as a stable sort would). A few are kept in order as the scores go by, so a search does
 * not sort every chunk that holds a query term.
 */
function bestPlaces(scores: Float64Array, limit: number): number[] {
  if (limit > SELECT_LIMIT) {
    const found: number[] = [];
    for (let i = 0; i < scores.length; i++) if (scores[i] > 0) found.push(i);
    // The sort is stable, so equal scores keep document order, then chunk order.
    found.sort((a, b) => scores[b] - scores[a]);
    return found.slice(0, limit);
  }
  const best: number[] = [];
  for (let i = 0; i < scores.length; i++) {
    const score = scores[i];
    if (score <= 0 || (best.length === limit && score <= scores[best[limit - 1]])) continue;
    // After every place with a score as high: those came first.
    let at = best.length;
    while (at > 0 && scores[best[at - 1]] < score) at--;
    best.splice(at, 0, i);
    if (best.length > limit) best.pop();
  }
  return best;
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
