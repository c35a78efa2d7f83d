// What the knowledge index worker does, free of the worker itself so that it runs and is tested
// anywhere: it holds documents by key (their chunks and terms), takes new ones as the stored
// bytes of their chunk file with the stored terms made from it (knowledgeTerms.ts), and answers
// a search over a list of keys with the few best chunks. Requests are handled one after another
// in the order they came.
import type { KnowledgeFile, KnowledgeSource } from "../storage/records";
import { documentTerms, rankChunks, type DocumentTerms, type IndexedDocument } from "./knowledge";
import { chunkStamp, decodeTerms, encodeTerms } from "./knowledgeTerms";

export type KnowledgeRequest =
  | { id: number; type: "load"; key: string; data: Uint8Array | string; terms: Uint8Array | null }
  | { id: number; type: "search"; keys: string[]; query: string; limit: number }
  | { id: number; type: "forget"; keys: string[] };

export type KnowledgeReply =
  | {
      id: number;
      ok: true;
      loaded?: boolean;
      /** The document's terms made again, to be stored, when the stored ones were missing or not trusted. */
      terms?: Uint8Array;
      sources?: KnowledgeSource[];
      missing?: boolean;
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

/**
 * The document with its terms: the stored ones when they are those of this chunk file, else
 * made again. Stored terms are all a ranking reads of a document, so its chunk file is parsed
 * only once one of its chunks is among the results: the stamp says that these very bytes
 * parsed when the terms were made.
 */
async function loadDocument(
  data: Uint8Array | string,
  stored: Uint8Array | null,
): Promise<{ entry: IndexedDocument; fresh?: Uint8Array } | null> {
  const stamp = await chunkStamp(data);
  const terms = stored ? decodeTerms(stored, stamp) : null;
  if (terms) return { entry: parsedWhenRead(data, terms) };
  const doc = parseKnowledgeFile(data);
  if (!doc) return null;
  const made = documentTerms(doc);
  return { entry: { doc, terms: made }, fresh: encodeTerms(made, stamp) };
}

function parsedWhenRead(data: Uint8Array | string, terms: DocumentTerms): IndexedDocument {
  let unparsed: Uint8Array | string | null = data;
  let doc: KnowledgeFile | null = null;
  return {
    terms,
    get doc(): KnowledgeFile {
      if (unparsed !== null) {
        doc = parseKnowledgeFile(unparsed);
        unparsed = null;
      }
      if (doc === null || doc.chunks.length !== terms.lengths.length) throw new Error("documento illeggibile");
      return doc;
    },
  };
}

/** The held documents and the answer to each request. */
export function createIndexWork(): (request: KnowledgeRequest) => Promise<KnowledgeReply> {
  const held = new Map<string, IndexedDocument>();
  const answer = async (request: KnowledgeRequest): Promise<KnowledgeReply> => {
    const { id } = request;
    try {
      if (request.type === "load") {
        const loaded = await loadDocument(request.data, request.terms);
        if (loaded) held.set(request.key, loaded.entry);
        else held.delete(request.key);
        return { id, ok: true, loaded: loaded !== null, ...(loaded?.fresh ? { terms: loaded.fresh } : {}) };
      }
      if (request.type === "forget") {
        for (const key of request.keys) held.delete(key);
        return { id, ok: true };
      }
      const indexed: IndexedDocument[] = [];
      for (const key of request.keys) {
        const entry = held.get(key);
        // A document forgotten meanwhile: the caller ranks elsewhere rather than rank without it.
        if (!entry) return { id, ok: true, missing: true };
        indexed.push(entry);
      }
      return { id, ok: true, sources: rankChunks(indexed, request.query, request.limit) };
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
