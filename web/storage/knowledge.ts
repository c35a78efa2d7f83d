// Knowledge bases: knowledge/<id>/knowledge.json lists the documents; each document keeps its
// bytes under files/ and its text chunks under index/. Creation and deletion are written at
// once; renames and document changes go through the write queue. The chunk files are the
// truth: a base lists only the documents whose chunk file is there, so a document is never
// listed that no question can find. A replaced or removed document keeps its files until the
// list no longer names them: a cut or a full disk leaves the old version whole or the new one.
import { enqueueWrite } from "./writeQueue";
import { listAll, mapLimited, newId, readDataJson, writeDataJson, type DataStore } from "./dataJson";
import { nextTask } from "./nextTask";
import { byItalianName } from "./collation";
import { encodeChunkFile, type ChunkFileData } from "./chunkFile";
import { checkRecordSize, RECORD_BOUNDS } from "./recordBounds";
import { sanitizeFileName } from "./fileNames";
import type { KnowledgeBase, KnowledgeFile, KnowledgeFileEntry } from "./records";

export function knowledgeDir(id: string): string {
  return `knowledge/${id}`;
}

function basePath(id: string): string {
  return `${knowledgeDir(id)}/knowledge.json`;
}

function chunkPath(id: string, fileId: string): string {
  return `${knowledgeDir(id)}/index/${fileId}.json`;
}

/** A document's search terms, made from its chunk file by the knowledge index (web/tools/knowledgeTerms.ts). */
function termsPath(id: string, fileId: string): string {
  return `${knowledgeDir(id)}/terms/${fileId}.bin`;
}

/** A document's chunk texts in pieces (web/tools/knowledgeTexts.ts), one file per piece. */
function textsDir(id: string, fileId: string): string {
  return `${knowledgeDir(id)}/texts/${fileId}`;
}

/**
 * A version of a document the list no longer names: its chunk file, then what the index keeps
 * beside it. Each removal that fails only leaves a file no list names, never searched.
 */
async function removeUnlisted(store: DataStore, id: string, fileId: string): Promise<void> {
  keptFiles(store).delete(keptKey(id, fileId));
  for (const path of [chunkPath(id, fileId), termsPath(id, fileId), textsDir(id, fileId)])
    await store.remove(null, path).catch(() => undefined);
}

/**
 * The documents' chunks already read, per store, by base and document id. A document's chunk
 * file is written once under a new id and never changed, so what was read stays true; adds,
 * removals and deletions drop what they replace or remove.
 */
const readFiles = new WeakMap<DataStore, Map<string, KnowledgeFile>>();

function keptFiles(store: DataStore): Map<string, KnowledgeFile> {
  let kept = readFiles.get(store);
  if (!kept) readFiles.set(store, (kept = new Map()));
  return kept;
}

const keptKey = (id: string, fileId: string) => `${id}/${fileId}`;

function isBase(value: unknown): value is KnowledgeBase {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const v = value as Record<string, unknown>;
  // A name that is not a text makes the record unreadable, like a broken file.
  return typeof v.id === "string" && v.id !== "" && typeof v.name === "string";
}

function normalised(base: KnowledgeBase): KnowledgeBase {
  return Array.isArray(base.files) ? base : { ...base, files: [] };
}

/**
 * The base with the byte size of each stored chunk file, by document id; null when the base is
 * missing or unreadable. Only the documents whose chunk file is there are listed (a folder that
 * cannot be listed leaves the list as stored).
 */
export async function loadKnowledgeBaseSized(
  store: DataStore,
  id: string,
): Promise<{ base: KnowledgeBase; sizes: Map<string, number> } | null> {
  const [read, sizes] = await Promise.all([
    readDataJson<unknown>(store, basePath(id)).catch(() => null),
    knowledgeChunkSizes(store, id).catch(() => null),
  ]);
  if (!isBase(read)) return null;
  const base = normalised(read);
  if (!sizes) return { base, sizes: new Map() };
  const files = base.files.filter((f) => sizes.has(f.id));
  return { base: files.length === base.files.length ? base : { ...base, files }, sizes };
}

/** The base, or null when it is missing or unreadable; only documents with their chunk file are listed. */
export async function loadKnowledgeBase(store: DataStore, id: string): Promise<KnowledgeBase | null> {
  return (await loadKnowledgeBaseSized(store, id))?.base ?? null;
}

/** Every readable base, sorted by name. */
export async function loadKnowledgeBases(store: DataStore): Promise<KnowledgeBase[]> {
  const entries = await listAll(store, "knowledge");
  const bases = await Promise.all(entries.filter((e) => e.isDir).map((e) => loadKnowledgeBase(store, e.name)));
  return bases.filter((b): b is KnowledgeBase => b !== null).sort(byItalianName);
}

export async function createKnowledgeBase(store: DataStore, name: string): Promise<KnowledgeBase> {
  const base: KnowledgeBase = { id: newId(), name: name.trim(), createdAt: Date.now(), files: [] };
  await writeDataJson(store, basePath(base.id), base);
  return base;
}

export function renameKnowledgeBase(store: DataStore, id: string, name: string): Promise<void> {
  return enqueueWrite(async () => {
    const base = await loadKnowledgeBase(store, id);
    if (base) await writeDataJson(store, basePath(id), { ...base, name: name.trim() });
  });
}

export function deleteKnowledgeBase(store: DataStore, id: string): Promise<void> {
  const kept = keptFiles(store);
  for (const key of [...kept.keys()]) if (key.startsWith(`${id}/`)) kept.delete(key);
  return store.remove(null, knowledgeDir(id));
}

/** A chunk file's bytes, written as bytes in the program (the browser preview keeps texts). */
function writeChunkFile(store: DataStore, path: string, data: Uint8Array): Promise<unknown> {
  return store.desktop ? store.writeBytes(path, data) : store.write(null, path, new TextDecoder().decode(data));
}

/**
 * Stores a processed document: its bytes, its chunks and its entry at the end of the list.
 * A document whose stored name equals an existing one replaces it. The chunks come either
 * already in their stored form (made in the document worker, `name` the stored name) or as
 * the document's object; a chunk file too large to be searched is refused before anything is
 * stored or replaced.
 *
 * The order keeps a document searchable through any cut: the new chunk file, then the bytes
 * (one name for every version, replaced whole), then the list switched to the new entry, and
 * only then the replaced version's chunk file, terms and text pieces removed. A failure before
 * the switch leaves the old version listed and whole; its new chunk file goes again.
 */
export function addKnowledgeFile(
  store: DataStore,
  id: string,
  document: { name: string; size: number },
  file: KnowledgeFile | ChunkFileData,
  bytes: Uint8Array,
): Promise<KnowledgeFileEntry> {
  const name = sanitizeFileName(document.name);
  let chunkFile: ChunkFileData;
  try {
    chunkFile = "data" in file ? file : encodeChunkFile({ ...file, name });
  } catch (err) {
    return Promise.reject(err instanceof Error ? err : new Error(String(err)));
  }
  return enqueueWrite(async () => {
    const base = await loadKnowledgeBase(store, id);
    if (!base) throw new Error("Knowledge non trovata");
    const entry: KnowledgeFileEntry = {
      id: chunkFile.id,
      name,
      size: document.size,
      addedAt: chunkFile.addedAt,
      chunkCount: chunkFile.chunkCount,
    };
    try {
      await writeChunkFile(store, chunkPath(id, entry.id), chunkFile.data);
      await store.writeBytes(`${knowledgeDir(id)}/files/${name}`, bytes);
      await writeDataJson(store, basePath(id), {
        ...base,
        files: [...base.files.filter((f) => f.name !== name), entry],
      });
    } catch (err) {
      // A write that failed may still have landed: the new chunk file goes only while no list names it.
      const now = await readDataJson<unknown>(store, basePath(id)).catch(() => null);
      const listed = isBase(now) && normalised(now).files.some((f) => f.id === entry.id);
      if (!listed) await store.remove(null, chunkPath(id, entry.id)).catch(() => undefined);
      throw err;
    }
    for (const old of base.files) if (old.name === name) await removeUnlisted(store, id, old.id);
    return entry;
  });
}

/**
 * Takes the document out of the list first, then removes its bytes, chunk file, terms and text
 * pieces: a cut in between leaves files no list names, never a listed document without them.
 */
export function removeKnowledgeFile(store: DataStore, id: string, fileId: string): Promise<void> {
  return enqueueWrite(async () => {
    const base = await loadKnowledgeBase(store, id);
    const entry = base?.files.find((f) => f.id === fileId);
    if (!base || !entry) return;
    await writeDataJson(store, basePath(id), { ...base, files: base.files.filter((f) => f.id !== fileId) });
    await store.remove(null, `${knowledgeDir(id)}/files/${entry.name}`).catch(() => undefined);
    await removeUnlisted(store, id, fileId);
  });
}

/**
 * The stored chunk file of a document as it is, unparsed: bytes in the program, text in the
 * browser preview, with the identity the file had when it was read (empty in the preview, which
 * keeps none); null when it is missing or cannot be read.
 */
export async function readKnowledgeChunkData(
  store: DataStore,
  id: string,
  fileId: string,
): Promise<{ data: Uint8Array | string; identity: string } | null> {
  const path = chunkPath(id, fileId);
  if (!store.desktop)
    return store.read(null, path).then(
      (data) => (data === null ? null : { data, identity: "" }),
      () => null,
    );
  return store.readStamped(null, path, path).then(
    ({ bytes, identity }) => ({ data: bytes, identity }),
    () => null,
  );
}

/**
 * The stored search terms of a document with the identity its chunk file has now (empty in the
 * browser preview), or null when there are none or they cannot be read.
 */
export async function readKnowledgeTerms(
  store: DataStore,
  id: string,
  fileId: string,
): Promise<{ bytes: Uint8Array; identity: string } | null> {
  const path = termsPath(id, fileId);
  if (!store.desktop)
    return store.readBytes(null, path).then(
      (bytes) => ({ bytes, identity: "" }),
      () => null,
    );
  return store.readStamped(null, path, chunkPath(id, fileId)).catch(() => null);
}

/** A stored piece of a document's chunk texts, or null when there is none or it cannot be read. */
export async function readKnowledgeTextPiece(
  store: DataStore,
  id: string,
  fileId: string,
  piece: number,
): Promise<Uint8Array | null> {
  return store.readBytes(null, `${textsDir(id, fileId)}/${piece}.bin`).catch(() => null);
}

/**
 * Stores a document's search terms in place of the old ones, and its text pieces when given
 * (queued with the base's other changes); nothing when the base no longer lists the document.
 * The pieces are written first: terms that say they have pieces beside them then do.
 */
export function storeKnowledgeTerms(
  store: DataStore,
  id: string,
  fileId: string,
  terms: Uint8Array,
  pieces: readonly Uint8Array[] = [],
): Promise<void> {
  return enqueueWrite(async () => {
    const base = await loadKnowledgeBase(store, id);
    if (!base?.files.some((f) => f.id === fileId)) return;
    // Past the byte read's bound they could not be read back: none is written (the index makes
    // them again from the chunk file at each opening).
    for (const [n, piece] of pieces.entries())
      checkRecordSize(`${textsDir(id, fileId)}/${n}.bin`, piece.length, RECORD_BOUNDS.record);
    checkRecordSize(termsPath(id, fileId), terms.length, RECORD_BOUNDS.record);
    for (const [n, piece] of pieces.entries()) await store.writeBytes(`${textsDir(id, fileId)}/${n}.bin`, piece);
    await store.writeBytes(termsPath(id, fileId), terms);
  });
}

/**
 * The byte size of each stored chunk file of the base, by document id: what a copy read
 * earlier is compared with, since another program can change the files meanwhile.
 */
export async function knowledgeChunkSizes(store: DataStore, id: string): Promise<Map<string, number>> {
  const entries = await listAll(store, `${knowledgeDir(id)}/index`);
  return new Map(entries.filter((e) => !e.isDir && e.name.endsWith(".json")).map((e) => [e.name.slice(0, -5), e.size]));
}

/**
 * The chunks of every document of the base, in the base's order; unreadable ones left out. The
 * base's list is read each time; a document's chunks only the first time (then the same object
 * comes back, which also keeps its search tokens, see searchChunks).
 */
/** Chunk files read at once. */
const CHUNK_READS = 2;

export async function loadKnowledgeFiles(
  store: DataStore,
  id: string,
  /** Told of each document read now (not of those kept from before), as soon as it is read. */
  onRead?: (file: KnowledgeFile) => void,
): Promise<KnowledgeFile[]> {
  const base = await loadKnowledgeBase(store, id);
  if (!base) return [];
  const kept = keptFiles(store);
  // The files are read together, but each is decoded and parsed in a task of its own: answers
  // that arrive together would otherwise be handled one after another in one long task.
  let parsing: Promise<unknown> = Promise.resolve();
  const parseAlone = (read: () => string | null): Promise<KnowledgeFile | null> => {
    const parsed = parsing.then(nextTask).then(() => {
      const text = read();
      return text === null ? null : (JSON.parse(text) as KnowledgeFile);
    });
    parsing = parsed.catch(() => undefined);
    return parsed;
  };
  const readChunks = async (path: string): Promise<KnowledgeFile | null> => {
    if (!store.desktop) {
      const text = await store.read(null, path);
      return parseAlone(() => text);
    }
    const bytes = await store.readBytes(null, path);
    return parseAlone(() => new TextDecoder("utf-8", { fatal: true }).decode(bytes));
  };
  // A few reads at a time: many large answers arriving at once hold the page's thread.
  const files = await mapLimited(base.files, CHUNK_READS, async (f) => {
    const key = keptKey(id, f.id);
    const known = kept.get(key);
    if (known) return known;
    const file = await readChunks(chunkPath(id, f.id)).catch(() => null);
    if (file !== null && typeof file === "object" && Array.isArray(file.chunks)) {
      kept.set(key, file);
      onRead?.(file);
    }
    return file;
  });
  return files.filter((f): f is KnowledgeFile => f !== null && typeof f === "object");
}
