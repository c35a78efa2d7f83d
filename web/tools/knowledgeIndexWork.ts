// What the knowledge index worker does, free of the worker itself so that it runs and is tested
// anywhere: it holds documents by key (their chunks and terms), takes new ones as the stored
// bytes of their chunk file, and answers a search over a list of keys with the few best chunks.
import type { KnowledgeFile, KnowledgeSource } from "../storage/records";
import { documentTerms, rankChunks, type IndexedDocument } from "./knowledge";

export type KnowledgeRequest =
  | { id: number; type: "load"; key: string; data: Uint8Array | string }
  | { id: number; type: "search"; keys: string[]; query: string; limit: number }
  | { id: number; type: "forget"; keys: string[] };

export type KnowledgeReply =
  | { id: number; ok: true; loaded?: boolean; sources?: KnowledgeSource[]; missing?: boolean }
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

/** The held documents and the answer to each request. */
export function createIndexWork(): (request: KnowledgeRequest) => KnowledgeReply {
  const held = new Map<string, IndexedDocument>();
  return (request) => {
    const { id } = request;
    try {
      if (request.type === "load") {
        const doc = parseKnowledgeFile(request.data);
        if (doc) held.set(request.key, { doc, terms: documentTerms(doc) });
        else held.delete(request.key);
        return { id, ok: true, loaded: doc !== null };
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
}
