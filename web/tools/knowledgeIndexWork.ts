// What the knowledge index worker does, free of the worker itself so that it runs and is tested
// anywhere. It holds documents by key: their terms, and their chunks once the chunk file has
// been read. A document comes in either as its stored terms alone (trusted while the chunk file
// keeps the size they name; the page reads the chunk file later) or as the bytes of its chunk
// file with the stored terms: their digest must match, else the terms are made again and handed
// back to be stored (knowledgeTerms.ts). A search ranks over the terms and names the documents
// whose chunks it still needs to quote; the page reads those and asks again. Requests are
// handled one after another in the order they came.
import type { KnowledgeFile, KnowledgeSource } from "../storage/records";
import { documentTerms, rankedPlaces, type DocumentTerms } from "./knowledge";
import { chunkStamp, encodeTerms, readStoredTerms, sameStamp } from "./knowledgeTerms";

export type KnowledgeRequest =
  | { id: number; type: "terms"; key: string; terms: Uint8Array; size: number }
  | {
      id: number;
      type: "load";
      key: string;
      data: Uint8Array | string;
      terms: Uint8Array | null;
      /** The chunk file's size in the data folder's listing, when known. */
      size?: number;
    }
  | { id: number; type: "search"; keys: string[]; query: string; limit: number }
  | { id: number; type: "forget"; keys: string[] };

export type KnowledgeReply =
  | {
      id: number;
      ok: true;
      loaded?: boolean;
      /** The document's terms made again, to be stored, when the stored ones were missing or not its own. */
      terms?: Uint8Array;
      sources?: KnowledgeSource[];
      /** Keys the search cannot rank without: forgotten meanwhile (the page ranks elsewhere). */
      missing?: boolean;
      /** Keys whose chunk files the search needs read before it can quote them. */
      needs?: string[];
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
}

const byteSize = (data: Uint8Array | string) =>
  typeof data === "string" ? new TextEncoder().encode(data).length : data.length;

type Held = Map<string, HeldDocument>;

/** Stored terms handed over alone: held while they name a chunk file of the listed size. */
function takeTerms(held: Held, key: string, bytes: Uint8Array, size: number): boolean {
  const stored = readStoredTerms(bytes);
  if (!stored || stored.size !== size) return false;
  const known = held.get(key);
  // Terms of the chunk file already read change nothing.
  if (known && sameStamp(known.stamp, stored.stamp)) return true;
  held.set(key, { terms: stored.terms, stamp: stored.stamp, doc: null });
  return true;
}

/** A chunk file read: its chunks held with the terms of its digest, made again when none are. */
async function loadChunks(held: Held, request: Extract<KnowledgeRequest, { type: "load" }>): Promise<KnowledgeReply> {
  const { id, key, data } = request;
  const doc = parseKnowledgeFile(data);
  if (!doc) {
    held.delete(key);
    return { id, ok: true, loaded: false };
  }
  const stamp = await chunkStamp(data);
  const stored = request.terms ? readStoredTerms(request.terms) : null;
  const known = held.get(key);
  const terms =
    stored && sameStamp(stored.stamp, stamp)
      ? stored.terms
      : known && sameStamp(known.stamp, stamp)
        ? known.terms
        : null;
  // The stamp says these very bytes gave the terms, so the chunks are as many as their lengths.
  if (terms && terms.lengths.length === doc.chunks.length) {
    held.set(key, { terms, stamp, doc });
    return { id, ok: true, loaded: true };
  }
  const made = documentTerms(doc);
  held.set(key, { terms: made, stamp, doc });
  return { id, ok: true, loaded: true, terms: encodeTerms(made, stamp, request.size ?? byteSize(data)) };
}

/** The best chunks, or the documents whose chunk files must be read before they can be quoted. */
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
  const needs = [...new Set(places.filter(([d]) => docs[d].doc === null).map(([d]) => request.keys[d]))];
  if (needs.length > 0) return { id, ok: true, needs };
  const sources = places.map(([d, position], at) => {
    const doc = docs[d].doc!;
    const chunk = doc.chunks[position];
    return { n: at + 1, docId: doc.id, docName: doc.name, chunk: chunk.i, text: chunk.text };
  });
  return { id, ok: true, sources };
}

/** The held documents and the answer to each request. */
export function createIndexWork(): (request: KnowledgeRequest) => Promise<KnowledgeReply> {
  const held: Held = new Map();
  const answer = async (request: KnowledgeRequest): Promise<KnowledgeReply> => {
    const { id } = request;
    try {
      if (request.type === "terms")
        return { id, ok: true, loaded: takeTerms(held, request.key, request.terms, request.size) };
      if (request.type === "load") return await loadChunks(held, request);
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
