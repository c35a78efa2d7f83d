// The knowledge index of the page: the documents of the bases in use, held and ranked in a worker
// (knowledgeWorker.ts) so that the page's thread only reads files and hands their bytes over.
// Opening a base hands over each document's stored terms (knowledgeTerms.ts), a small file, so
// a question can be ranked at once; a search then reads only the stored pieces of text
// (knowledgeTexts.ts) that hold the chunks it quotes. A document without usable terms, or whose
// piece is missing or not its own, is read whole from its chunk file and its terms made again:
// it can be ranked at once, and its stored forms are encoded and stored only once the index has
// not been used for a few seconds, one document at a time through the page's write queue (so
// a question never waits behind them). The chunk files of documents taken from their terms are
// read later, one at a time once the index has not been used for a while (so never beside a
// question), and each is checked against its terms' digest. A base is opened before each turn:
// documents added since are handed over, removed ones forgotten, and one whose chunk file changed
// size since (another program) is handed over again. Where there are no workers (Node), or once
// the worker has failed, the same ranking runs in the page's thread, its tokenising in slices
// (prepareKnowledgeSearch), and the person is told.
import { mapLimited, type DataStore } from "../storage/dataJson";
import {
  loadKnowledgeBaseSized,
  loadKnowledgeFiles,
  readKnowledgeChunkData,
  readKnowledgeTerms,
  readKnowledgeTextPiece,
  storeKnowledgeTerms,
} from "../storage/knowledge";
import type { KnowledgeSource } from "../storage/records";
import { prepareKnowledgeSearch, searchChunks } from "./knowledge";
import { WorkerFailed, workerClient, type IndexClient, type IndexWorker } from "./knowledgeIndexClient";
import type { Quote } from "./knowledgeIndexWork";
import { PIECE_CHUNKS, pieceOf, readTextPiece, type TextPiece } from "./knowledgeTexts";

type PieceQuote = Exclude<Quote, { source: KnowledgeSource }>;

export type { IndexWorker } from "./knowledgeIndexClient";

/** A base as a turn searches it. */
export interface KnowledgeSearch {
  /** The base's readable documents. */
  readonly documents: number;
  /** The best chunks for the query, best first, numbered from 1 (the ranking of searchChunks). */
  search(query: string, limit: number): Promise<KnowledgeSource[]>;
}

export interface KnowledgeIndex {
  /** The base as it is stored now, its new documents read into the index. */
  open(store: DataStore, baseId: string): Promise<KnowledgeSearch>;
  /** Whether the index runs in a worker (false once it has fallen back to the page's thread). */
  inWorker(): boolean;
  dispose(): void;
}

export interface KnowledgeIndexOptions {
  /** Starts the worker; without one the index runs in the page's thread. */
  startWorker?: () => IndexWorker;
  /** The longest the worker may take over one document or one search before it counts as failed. */
  replyMs?: number;
  /** How long the index is left unused before the stored forms made meanwhile are stored. */
  storeAfterMs?: number;
  /** How long the index is left unused before the chunk files are read and checked. */
  checkAfterMs?: number;
  /** Told once, with the reason in Italian, when the worker fails and the index goes on in the page's thread. */
  onFallback?: (reason: string) => void;
}

/** Bases held at once; opening another forgets the one used longest ago. */
export const HELD_BASES = 4;
/** Stored terms files read at once. */
const TERMS_READS = 3;
/**
 * Chunk files read at once: the worker takes them slower than they are read, and fewer at once
 * leave the page's thread and the program's files free for the chat meanwhile.
 */
const CHUNK_READS = 2;
const REPLY_MS = 60_000;
/** Past the question that made them (its answer is on its way by then). */
const STORE_AFTER_MS = 3_000;
const CHECK_AFTER_MS = 20_000;

function moduleWorker(): IndexWorker {
  return new Worker(new URL("./knowledgeWorker.ts", import.meta.url), { type: "module" }) as unknown as IndexWorker;
}

/** The worker of the page, where the platform has workers. */
export function defaultIndexWorker(): (() => IndexWorker) | undefined {
  return typeof Worker === "undefined" ? undefined : moduleWorker;
}

const keyOf = (baseId: string, fileId: string) => `${baseId}/${fileId}`;

/** A document handed to the worker. */
interface HeldEntry {
  key: string;
  store: DataStore;
  baseId: string;
  fileId: string;
  /** The chunk file's size in the listing when the document was handed over. */
  size: number | undefined;
  /** Whether the worker can rank the document. */
  ready: Promise<boolean>;
  /** Whether the worker has the document's chunks (its chunk file read and checked), once asked. */
  chunks?: Promise<boolean>;
  /** A stored piece was missing or not the terms' own: the chunk file's reading stores them again. */
  repair: boolean;
}

/** What the index keeps between calls. */
interface IndexState {
  readonly startWorker?: () => IndexWorker;
  readonly replyMs: number;
  readonly storeAfterMs: number;
  readonly checkAfterMs: number;
  readonly onFallback?: (reason: string) => void;
  client?: IndexClient;
  fellBack: boolean;
  /** Documents handed to the worker, by key. */
  held: Map<string, HeldEntry>;
  /** The keys of each base held, the one opened last at the end. */
  bases: Map<string, string[]>;
  /** Held documents whose stored forms the worker made and are still to be stored, in order. */
  unstored: Set<string>;
  /** Held documents whose chunk files are still to be read and checked, in the order to read them. */
  unchecked: Set<string>;
  /**
   * Documents of bases no longer held, kept in the worker only until their stored forms are
   * stored (they are in `unstored`): forgotten then.
   */
  retiring: Set<string>;
  /** When the index was last opened or searched (performance.now()). */
  lastUse: number;
  idleTimer?: ReturnType<typeof setTimeout>;
  /** Whether the idle work (idleWork) is running. */
  working: boolean;
  /** Chunk files being read, and the reads waiting for one of them to end. */
  chunkReads: number;
  chunkReadsWaiting: (() => void)[];
}

/** The base searched in the page's thread, as before the worker. */
async function openInThread(store: DataStore, baseId: string): Promise<KnowledgeSearch> {
  const docs = await loadKnowledgeFiles(store, baseId).catch(() => []);
  const ready = prepareKnowledgeSearch(docs).catch(() => undefined);
  await ready;
  return { documents: docs.length, search: async (query, limit) => searchChunks(docs, query, limit) };
}

function fallBack(state: IndexState, reason: string): void {
  if (state.fellBack) return;
  state.fellBack = true;
  clearTimeout(state.idleTimer);
  state.held.clear();
  state.bases.clear();
  state.unstored.clear();
  state.unchecked.clear();
  state.retiring.clear();
  state.onFallback?.(reason);
}

function worker(state: IndexState): IndexClient {
  state.client ??= workerClient(state.startWorker!(), state.replyMs, (reason) => fallBack(state, reason));
  return state.client;
}

/** The chunk file's data, read once fewer than CHUNK_READS are being read. */
async function readChunkData(state: IndexState, entry: HeldEntry): ReturnType<typeof readKnowledgeChunkData> {
  while (state.chunkReads >= CHUNK_READS) await new Promise<void>((r) => state.chunkReadsWaiting.push(r));
  state.chunkReads++;
  try {
    return await readKnowledgeChunkData(entry.store, entry.baseId, entry.fileId);
  } finally {
    state.chunkReads--;
    state.chunkReadsWaiting.shift()?.();
  }
}

function forget(state: IndexState, entry: HeldEntry): void {
  if (state.held.get(entry.key) === entry) state.held.delete(entry.key);
}

/** Reads the document's chunk file into the worker (once per entry): whether the worker has its chunks. */
function readChunks(state: IndexState, entry: HeldEntry, terms: Uint8Array | null = null): Promise<boolean> {
  entry.chunks ??= (async () => {
    const read = await readChunkData(state, entry);
    if (read === null) return false;
    const { data, identity } = read;
    // The bytes move to the worker; the page keeps nothing of them.
    const transfer = data instanceof Uint8Array ? [data.buffer as ArrayBuffer] : [];
    const { key, size, repair } = entry;
    const request = { type: "load", key, data, terms, size, identity, pieces: repair } as const;
    const reply = await worker(state).call(request, transfer);
    // Terms and pieces made again are stored for the next opening once the index is idle.
    if (reply.ok && reply.store && !state.fellBack) {
      state.unstored.add(key);
      idleLater(state);
    }
    return reply.ok && reply.loaded === true;
  })();
  // What could not be read is tried again at the next opening, as the page did before.
  void entry.chunks.then(
    (ok) => ok || forget(state, entry),
    () => forget(state, entry),
  );
  return entry.chunks;
}

/** A stored text piece of a held document, when it is there and of the chunk file the worker ranks. */
async function readPiece(state: IndexState, key: string, piece: number, quote: PieceQuote): Promise<TextPiece | null> {
  const entry = state.held.get(key);
  if (!entry) return null;
  const bytes = await readKnowledgeTextPiece(entry.store, entry.baseId, entry.fileId, piece);
  return bytes && readTextPiece(bytes, quote.stamp, piece, quote.chunkCount);
}

/**
 * The sources of the worker's quotes, the texts it does not hold read from their pieces (each
 * piece once); the keys of the documents whose pieces could not serve.
 */
async function quoteFromPieces(
  state: IndexState,
  quotes: readonly Quote[],
): Promise<{ sources: KnowledgeSource[]; failed: Set<string> }> {
  const reads = new Map<string, Promise<TextPiece | null>>();
  const failed = new Set<string>();
  const sources = await Promise.all(
    quotes.map(async (quote, at): Promise<KnowledgeSource | null> => {
      if ("source" in quote) return quote.source;
      const piece = pieceOf(quote.position);
      const id = `${quote.key}\n${piece}`;
      if (!reads.has(id)) reads.set(id, readPiece(state, quote.key, piece, quote));
      const text = await reads.get(id)!;
      const chunk = text?.chunks[quote.position - piece * PIECE_CHUNKS];
      if (text && chunk)
        return { n: at + 1, docId: text.docId, docName: text.docName, chunk: chunk.i, text: chunk.text };
      failed.add(quote.key);
      return null;
    }),
  );
  return { sources: sources.filter((s): s is KnowledgeSource => s !== null), failed };
}

/**
 * Hands the document to the worker unless it holds it as the chunk file now is (`size`, from a
 * listing; unknown means read again): its stored terms when they name a chunk file of that size,
 * else the chunk file itself. `read` settles once the files are read (the next one can be read
 * while the worker takes this one), `ready` once the worker can rank the document.
 */
function load(
  state: IndexState,
  store: DataStore,
  baseId: string,
  fileId: string,
  size: number | undefined,
): { read: Promise<unknown>; ready: Promise<boolean> } {
  const key = keyOf(baseId, fileId);
  const known = state.held.get(key);
  if (known && size !== undefined && known.size === size) return { read: Promise.resolve(), ready: known.ready };
  const entry: HeldEntry = {
    key,
    store,
    baseId,
    fileId,
    size,
    ready: Promise.resolve(false),
    repair: false,
  };
  const read = readKnowledgeTerms(store, baseId, fileId);
  entry.ready = read.then(async (stored) => {
    if (stored && size !== undefined) {
      // A copy goes: the same bytes still serve the chunk file's check below.
      const reply = await worker(state).call({
        type: "terms",
        key,
        terms: stored.bytes,
        size,
        identity: stored.identity,
      });
      if (reply.ok && reply.loaded) return true;
    }
    return readChunks(state, entry, stored?.bytes ?? null);
  });
  state.held.set(key, entry);
  void entry.ready.then(
    (ok) => ok || forget(state, entry),
    () => forget(state, entry),
  );
  return { read, ready: entry.ready };
}

/** Notes a use of the index: the idle work waits until it has not been used for a while. */
function used(state: IndexState): void {
  state.lastUse = performance.now();
  idleLater(state);
}

/** Sets the timer for the idle work due first: storing before checking. */
function idleLater(state: IndexState): void {
  clearTimeout(state.idleTimer);
  if (state.fellBack || state.working) return;
  const after =
    state.unstored.size > 0 ? state.storeAfterMs : state.unchecked.size > 0 ? state.checkAfterMs : undefined;
  if (after === undefined) return;
  const wait = Math.max(0, state.lastUse + after - performance.now());
  state.idleTimer = setTimeout(() => void idleWork(state), wait);
}

/**
 * The stored forms of a held document the worker made: encoded by it now and stored through the
 * write queue, its text pieces before its terms; a failure only costs the next opening the work.
 */
async function storeForms(state: IndexState, key: string): Promise<void> {
  const entry = state.held.get(key);
  if (!entry) return;
  const reply = await worker(state).call({ type: "stored", key });
  if (reply.ok && reply.terms)
    await storeKnowledgeTerms(entry.store, entry.baseId, entry.fileId, reply.terms, reply.pieces);
}

/**
 * What is done only while the index is not used, one document at a time, and paused by a use:
 * the stored forms made meanwhile are stored, then the chunk files of the held documents are
 * read one after another, their digests checked against the terms and their chunks at hand.
 */
async function idleWork(state: IndexState): Promise<void> {
  if (state.working) return;
  state.working = true;
  try {
    while (!state.fellBack) {
      const idle = performance.now() - state.lastUse;
      const [toStore] = state.unstored;
      if (toStore !== undefined) {
        if (idle < state.storeAfterMs) break;
        state.unstored.delete(toStore);
        await storeForms(state, toStore).catch(() => undefined);
        if (state.retiring.has(toStore)) forgetKeys(state, [toStore]);
        continue;
      }
      const [toCheck] = state.unchecked;
      if (toCheck === undefined || idle < state.checkAfterMs) break;
      state.unchecked.delete(toCheck);
      const entry = state.held.get(toCheck);
      if (entry && !entry.chunks) await readChunks(state, entry).catch(() => undefined);
    }
  } finally {
    state.working = false;
    idleLater(state);
  }
}

/** Forgets documents in the page and in the worker. */
function forgetKeys(state: IndexState, keys: string[]): void {
  if (keys.length === 0) return;
  for (const key of keys) {
    state.held.delete(key);
    state.unstored.delete(key);
    state.unchecked.delete(key);
    state.retiring.delete(key);
  }
  void worker(state)
    .call({ type: "forget", keys })
    .catch(() => undefined);
}

/**
 * Forgets documents the base no longer lists, and the bases used longest ago. A document of
 * such a base whose stored forms were made and not stored yet stays in the worker until they
 * are: opening many bases in a row must not cost each of them its terms.
 */
function keepOnly(state: IndexState, baseId: string, keys: string[]): void {
  const { bases } = state;
  for (const key of keys) state.retiring.delete(key);
  const gone = (bases.get(baseId) ?? []).filter((key) => !keys.includes(key));
  bases.delete(baseId);
  bases.set(baseId, keys);
  for (const [id, oldKeys] of bases) {
    if (bases.size <= HELD_BASES) break;
    bases.delete(id);
    for (const key of oldKeys) {
      if (!state.unstored.has(key)) gone.push(key);
      else {
        state.retiring.add(key);
        state.unchecked.delete(key);
      }
    }
  }
  forgetKeys(state, gone);
}

/**
 * The worker's ranking, the texts it does not hold read from their pieces; where a piece cannot
 * serve, the document's chunk file is read (which stores its pieces again) and the worker asked
 * again. Null when it forgot a document meanwhile.
 */
async function searchInWorker(
  state: IndexState,
  keys: string[],
  query: string,
  limit: number,
): Promise<KnowledgeSource[] | null> {
  let ranked = keys;
  // Each round after the first has the chunks of the documents whose pieces failed, or leaves
  // those documents out, so there are at most as many rounds as documents, and one more.
  for (let round = 0; round <= keys.length + 1; round++) {
    const reply = await worker(state).call({ type: "search", keys: ranked, query, limit });
    if (!reply.ok || reply.missing) return null;
    if (!reply.quotes) return reply.sources ?? [];
    const { sources, failed } = await quoteFromPieces(state, reply.quotes);
    if (failed.size === 0) return sources;
    const unreadable = new Set<string>();
    await Promise.all(
      [...failed].map(async (key) => {
        const entry = state.held.get(key);
        if (entry) entry.repair = true;
        // A chunk file that can no longer be read is left out, as an unreadable one is at opening.
        if (!entry || !(await readChunks(state, entry))) unreadable.add(key);
      }),
    );
    ranked = ranked.filter((key) => !unreadable.has(key));
  }
  return null;
}

async function openInWorker(state: IndexState, store: DataStore, baseId: string): Promise<KnowledgeSearch> {
  used(state);
  // Started now, so that it is up by the time the first file is read.
  worker(state);
  const sized = await loadKnowledgeBaseSized(store, baseId);
  if (!sized) return { documents: 0, search: async () => [] };
  const { base, sizes } = sized;
  keepOnly(
    state,
    baseId,
    base.files.map((f) => keyOf(baseId, f.id)),
  );
  const loading: Promise<boolean>[] = [];
  await mapLimited([...base.files.keys()], TERMS_READS, async (i) => {
    const { id } = base.files[i];
    const { read, ready } = load(state, store, baseId, id, sizes.get(id));
    loading[i] = ready;
    await read;
  });
  const ready = await Promise.all(loading);
  const keys = base.files.filter((_, i) => ready[i]).map((f) => keyOf(baseId, f.id));
  // The base opened last is checked first.
  const others = [...state.unchecked];
  state.unchecked.clear();
  for (const key of [...keys, ...others]) state.unchecked.add(key);
  used(state);
  return {
    documents: keys.length,
    search: async (query, limit) => {
      if (!state.fellBack) {
        try {
          used(state);
          const sources = await searchInWorker(state, keys, query, limit);
          used(state);
          if (sources) return sources;
        } catch (err) {
          if (!(err instanceof WorkerFailed)) throw err;
        }
      }
      // The worker failed, or forgot a document meanwhile: the same ranking in this thread.
      return (await openInThread(store, baseId)).search(query, limit);
    },
  };
}

export function createKnowledgeIndex(options: KnowledgeIndexOptions = {}): KnowledgeIndex {
  const state: IndexState = {
    startWorker: options.startWorker,
    replyMs: options.replyMs ?? REPLY_MS,
    storeAfterMs: options.storeAfterMs ?? STORE_AFTER_MS,
    checkAfterMs: options.checkAfterMs ?? CHECK_AFTER_MS,
    onFallback: options.onFallback,
    fellBack: options.startWorker === undefined,
    held: new Map(),
    bases: new Map(),
    unstored: new Set(),
    unchecked: new Set(),
    retiring: new Set(),
    lastUse: 0,
    working: false,
    chunkReads: 0,
    chunkReadsWaiting: [],
  };
  return {
    async open(store, baseId) {
      if (!state.fellBack) {
        try {
          return await openInWorker(state, store, baseId);
        } catch (err) {
          if (!(err instanceof WorkerFailed)) throw err;
        }
      }
      return openInThread(store, baseId);
    },
    inWorker: () => !state.fellBack,
    dispose: () => {
      state.fellBack = true;
      clearTimeout(state.idleTimer);
      state.client?.end();
    },
  };
}
