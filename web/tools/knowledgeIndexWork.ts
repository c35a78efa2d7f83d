// What the knowledge index worker does, free of the worker itself so that it runs and is tested
// anywhere. It holds documents by key: their terms, and their chunks once the chunk file has been
// read. A document comes in either as its stored terms
// alone (trusted while the chunk file keeps the size they name; the page reads the chunk file
// later) or as the bytes of its chunk file with the stored terms: their digest must match, else
// the terms are made again. The document can be ranked as soon as its terms are made; their
// stored forms, the terms and the text pieces (knowledgeTerms.ts, knowledgeTexts.ts), are encoded
// only when the page asks for them to store them, once it is idle. A search ranks over the
// terms; for chunks whose texts it does not hold it answers with their places and the stamp
// their text pieces must carry, and the page reads those pieces (or, failing that, the chunk
// file, and asks again). Requests are handled one after another in the order they came.
import type { KnowledgeFile, KnowledgeSource } from "../storage/records";
import { documentTerms, rankedPlaces, type DocumentTerms } from "./knowledge";
import { chunkStamp, encodeTerms, readStoredTerms, sameStamp } from "./knowledgeTerms";
import { encodeTextPieces } from "./knowledgeTexts";

export type KnowledgeRequest =
  | {
      id: number;
      type: "terms";
      key: string;
      terms: Uint8Array;
      size: number;
      /** The identity the chunk file has now (empty where the store gives none). */
      identity: string;
    }
  | {
      id: number;
      type: "load";
      key: string;
      data: Uint8Array | string;
      terms: Uint8Array | null;
      /** The chunk file's size in the data folder's listing, when known. */
      size?: number;
      /** The identity the chunk file had when it was read (empty where the store gives none). */
      identity?: string;
      /** Has the text pieces (and the terms) stored again even when the stored terms are good. */
      pieces?: boolean;
    }
  | {
      id: number;
      /** The stored forms of a loaded document that are still to be stored, encoded now. */
      type: "stored";
      key: string;
    }
  | {
      id: number;
      type: "search";
      keys: string[];
      query: string;
      limit: number;
    }
  | { id: number; type: "forget"; keys: string[] };

/**
 * A chunk a search quotes: its text when the worker has it, else where the page finds it (the
 * document's key and the chunk's position) and what its text piece must carry.
 */
export type Quote =
  { source: KnowledgeSource } | { key: string; position: number; stamp: Uint8Array; chunkCount: number };

export type KnowledgeReply =
  | {
      id: number;
      ok: true;
      loaded?: boolean;
      /**
       * A load: the document's stored forms are to be stored again (the stored terms were
       * missing, not its own or of an older version, named another identity of the chunk file,
       * or pieces were asked for); the page asks for them with "stored" once it is idle.
       */
      store?: boolean;
      /** "stored": the document's terms to be stored. */
      terms?: Uint8Array;
      /** "stored": the document's text pieces to be stored before the terms (none when only the terms are). */
      pieces?: Uint8Array[];
      sources?: KnowledgeSource[];
      /** Keys the search cannot rank without: forgotten meanwhile (the page ranks elsewhere). */
      missing?: boolean;
      /** The best chunks, in order, when the texts of some must be read from their pieces. */
      quotes?: Quote[];
    }
  | { id: number; ok: false; message: string };

/** The document in a chunk file's text, or null when it is not one (left out, as unreadable). */
export function parseKnowledgeFile(data: Uint8Array | string): KnowledgeFile | null {
  try {
    const text = typeof data === "string" ? data : new TextDecoder("utf-8", { fatal: true }).decode(data);
    const file = JSON.parse(text) as KnowledgeFile;
    if (file === null || typeof file !== "object" || !Array.isArray(file.chunks)) return null;
    if (!file.chunks.every((c) => c !== null && typeof c === "object" && typeof c.text === "string")) return null;
    return file;
  } catch {
    return null;
  }
}

interface HeldDocument {
  terms: DocumentTerms;
  /** The digest of the chunk file the terms were made from. */
  stamp: Uint8Array;
  /** The chunks, once the chunk file has been read and found to be the terms' own. */
  doc: KnowledgeFile | null;
  /**
   * Whether terms of this stamp are stored with their text pieces, or will be once the page
   * stores what `unstored` names (as far as this worker knows).
   */
  piecesStored: boolean;
  /**
   * What is still to be handed to the page to be stored: the terms, stamped with the chunk
   * file's size and identity as last read, and the text pieces too when `pieces`.
   */
  unstored?: { size: number; identity: string; pieces: boolean };
}

const byteSize = (data: Uint8Array | string) =>
  typeof data === "string" ? new TextEncoder().encode(data).length : data.length;

type Held = Map<string, HeldDocument>;

/**
 * Stored terms handed over alone: held while their own check holds and the chunk file has the
 * size and the identity they name (it has not been written since they were made or checked).
 */
function takeTerms(held: Held, request: Extract<KnowledgeRequest, { type: "terms" }>): KnowledgeReply {
  const { id, key } = request;
  const stored = readStoredTerms(request.terms);
  if (!stored || stored.size !== request.size || stored.identity !== request.identity)
    return { id, ok: true, loaded: false };
  const known = held.get(key);
  // Terms of the chunk file already read change nothing.
  if (!known || !sameStamp(known.stamp, stored.stamp))
    held.set(key, { terms: stored.terms, stamp: stored.stamp, doc: null, piecesStored: false });
  const entry = held.get(key)!;
  entry.piecesStored ||= stored.withTexts;
  return { id, ok: true, loaded: true };
}

/**
 * A chunk file read: its chunks held with the terms of its digest, made again when none are.
 * It can be ranked at once; what is to be stored is encoded later, on "stored".
 */
async function loadChunks(held: Held, request: Extract<KnowledgeRequest, { type: "load" }>): Promise<KnowledgeReply> {
  const { id, key, data } = request;
  // The digest is taken while the text is parsed and tokenised: the platform digests apart.
  const stamping = chunkStamp(data);
  const doc = parseKnowledgeFile(data);
  if (!doc) {
    held.delete(key);
    await stamping.catch(() => undefined);
    return { id, ok: true, loaded: false };
  }
  // Made now unless the stored terms can only be known to be its own once the digest is in.
  const made = request.terms === null && !held.has(key) ? documentTerms(doc) : null;
  const stamp = await stamping;
  const stored = request.terms ? readStoredTerms(request.terms) : null;
  const own = stored && sameStamp(stored.stamp, stamp) ? stored : null;
  const known = held.get(key);
  const same = known && sameStamp(known.stamp, stamp) ? known : null;
  const terms = own?.terms ?? same?.terms ?? null;
  // The stamp says these very bytes gave the terms, so the chunks are as many as their lengths.
  const kept = terms !== null && terms.lengths.length === doc.chunks.length;
  const docTerms = kept ? terms : (made ?? documentTerms(doc));
  const piecesStored = kept && (own?.withTexts === true || same?.piecesStored === true) && !request.pieces;
  const size = request.size ?? byteSize(data);
  const identity = request.identity ?? "";
  // Terms made again, of an older version, or pieces asked for: both are to be stored again. The
  // chunk file is the terms' own but was written again (a copy, a restore): the terms are stored
  // again with its identity now, so the next opening trusts them without reading it. What an
  // earlier reading of the same bytes left to store is still to be stored, with this identity.
  const pieces = !piecesStored || same?.unstored?.pieces === true;
  const termsOnly = (own !== null && own.identity !== identity) || same?.unstored !== undefined;
  const unstored = pieces || termsOnly ? { size, identity, pieces } : undefined;
  // From here on the pieces count as stored: the page stores them before any terms that say so.
  held.set(key, { terms: docTerms, stamp, doc, piecesStored: true, unstored });
  return { id, ok: true, loaded: true, ...(unstored ? { store: true } : {}) };
}

/** The stored forms a loaded document still has to store, encoded now (none when it has nothing left). */
function storedForms(held: Held, request: Extract<KnowledgeRequest, { type: "stored" }>): KnowledgeReply {
  const { id } = request;
  const entry = held.get(request.key);
  const unstored = entry?.unstored;
  if (!entry || !unstored || (unstored.pieces && !entry.doc)) return { id, ok: true };
  entry.unstored = undefined;
  const terms = encodeTerms(entry.terms, entry.stamp, unstored.size, unstored.identity);
  const pieces = unstored.pieces && entry.doc ? encodeTextPieces(entry.doc, entry.stamp) : [];
  return { id, ok: true, terms, pieces };
}

/** The best chunks, or their places where the page must read their texts from their pieces. */
function search(held: Held, request: Extract<KnowledgeRequest, { type: "search" }>): KnowledgeReply {
  const { id } = request;
  const docs: HeldDocument[] = [];
  for (const key of request.keys) {
    const entry = held.get(key);
    // A document forgotten meanwhile: the caller ranks elsewhere rather than rank without it.
    if (!entry) return { id, ok: true, missing: true };
    docs.push(entry);
  }
  const places = rankedPlaces(
    docs.map((d) => d.terms),
    request.query,
    request.limit,
  );
  const quotes = places.map(([d, position], at): Quote => {
    const { doc, stamp, terms } = docs[d];
    if (!doc) return { key: request.keys[d], position, stamp, chunkCount: terms.lengths.length };
    const chunk = doc.chunks[position];
    return { source: { n: at + 1, docId: doc.id, docName: doc.name, chunk: chunk.i, text: chunk.text } };
  });
  if (quotes.every((q) => "source" in q)) return { id, ok: true, sources: quotes.map((q) => q.source) };
  return { id, ok: true, quotes };
}

/** The held documents and the answer to each request. */
export function createIndexWork(): (request: KnowledgeRequest) => Promise<KnowledgeReply> {
  const held: Held = new Map();
  const answer = async (request: KnowledgeRequest): Promise<KnowledgeReply> => {
    const { id } = request;
    try {
      if (request.type === "terms") return takeTerms(held, request);
      if (request.type === "load") return await loadChunks(held, request);
      if (request.type === "stored") return storedForms(held, request);
      if (request.type === "forget") {
        for (const key of request.keys) held.delete(key);
        return { id, ok: true };
      }
      return search(held, request);
    } catch (err) {
      return { id, ok: false, message: err instanceof Error ? err.message : String(err) };
    }
  };
  // A load waits on the stamp's digest: the next request starts only after it, so a forget
  // never overtakes the load it follows.
  let last: Promise<unknown> = Promise.resolve();
  return (request) => {
    const reply = last.then(() => answer(request));
    last = reply;
    return reply;
  };
}
