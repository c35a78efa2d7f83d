// The knowledge index of the page: the documents of the bases in use, held and ranked in a worker
// (knowledgeWorker.ts) so that the page's thread only reads files and hands their bytes over.
// Opening a base hands over each document's stored terms (knowledgeTerms.ts), a small file, so
// a question can be ranked at once; the chunk files follow one at a time, each checked against
// its terms' digest, and a search first reads those it quotes. A document without usable terms
// is read whole and its terms made again, which the page stores. A base is opened before each
// turn: documents added since are handed over, removed ones forgotten, and one whose chunk file
// changed size since (another program) is handed over again. Where there are no workers (Node),
// or once the worker has failed, the same ranking runs in the page's thread, its tokenising in
// slices (prepareKnowledgeSearch), and the person is told.
import { mapLimited, type DataStore } from "../storage/dataJson";
import {
  knowledgeChunkSizes,
  loadKnowledgeBase,
  loadKnowledgeFiles,
  readKnowledgeChunkData,
  readKnowledgeTerms,
  storeKnowledgeTerms,
} from "../storage/knowledge";
import type { KnowledgeSource } from "../storage/records";
import { prepareKnowledgeSearch, searchChunks } from "./knowledge";
import type { KnowledgeReply, KnowledgeRequest } from "./knowledgeIndexWork";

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

/** What the index needs of a worker (a module Worker fits). */
export interface IndexWorker {
  onmessage: ((event: MessageEvent<KnowledgeReply>) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
  postMessage(request: KnowledgeRequest, transfer?: Transferable[]): void;
  terminate(): void;
}

export interface KnowledgeIndexOptions {
  /** Starts the worker; without one the index runs in the page's thread. */
  startWorker?: () => IndexWorker;
  /** The longest the worker may take over one document or one search before it counts as failed. */
  replyMs?: number;
  /** Told once, with the reason in Italian, when the worker fails and the index goes on in the page's thread. */
  onFallback?: (reason: string) => void;
}

/** Bases held at once; opening another forgets the one used longest ago. */
export const HELD_BASES = 4;
/** Stored terms files read at once. */
const TERMS_READS = 3;
const REPLY_MS = 60_000;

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
}

/** The base searched in the page's thread, as before the worker. */
async function openInThread(store: DataStore, baseId: string): Promise<KnowledgeSearch> {
  const docs = await loadKnowledgeFiles(store, baseId).catch(() => []);
  const ready = prepareKnowledgeSearch(docs).catch(() => undefined);
  await ready;
  return { documents: docs.length, search: async (query, limit) => searchChunks(docs, query, limit) };
}

class WorkerFailed extends Error {}

/** Requests to one worker, each answered within a time bound; the first failure ends it. */
function workerClient(worker: IndexWorker, replyMs: number, onFail: (reason: string) => void) {
  let nextId = 1;
  let failed = false;
  const pending = new Map<number, { resolve: (reply: KnowledgeReply) => void; reject: (err: Error) => void }>();
  const fail = (reason: string) => {
    if (failed) return;
    failed = true;
    worker.terminate();
    for (const { reject } of pending.values()) reject(new WorkerFailed(reason));
    pending.clear();
    onFail(reason);
  };
  worker.onmessage = (event) => {
    const call = pending.get(event.data.id);
    if (!call) return;
    pending.delete(event.data.id);
    call.resolve(event.data);
  };
  worker.onerror = (event) => fail(event.message || "il processo si è fermato");
  return {
    call(request: DistributiveOmit<KnowledgeRequest, "id">, transfer: Transferable[] = []): Promise<KnowledgeReply> {
      if (failed) return Promise.reject(new WorkerFailed("il processo è finito"));
      const id = nextId++;
      return new Promise<KnowledgeReply>((resolve, reject) => {
        const seconds = String(replyMs / 1000).replace(".", ",");
        const timer = setTimeout(() => fail(`nessuna risposta entro ${seconds} s`), replyMs);
        pending.set(id, {
          resolve: (reply) => {
            clearTimeout(timer);
            if (reply.ok) resolve(reply);
            else reject(new WorkerFailed(reply.message));
          },
          reject: (err) => {
            clearTimeout(timer);
            reject(err);
          },
        });
        worker.postMessage({ ...request, id } as KnowledgeRequest, transfer);
      });
    },
    end: () => fail("chiuso"),
  };
}

type DistributiveOmit<T, K extends keyof T> = T extends unknown ? Omit<T, K> : never;

export function createKnowledgeIndex(options: KnowledgeIndexOptions = {}): KnowledgeIndex {
  const replyMs = options.replyMs ?? REPLY_MS;
  let client: ReturnType<typeof workerClient> | undefined;
  let fellBack = options.startWorker === undefined;
  /** Documents handed to the worker, by key. */
  const held = new Map<string, HeldEntry>();
  /** The keys of each base held, the one opened last at the end. */
  const bases = new Map<string, string[]>();

  const fallBack = (reason: string) => {
    if (fellBack) return;
    fellBack = true;
    held.clear();
    bases.clear();
    options.onFallback?.(reason);
  };

  const worker = () => {
    if (!client) client = workerClient(options.startWorker!(), replyMs, fallBack);
    return client;
  };

  /** Reads the document's chunk file into the worker (once per entry): whether the worker has its chunks. */
  const readChunks = (entry: HeldEntry, terms: Uint8Array | null = null): Promise<boolean> => {
    entry.chunks ??= (async () => {
      const data = await readKnowledgeChunkData(entry.store, entry.baseId, entry.fileId);
      if (data === null) return false;
      // The bytes move to the worker; the page keeps nothing of them.
      const transfer = data instanceof Uint8Array ? [data.buffer as ArrayBuffer] : [];
      const reply = await worker().call({ type: "load", key: entry.key, data, terms, size: entry.size }, transfer);
      // Terms made again are stored for the next opening; a failure only costs that opening the work.
      if (reply.ok && reply.terms)
        void storeKnowledgeTerms(entry.store, entry.baseId, entry.fileId, reply.terms).catch(() => undefined);
      return reply.ok && reply.loaded === true;
    })();
    // What could not be read is tried again at the next opening, as the page did before.
    void entry.chunks.then(
      (ok) => ok || forget(entry),
      () => forget(entry),
    );
    return entry.chunks;
  };

  const forget = (entry: HeldEntry) => {
    if (held.get(entry.key) === entry) held.delete(entry.key);
  };

  /**
   * Hands the document to the worker unless it holds it as the chunk file now is (`size`, from
   * a listing; unknown means read again): its stored terms when they name a chunk file of that
   * size, else the chunk file itself. `read` settles once the files are read (the next one can
   * be read while the worker takes this one), `ready` once the worker can rank the document.
   */
  const load = (
    store: DataStore,
    baseId: string,
    fileId: string,
    size: number | undefined,
  ): { read: Promise<unknown>; ready: Promise<boolean> } => {
    const key = keyOf(baseId, fileId);
    const known = held.get(key);
    if (known && size !== undefined && known.size === size) return { read: Promise.resolve(), ready: known.ready };
    const entry: HeldEntry = { key, store, baseId, fileId, size, ready: Promise.resolve(false) };
    const read = readKnowledgeTerms(store, baseId, fileId);
    entry.ready = read.then(async (terms) => {
      if (terms && size !== undefined) {
        // A copy goes: the same bytes still serve the chunk file's check below.
        const reply = await worker().call({ type: "terms", key, terms, size });
        if (reply.ok && reply.loaded) return true;
      }
      return readChunks(entry, terms);
    });
    held.set(key, entry);
    void entry.ready.then(
      (ok) => ok || forget(entry),
      () => forget(entry),
    );
    return { read, ready: entry.ready };
  };

  /**
   * Reads the chunk files of the base's documents one after another, once the base is open:
   * their digests are checked against the terms and their chunks are at hand for the next
   * search. A search that needs one first reads it at once.
   */
  const readChunksLater = async (keys: readonly string[]) => {
    for (const key of keys) {
      const entry = held.get(key);
      if (fellBack) return;
      if (entry && !entry.chunks) await readChunks(entry).catch(() => undefined);
    }
  };

  /** Forgets documents the base no longer lists, and the bases used longest ago. */
  const keepOnly = (baseId: string, keys: string[]) => {
    const gone = (bases.get(baseId) ?? []).filter((key) => !keys.includes(key));
    bases.delete(baseId);
    bases.set(baseId, keys);
    for (const [id, oldKeys] of bases) {
      if (bases.size <= HELD_BASES) break;
      bases.delete(id);
      gone.push(...oldKeys);
    }
    if (gone.length === 0) return;
    for (const key of gone) held.delete(key);
    void worker()
      .call({ type: "forget", keys: gone })
      .catch(() => undefined);
  };

  const openInWorker = async (store: DataStore, baseId: string): Promise<KnowledgeSearch> => {
    const [base, sizes] = await Promise.all([
      loadKnowledgeBase(store, baseId),
      knowledgeChunkSizes(store, baseId).catch(() => new Map<string, number>()),
    ]);
    if (!base) return { documents: 0, search: async () => [] };
    keepOnly(
      baseId,
      base.files.map((f) => keyOf(baseId, f.id)),
    );
    const loading: Promise<boolean>[] = [];
    await mapLimited([...base.files.keys()], TERMS_READS, async (i) => {
      const { id } = base.files[i];
      const { read, ready } = load(store, baseId, id, sizes.get(id));
      loading[i] = ready;
      await read;
    });
    const ready = await Promise.all(loading);
    const keys = base.files.filter((_, i) => ready[i]).map((f) => keyOf(baseId, f.id));
    void readChunksLater(keys);
    return {
      documents: keys.length,
      search: async (query, limit) => {
        if (!fellBack) {
          try {
            const sources = await searchInWorker(keys, query, limit);
            if (sources) return sources;
          } catch (err) {
            if (!(err instanceof WorkerFailed)) throw err;
          }
        }
        // The worker failed, or forgot a document meanwhile: the same ranking in this thread.
        return (await openInThread(store, baseId)).search(query, limit);
      },
    };
  };

  /**
   * The worker's ranking; the chunk files of the documents it quotes are read first where they
   * are not yet. Null when it forgot a document meanwhile.
   */
  const searchInWorker = async (keys: string[], query: string, limit: number): Promise<KnowledgeSource[] | null> => {
    let ranked = keys;
    // Each round reads at least one document, so there are at most as many rounds as documents.
    for (let round = 0; round <= keys.length; round++) {
      const reply = await worker().call({ type: "search", keys: ranked, query, limit });
      if (!reply.ok || reply.missing) return null;
      if (!reply.needs) return reply.sources ?? [];
      const needs = reply.needs;
      const read = await Promise.all(needs.map((key) => held.get(key)).map((e) => (e ? readChunks(e) : false)));
      // A chunk file that can no longer be read is left out, as an unreadable one is at opening.
      const unreadable = new Set(needs.filter((_, i) => !read[i]));
      ranked = ranked.filter((key) => !unreadable.has(key));
    }
    return null;
  };

  return {
    async open(store, baseId) {
      if (!fellBack) {
        try {
          return await openInWorker(store, baseId);
        } catch (err) {
          if (!(err instanceof WorkerFailed)) throw err;
        }
      }
      return openInThread(store, baseId);
    },
    inWorker: () => !fellBack,
    dispose: () => {
      fellBack = true;
      client?.end();
    },
  };
}
