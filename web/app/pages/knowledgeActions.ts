// What the Knowledge page computes and does beyond storage: the name of a new base, the
// document list's order, renames, and the processing of dropped files one after another.
import { byItalianName } from "../../storage/collation";
import type { DataStore } from "../../storage/dataJson";
import { addKnowledgeFile } from "../../storage/knowledge";
import { messages } from "../../texts/index";
import type { KnowledgeBase, KnowledgeFile, KnowledgeFileEntry } from "../../storage/records";
import type { DocumentFile } from "../../tools/extractText";
import type { PreparedDocument } from "../../tools/knowledgeDocument";

import { errorMessage } from "../../backend/errors";

/** "Nuova knowledge", then "Nuova knowledge <n>": the first name no base has. */
export function nextKnowledgeName(bases: readonly Pick<KnowledgeBase, "name">[]): string {
  const taken = new Set(bases.map((b) => b.name));
  for (let n = 1; ; n++) {
    const name = messages.knowledge.defaultName(n);
    if (!taken.has(name)) return name;
  }
}

/** The chosen base, else the first. */
export function selectedBase(bases: readonly KnowledgeBase[], chosen: string | undefined): KnowledgeBase | undefined {
  return bases.find((b) => b.id === chosen) ?? bases[0];
}

export function filesByName(files: readonly KnowledgeFileEntry[]): KnowledgeFileEntry[] {
  return [...files].sort(byItalianName);
}

/** The trimmed new name, or null when the rename writes nothing (blank or unchanged). */
export function renameTarget(current: string, typed: string): string | null {
  const name = typed.trim();
  return name === "" || name === current ? null : name;
}

export interface KnowledgeDocument extends DocumentFile {
  /** The bytes stored beside the chunks. */
  bytes(): Promise<Uint8Array>;
}

/**
 * Turns each document into chunks and stores it, one after another; a failure becomes one
 * error line and the next document goes on. Answers the error lines.
 */
export async function processKnowledgeFiles(
  store: DataStore,
  baseId: string,
  documents: readonly KnowledgeDocument[],
  build: (file: DocumentFile) => Promise<KnowledgeFile | PreparedDocument>,
  onProgress: (name: string) => void,
): Promise<string[]> {
  const errors: string[] = [];
  for (const doc of documents) {
    onProgress(doc.name);
    try {
      const file = await build(doc);
      // The document's bytes as the worker read them, when it did.
      const bytes = "bytes" in file && file.bytes ? file.bytes : await doc.bytes();
      await addKnowledgeFile(store, baseId, { name: doc.name, size: doc.size }, file, bytes);
    } catch (err) {
      errors.push(messages.knowledge.failed(doc.name, errorMessage(err)));
    }
  }
  return errors;
}

/** A browser File as a knowledge document. */
export function documentOf(file: File): KnowledgeDocument {
  return {
    name: file.name,
    size: file.size,
    blob: file,
    arrayBuffer: () => file.arrayBuffer(),
    bytes: async () => new Uint8Array(await file.arrayBuffer()),
  };
}
