import { readFileSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createNodeFacade } from "../../tests/support/node-facade";
import { createMemoryStorage, createPreviewBackend } from "../backend/preview";
import { addKnowledgeFile, createKnowledgeBase, knowledgeChunkSizes, removeKnowledgeFile } from "../storage/knowledge";
import type { DataStore } from "../storage/dataJson";
import type { KnowledgeFile } from "../storage/records";
import { documentTerms, searchChunksUncached } from "./knowledge";
import { createKnowledgeIndex, HELD_BASES, type IndexWorker } from "./knowledgeIndex";
import { createIndexWork, parseKnowledgeFile, type KnowledgeReply, type KnowledgeRequest } from "./knowledgeIndexWork";
import { chunkStamp, decodeTerms, encodeTerms, readStoredTerms } from "./knowledgeTerms";

const host = { openTab: () => undefined, inBackground: () => false, notify: async () => undefined, fetch };

const WORDS = "fattura costo consegna ritardo perché perche città magazzino ordine cliente prezzo sconto".split(" ");
const text = (seed: number) =>
  Array.from({ length: 10 + (seed % 9) }, (_, k) => WORDS[(seed * 7 + k * k) % WORDS.length]).join(" ");

function doc(id: string, from: number, count: number): KnowledgeFile {
  const chunks = Array.from({ length: count }, (_, i) => ({ i, text: text(from + i) }));
  return { id, name: `${id}.txt`, size: 1, addedAt: 0, chunks };
}

/** The preview's data folder, but keeping every file of bytes (the preview keeps only images). */
function previewStore() {
  const preview = createPreviewBackend(createMemoryStorage(), host);
  const bytes = new Map<string, Uint8Array>();
  return {
    ...preview,
    writeBytes: async (path: string, data: Uint8Array) => void bytes.set(path, data.slice()),
    readBytes: async (_root: string | null, path: string) => {
      const data = bytes.get(path);
      if (!data) throw `File non trovato: ${path}`;
      return data.slice();
    },
    remove: async (root: string | null, path: string) => {
      for (const key of [...bytes.keys()]) if (key === path || key.startsWith(`${path}/`)) bytes.delete(key);
      await preview.remove(root, path);
    },
  };
}

async function baseWith(docs: KnowledgeFile[]) {
  const store = previewStore();
  const base = await createKnowledgeBase(store, "Manuali");
  for (const d of docs) await addKnowledgeFile(store, base.id, { name: d.name, size: 1 }, d, new Uint8Array());
  return { store, id: base.id };
}

interface FakeWorker extends IndexWorker {
  requests: KnowledgeRequest[];
  replies: KnowledgeReply[];
  terminated: boolean;
}

/**
 * The worker's own work behind message passing, with a fault where `broken` says; each message
 * handled in a task of its own (`later`).
 */
function fakeWorker(
  broken: (request: KnowledgeRequest) => "error" | "silent" | undefined = () => undefined,
  later: (run: () => void) => void = (run) => setTimeout(run, 0),
) {
  const started: FakeWorker[] = [];
  const start = (): IndexWorker => {
    const work = createIndexWork();
    const worker: FakeWorker = {
      requests: [],
      replies: [],
      terminated: false,
      onmessage: null,
      onerror: null,
      postMessage(request) {
        worker.requests.push(request);
        later(() => {
          if (worker.terminated) return;
          const fault = broken(request);
          if (fault === "error") worker.onerror?.({ message: "crash" } as ErrorEvent);
          else if (fault === undefined)
            void work(request).then((reply) => {
              worker.replies.push(reply);
              if (!worker.terminated) worker.onmessage?.({ data: structuredClone(reply) } as MessageEvent);
            });
        });
      },
      terminate() {
        worker.terminated = true;
      },
    };
    started.push(worker);
    return worker;
  };
  return { start, started };
}

/** A wait bounded as a hang, not as a speed: the default second runs out on a busy machine. */
const SETTLED = { timeout: 30_000 };

const QUERIES = ["fattura", "il costo della consegna", "perche città", "cliente sconto prezzo", "niente", ""];

async function expectSameRanking(search: { search(q: string, l: number): Promise<unknown> }, docs: KnowledgeFile[]) {
  for (const query of QUERIES) {
    for (const limit of [1, 6, 1000]) {
      expect(await search.search(query, limit), `${query} ${limit}`).toEqual(searchChunksUncached(docs, query, limit));
    }
  }
}

describe("the knowledge index in a worker", () => {
  it("ranks as the page did, and follows documents added and removed between turns", async () => {
    const first = [doc("a", 0, 40), doc("b", 40, 25), doc("twin", 0, 5)];
    const { store, id } = await baseWith(first);
    const fake = fakeWorker();
    const index = createKnowledgeIndex({ startWorker: fake.start });

    const opened = await index.open(store, id);
    expect(opened.documents).toBe(3);
    await expectSameRanking(opened, first);

    // Opened again, nothing is read or sent again.
    const sent = fake.started[0].requests.filter((r) => r.type === "load").length;
    await index.open(store, id);
    expect(fake.started[0].requests.filter((r) => r.type === "load")).toHaveLength(sent);

    const added = doc("c", 65, 30);
    await addKnowledgeFile(store, id, { name: added.name, size: 1 }, added, new Uint8Array());
    await removeKnowledgeFile(store, id, "a");
    const after = await index.open(store, id);
    expect(after.documents).toBe(3);
    await expectSameRanking(after, [first[1], first[2], added]);
    expect(fake.started[0].requests).toContainEqual(expect.objectContaining({ type: "forget", keys: [`${id}/a`] }));
    expect(index.inWorker()).toBe(true);
    expect(fake.started).toHaveLength(1);
    index.dispose();
    expect(fake.started[0].terminated).toBe(true);
  });

  it("reads two chunk files at a time, however many documents lack their terms", async () => {
    const docs = Array.from({ length: 6 }, (_, k) => doc(`d${k}`, k * 10, 10));
    const { store, id } = await baseWith(docs);
    let reading = 0;
    let most = 0;
    const counted = {
      ...store,
      read: async (root: string | null, path: string) => {
        if (!path.includes("/index/")) return store.read(root, path);
        most = Math.max(most, ++reading);
        await new Promise((r) => setTimeout(r, 5));
        return store.read(root, path).finally(() => reading--);
      },
    };
    const index = createKnowledgeIndex({ startWorker: fakeWorker().start });
    await expectSameRanking(await index.open(counted, id), docs);
    expect(most).toBe(2);
    index.dispose();
  });

  it("keeps a few bases: opening one more forgets the one used longest ago", async () => {
    const fake = fakeWorker();
    // Bases whose terms are stored: nothing keeps the forgotten one in the worker.
    const bases = await Promise.all(Array.from({ length: HELD_BASES + 1 }, (_, b) => storedBase([doc(`d${b}`, b, 3)])));
    const index = createKnowledgeIndex({ startWorker: fake.start });
    // Each base has its own store here; the index keys documents by base.
    for (const { store, id } of bases) await index.open(store, id);
    const forgets = fake.started[0].requests.filter((r) => r.type === "forget");
    expect(forgets).toEqual([expect.objectContaining({ keys: [`${bases[0].id}/d0`] })]);
    // The forgotten base is read again when it is opened again.
    const again = await index.open(bases[0].store, bases[0].id);
    await expectSameRanking(again, [doc("d0", 0, 3)]);
    index.dispose();
  });

  it.each([
    { fault: "crashes while reading", broken: (r: KnowledgeRequest) => (r.type === "load" ? "error" : undefined) },
    { fault: "never answers", broken: (r: KnowledgeRequest) => (r.type === "load" ? "silent" : undefined) },
    { fault: "crashes on the search", broken: (r: KnowledgeRequest) => (r.type === "search" ? "error" : undefined) },
  ] as const)("a worker that $fault: the same ranking in the page's thread, told once", async ({ broken }) => {
    const docs = [doc("a", 0, 20), doc("b", 20, 20)];
    const { store, id } = await baseWith(docs);
    const fake = fakeWorker(broken);
    const reasons: string[] = [];
    const index = createKnowledgeIndex({ startWorker: fake.start, replyMs: 200, onFallback: (r) => reasons.push(r) });
    const opened = await index.open(store, id);
    expect(opened.documents).toBe(2);
    await expectSameRanking(opened, docs);
    await expectSameRanking(await index.open(store, id), docs);
    expect(index.inWorker()).toBe(false);
    expect(reasons).toEqual([expect.stringMatching(/^(il processo si è fermato|crash|nessuna risposta entro 0,2 s)$/)]);
    expect(fake.started).toHaveLength(1);
    expect(fake.started[0].terminated).toBe(true);
  });

  it("leaves out a chunk file that is not a document, and reads it again once it is one", async () => {
    const docs = [doc("a", 0, 10), doc("b", 10, 10)];
    const { store, id } = await baseWith(docs);
    await store.write(null, `knowledge/${id}/index/b.json`, '{"chunks": [{"i": 0, "text": 3}]}');
    const index = createKnowledgeIndex({ startWorker: fakeWorker().start });
    const opened = await index.open(store, id);
    expect(opened.documents).toBe(1);
    await expectSameRanking(opened, [docs[0]]);
    await store.write(null, `knowledge/${id}/index/b.json`, JSON.stringify(docs[1]));
    await expectSameRanking(await index.open(store, id), docs);
  });

  it("reads a chunk file as strict UTF-8 JSON with a list of text chunks", () => {
    const good = new TextEncoder().encode(JSON.stringify(doc("a", 0, 2)));
    expect(parseKnowledgeFile(good)?.chunks).toHaveLength(2);
    for (const bad of [new Uint8Array([0x7b, 0xff, 0x7d]), "[", "null", '{"chunks": {}}', '{"chunks": [null]}'])
      expect(parseKnowledgeFile(bad)).toBeNull();
  });

  it("follows a chunk file another program rewrote under the same id after it was read", async () => {
    const docs = [doc("a", 0, 10), doc("b", 10, 10)];
    const { store, id } = await baseWith(docs);
    const index = createKnowledgeIndex({ startWorker: fakeWorker().start });
    await expectSameRanking(await index.open(store, id), docs);
    const rewritten = { ...doc("b", 30, 14), name: "b.txt" };
    await store.write(null, `knowledge/${id}/index/b.json`, JSON.stringify(rewritten));
    await expectSameRanking(await index.open(store, id), [docs[0], rewritten]);
    index.dispose();
  });
});

const termsFile = (id: string, fileId: string) => `knowledge/${id}/terms/${fileId}.bin`;

/** The stored terms of a document once the queued write has landed. */
async function storedTerms(store: Pick<DataStore, "readBytes">, id: string, fileId: string) {
  return vi.waitFor(async () => {
    const bytes = await store.readBytes(null, termsFile(id, fileId)).catch(() => null);
    if (!bytes) throw new Error(`no terms stored for ${fileId}`);
    return bytes;
  }, SETTLED);
}

describe("the search terms stored beside each chunk file", () => {
  it("are made on the first opening; a later page ranks from them alone, as the page did", async () => {
    const docs = [doc("a", 0, 40), doc("b", 40, 25)];
    const { store, id } = await baseWith(docs);
    const first = createKnowledgeIndex({ storeAfterMs: 0, startWorker: fakeWorker().start });
    await first.open(store, id);
    for (const d of docs) {
      const chunkFile = (await store.read(null, `knowledge/${id}/index/${d.id}.json`))!;
      const terms = decodeTerms(await storedTerms(store, id, d.id), await chunkStamp(chunkFile));
      expect(terms?.lengths).toHaveLength(d.chunks.length);
    }
    first.dispose();

    const fake = fakeWorker();
    const later = createKnowledgeIndex({ storeAfterMs: 0, startWorker: fake.start });
    await expectSameRanking(await later.open(store, id), docs);
    // The stored terms were taken as they are.
    const handed = fake.started[0].requests.filter((r) => r.type === "terms");
    expect(handed.map((r) => r.key)).toEqual([`${id}/a`, `${id}/b`]);
    expect(fake.started[0].replies.filter((r) => r.ok && r.loaded)).not.toHaveLength(0);
    // Nothing was made again, so nothing is stored again.
    expect(fake.started[0].replies.filter((r) => r.ok && r.terms)).toEqual([]);
    later.dispose();
  });

  it.each([
    { case: "damaged", spoil: async () => new Uint8Array([0x50, 0x4b, 0x54, 1, 9, 9, 9]) },
    { case: "made from another document", spoil: async (read: (f: string) => Promise<Uint8Array>) => read("a") },
    {
      case: "of another tokeniser version",
      spoil: async (read: (f: string) => Promise<Uint8Array>) => {
        const bytes = (await read("b")).slice();
        bytes[3] = 0;
        return bytes;
      },
    },
  ])("are made and stored again when $case", async ({ spoil }) => {
    const docs = [doc("a", 0, 30), doc("b", 30, 30)];
    const { store, id } = await baseWith(docs);
    const first = createKnowledgeIndex({ storeAfterMs: 0, startWorker: fakeWorker().start });
    await first.open(store, id);
    const read = (fileId: string) => storedTerms(store, id, fileId);
    const good = await read("b");
    await read("a");
    first.dispose();
    await store.writeBytes(termsFile(id, "b"), await spoil(read));

    const fake = fakeWorker();
    const later = createKnowledgeIndex({ storeAfterMs: 0, startWorker: fake.start });
    await expectSameRanking(await later.open(store, id), docs);
    expect(fake.started[0].replies.filter((r) => r.ok && r.terms)).toHaveLength(1);
    await vi.waitFor(async () => expect(await read("b")).toEqual(good), SETTLED);
    later.dispose();
  });

  it("made from a chunk file that changed since are made again once it is read, while the index is unused", async () => {
    const docs = [doc("a", 0, 30), doc("b", 30, 30)];
    const { store, id } = await baseWith(docs);
    const first = createKnowledgeIndex({ storeAfterMs: 0, startWorker: fakeWorker().start });
    await first.open(store, id);
    await storedTerms(store, id, "b");
    first.dispose();
    // Another program writes the document again: same id and same size, other words.
    const swap = (text: string) => text.replace(/fattura/g, "cliente");
    const changed = { ...docs[1], chunks: docs[1].chunks.map((c) => ({ ...c, text: swap(c.text) })) };
    const chunkFile = `knowledge/${id}/index/b.json`;
    await store.write(null, chunkFile, swap((await store.read(null, chunkFile))!));
    const fake = fakeWorker();
    const later = createKnowledgeIndex({ storeAfterMs: 0, startWorker: fake.start, checkAfterMs: 50 });
    const opened = await later.open(store, id);
    // The size matches, so the terms serve the opening; the chunk files are read only once the
    // index has not been used for a while, and the digest tells the changed one apart: its terms
    // are made again.
    expect(fake.started[0].requests.filter((r) => r.type === "load")).toEqual([]);
    const made = () => fake.started[0].replies.filter((r) => r.ok && r.terms).length;
    await vi.waitFor(() => expect(made()).toBe(1), SETTLED);
    await expectSameRanking(opened, [docs[0], changed]);
    later.dispose();
  });

  it("quote a chunk file's own texts once it is read: a changed one is ranked again", async () => {
    const docs = [doc("a", 0, 30), doc("b", 30, 30)];
    const files = docs.map((d) => JSON.stringify(d));
    const work = createIndexWork();
    let id = 1;
    const stored = await Promise.all(
      docs.map(async (d, i) => encodeTerms(documentTerms(d), await chunkStamp(files[i]), files[i].length)),
    );
    for (const [i, d] of docs.entries())
      expect(
        await work({ id: id++, type: "terms", key: d.id, terms: stored[i], size: files[i].length, identity: "" }),
      ).toEqual(expect.objectContaining({ loaded: true }));
    // Another program rewrote b to the same size: its stored terms still name that size.
    const swap = (text: string) => text.replace(/fattura/g, "cliente");
    const changed = { ...docs[1], chunks: docs[1].chunks.map((c) => ({ ...c, text: swap(c.text) })) };
    const search = { type: "search" as const, keys: ["a", "b"], query: "fattura", limit: 1000 };
    const first = await work({ id: id++, ...search });
    const quoted = (key: string) => expect.objectContaining({ key });
    expect(first).toEqual(expect.objectContaining({ quotes: expect.arrayContaining([quoted("a"), quoted("b")]) }));
    await work({ id: id++, type: "load", key: "a", data: files[0], terms: null });
    const remade = await work({ id: id++, type: "load", key: "b", data: swap(files[1]), terms: null });
    expect(remade).toEqual(expect.objectContaining({ loaded: true, store: true }));
    expect(await work({ id, ...search })).toEqual(
      expect.objectContaining({ sources: searchChunksUncached([docs[0], changed], "fattura", 1000) }),
    );
  });

  it.each([
    { case: "its own stored terms of the same identity", loads: [["good", "v1"]], then: null },
    { case: "its own stored terms of another identity", loads: [["good", "v2"]], then: ["v2", 0] },
    { case: "no stored terms", loads: [["none", "v1"]], then: ["v1", 2] },
    { case: "its own stored terms, pieces asked for", loads: [["good", "v1", true]], then: ["v1", 2] },
    {
      case: "no stored terms, then read again before storing",
      loads: [
        ["none", "v1"],
        ["good", "v3"],
      ],
      then: ["v3", 2],
    },
    { case: "no stored terms, then forgotten", loads: [["none", "v1"], ["forget"]], then: null },
  ] as const)("are handed out once, after a reading with $case", async ({ loads, then }) => {
    const d = doc("a", 0, 40);
    const file = JSON.stringify(d);
    const good = encodeTerms(documentTerms(d), await chunkStamp(file), file.length, "v1");
    const work = createIndexWork();
    let id = 1;
    for (const [terms, identity, pieces] of loads) {
      if (terms === "forget") await work({ id: id++, type: "forget", keys: ["a"] });
      else {
        const handed = terms === "good" ? good : null;
        const request = {
          type: "load",
          key: "a",
          data: file,
          terms: handed,
          size: file.length,
          identity,
          pieces,
        } as const;
        expect(await work({ id: id++, ...request })).toEqual(expect.objectContaining({ loaded: true }));
      }
    }
    const stored = async () => {
      const reply = await work({ id: id++, type: "stored", key: "a" });
      return reply.ok && reply.terms ? [readStoredTerms(reply.terms)?.identity, reply.pieces?.length] : null;
    };
    expect(await stored()).toEqual(then);
    expect(await stored()).toBeNull();
  });

  it("go with their document: removing or replacing it removes them", async () => {
    const docs = [doc("a", 0, 5), doc("b", 5, 5)];
    const { store, id } = await baseWith(docs);
    const index = createKnowledgeIndex({ storeAfterMs: 0, startWorker: fakeWorker().start });
    await index.open(store, id);
    await storedTerms(store, id, "a");
    await storedTerms(store, id, "b");
    await expect(store.readBytes(null, `knowledge/${id}/texts/a/0.bin`)).resolves.toBeTruthy();
    await removeKnowledgeFile(store, id, "a");
    const replacement = { ...doc("b2", 9, 5), name: "b.txt" };
    await addKnowledgeFile(store, id, { name: "b.txt", size: 1 }, replacement, new Uint8Array());
    for (const path of ["a", "b"].flatMap((fileId) => [termsFile(id, fileId), `knowledge/${id}/texts/${fileId}/0.bin`]))
      await expect(store.readBytes(null, path), path).rejects.toBeTruthy();
    index.dispose();
  });

  // On a data folder on disk the terms name the chunk file's identity (device, inode, size and
  // times). A document edited in place to the same size keeps its inode and size: only the times
  // tell that the terms and the text pieces beside them are of the text it no longer holds.
  it("on disk, are not trusted for a chunk file edited in place to the same size: its old text is never quoted", async () => {
    const facade = createNodeFacade();
    try {
      const docs = [doc("a", 0, 30), doc("b", 30, 30)];
      const base = await createKnowledgeBase(facade, "Manuali");
      for (const d of docs) await addKnowledgeFile(facade, base.id, { name: d.name, size: 1 }, d, new Uint8Array());
      const first = createKnowledgeIndex({ storeAfterMs: 0, startWorker: fakeWorker().start });
      await expectSameRanking(await first.open(facade, base.id), docs);
      for (const d of docs) await storedTerms(facade, base.id, d.id);
      first.dispose();

      const swap = (text: string) => text.replace(/fattura/g, "cliente");
      const changed = { ...docs[1], chunks: docs[1].chunks.map((c) => ({ ...c, text: swap(c.text) })) };
      const chunkFile = join(facade.dataFolder, `knowledge/${base.id}/index/b.json`);
      const before = statSync(chunkFile);
      writeFileSync(chunkFile, swap(readFileSync(chunkFile, "utf8")));
      // A later time, also where the file system's clock is coarser than the test is quick.
      utimesSync(chunkFile, before.atime, new Date(before.mtimeMs + 2_000));
      expect([statSync(chunkFile).ino, statSync(chunkFile).size]).toEqual([before.ino, before.size]);

      const later = createKnowledgeIndex({ storeAfterMs: 0, startWorker: fakeWorker().start });
      await expectSameRanking(await later.open(facade, base.id), [docs[0], changed]);
      later.dispose();
    } finally {
      facade.dispose();
    }
  });
});

const pieceFile = (id: string, fileId: string, piece: number) => `knowledge/${id}/texts/${fileId}/${piece}.bin`;

/** The store with its reads noted; with `chunkFiles` false, a chunk file's read never settles. */
function watched(store: Awaited<ReturnType<typeof baseWith>>["store"]) {
  const reads: string[] = [];
  let chunkFiles = true;
  const note = <T>(path: string, read: () => Promise<T>): Promise<T> => {
    reads.push(path);
    return chunkFiles || !path.includes("/index/") ? read() : new Promise<T>(() => undefined);
  };
  return {
    reads,
    blockChunkFiles: () => void (chunkFiles = false),
    store: {
      ...store,
      read: (root: string | null, path: string) => note(path, () => store.read(root, path)),
      readBytes: (root: string | null, path: string) => note(path, () => store.readBytes(root, path)),
    },
  };
}

/** A base whose documents' terms and text pieces a first page has stored. */
async function storedBase(docs: KnowledgeFile[]) {
  const { store, id } = await baseWith(docs);
  const first = createKnowledgeIndex({ storeAfterMs: 0, startWorker: fakeWorker().start });
  await first.open(store, id);
  for (const d of docs) await storedTerms(store, id, d.id);
  first.dispose();
  return { store, id };
}

describe("the chunk texts stored in pieces beside the terms", () => {
  it("let a later page answer from its stored terms and pieces alone, reading only the pieces it quotes", async () => {
    const docs = [doc("a", 0, 70), doc("b", 70, 40)];
    const { store, id } = await storedBase(docs);
    const watch = watched(store);
    watch.blockChunkFiles();
    const later = createKnowledgeIndex({ storeAfterMs: 0, startWorker: fakeWorker().start });
    const opened = await later.open(watch.store, id);
    const best = await opened.search("fattura", 1);
    expect(best).toEqual(searchChunksUncached(docs, "fattura", 1));
    expect(watch.reads.filter((p) => p.includes("/texts/"))).toEqual([
      pieceFile(
        id,
        best[0].docId,
        Math.floor(docs.find((d) => d.id === best[0].docId)!.chunks.findIndex((c) => c.i === best[0].chunk) / 32),
      ),
    ]);
    await expectSameRanking(opened, docs);
    expect(watch.reads.filter((p) => p.includes("/index/"))).toEqual([]);
    later.dispose();
  });

  it.each([
    { case: "missing", spoil: async () => null },
    { case: "damaged", spoil: async (b: Uint8Array) => b.subarray(0, b.length - 1) },
    { case: "of another document", spoil: async (_: Uint8Array, other: Uint8Array) => other },
    { case: "not yet stored (terms of the older version)", spoil: async () => null, older: true },
  ])("are read from the chunk file and stored again when $case", async ({ spoil, older }) => {
    const docs = [doc("a", 0, 40), doc("b", 40, 40)];
    const { store, id } = await storedBase(docs);
    const good = await store.readBytes(null, pieceFile(id, "b", 1));
    const spoilt = await spoil(good, await store.readBytes(null, pieceFile(id, "a", 1)));
    await store.remove(null, pieceFile(id, "b", 1));
    if (spoilt) await store.writeBytes(pieceFile(id, "b", 1), spoilt);
    if (older) {
      const terms = (await storedTerms(store, id, "b")).slice();
      terms[3] = 1;
      await store.writeBytes(termsFile(id, "b"), terms);
    }

    const later = createKnowledgeIndex({ storeAfterMs: 0, startWorker: fakeWorker().start });
    await expectSameRanking(await later.open(store, id), docs);
    const stored = () => store.readBytes(null, pieceFile(id, "b", 1)).catch(() => new Uint8Array());
    await vi.waitFor(async () => expect(await stored()).toEqual(good), SETTLED);
    expect(readStoredTerms(await storedTerms(store, id, "b"))?.withTexts).toBe(true);
    later.dispose();

    // Stored again, they serve the next page without the chunk files.
    const watch = watched(store);
    watch.blockChunkFiles();
    const next = createKnowledgeIndex({ storeAfterMs: 0, startWorker: fakeWorker().start });
    await expectSameRanking(await next.open(watch.store, id), docs);
    next.dispose();
  });
});

/** Where the stored forms of a document go, in the order its store writes them. */
const storedFiles = (id: string, d: KnowledgeFile) => [
  ...Array.from({ length: Math.ceil(d.chunks.length / 32) }, (_, piece) => pieceFile(id, d.id, piece)),
  termsFile(id, d.id),
];

/**
 * The store with its writes of stored forms noted as they land; `hold` makes the next write (to
 * `path`, when given) wait until `release`, which lets it land or, with `fail`, fail as a
 * program ended meanwhile would.
 */
function noted(store: Awaited<ReturnType<typeof baseWith>>["store"]) {
  const landed: string[] = [];
  const waiting: string[] = [];
  let gate: { path?: string; wait: Promise<boolean>; open: (lands: boolean) => void } | null = null;
  return {
    landed,
    waiting,
    hold(path?: string) {
      let open = (_: boolean) => undefined as void;
      gate = { path, wait: new Promise<boolean>((r) => (open = r)), open };
    },
    release(fail = false) {
      const held = gate;
      gate = null;
      held?.open(!fail);
    },
    store: {
      ...store,
      writeBytes: async (path: string, data: Uint8Array) => {
        if (gate && (gate.path ?? path) === path) {
          waiting.push(path);
          const lands = await gate.wait;
          waiting.splice(waiting.indexOf(path), 1);
          if (!lands) throw new Error("fermato");
        }
        await store.writeBytes(path, data);
        landed.push(path);
      },
    },
  };
}

/** Stored terms that name this chunk file (its digest and size) and have their pieces beside them. */
async function expectStampedTerms(store: Awaited<ReturnType<typeof baseWith>>["store"], id: string, d: KnowledgeFile) {
  const chunkFile = (await store.read(null, `knowledge/${id}/index/${d.id}.json`))!;
  const stored = readStoredTerms(await store.readBytes(null, termsFile(id, d.id)));
  expect(stored?.stamp).toEqual(await chunkStamp(chunkFile));
  expect(stored?.size).toBe((await knowledgeChunkSizes(store, id)).get(d.id));
  expect(stored?.withTexts).toBe(true);
  expect(stored?.terms).toEqual(documentTerms(d));
}

describe("the stored forms of terms made for a question", () => {
  const STORE_MS = 3_000;
  // The test keeps the clock, so "not used for a while" is exact on any machine; the worker's
  // messages go in microtasks, which the clock does not hold.
  beforeEach(() => void vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance"] }));
  afterEach(() => void vi.useRealTimers());
  const quickWorker = () => fakeWorker(undefined, queueMicrotask);

  it("are stored only once the index is idle after the question: one document at a time, whole and stamped", async () => {
    const docs = [doc("a", 0, 70), doc("b", 70, 40)];
    const { store, id } = await baseWith(docs);
    const watch = noted(store);
    const fake = quickWorker();
    const index = createKnowledgeIndex({ startWorker: fake.start, storeAfterMs: STORE_MS });
    // The question is answered from the terms the worker made, before anything is encoded or stored.
    const opened = await index.open(watch.store, id);
    await expectSameRanking(opened, docs);
    const encoded = () => fake.started[0].requests.filter((r) => r.type === "stored");
    expect(watch.landed).toEqual([]);
    expect(encoded()).toEqual([]);
    // Each use of the index puts them off.
    await vi.advanceTimersByTimeAsync(STORE_MS - 10);
    await opened.search("fattura", 1);
    await vi.advanceTimersByTimeAsync(STORE_MS - 10);
    expect(watch.landed).toEqual([]);
    expect(encoded()).toEqual([]);
    await vi.waitFor(() => expect(watch.landed).toHaveLength(7), SETTLED);
    // Through the one write queue, a document after the other, each one's pieces before its terms.
    expect(watch.landed).toEqual([...storedFiles(id, docs[0]), ...storedFiles(id, docs[1])]);
    for (const d of docs) await expectStampedTerms(store, id, d);
    index.dispose();

    // They serve the next page without the chunk files.
    const later = watched(store);
    later.blockChunkFiles();
    const next = createKnowledgeIndex({ startWorker: quickWorker().start });
    await expectSameRanking(await next.open(later.store, id), docs);
    next.dispose();
  });

  it("answer a question asked while they are stored as the page did, and wait again after it", async () => {
    const docs = [doc("a", 0, 40), doc("b", 40, 40), doc("c", 80, 10)];
    const { store, id } = await baseWith(docs);
    const watch = noted(store);
    const index = createKnowledgeIndex({ startWorker: quickWorker().start, storeAfterMs: STORE_MS });
    await expectSameRanking(await index.open(watch.store, id), docs);
    watch.hold();
    await vi.advanceTimersByTimeAsync(STORE_MS);
    await vi.waitFor(() => expect(watch.waiting).toEqual([pieceFile(id, "a", 0)]), SETTLED);
    const asked = performance.now();
    await expectSameRanking(await index.open(watch.store, id), docs);
    watch.release();
    // The document being stored is finished; the next waits for the index to be idle again.
    await vi.waitFor(() => expect(watch.landed).toEqual(storedFiles(id, docs[0])), SETTLED);
    await vi.advanceTimersByTimeAsync(asked + STORE_MS - 10 - performance.now());
    expect(watch.landed).toEqual(storedFiles(id, docs[0]));
    const all = docs.flatMap((d) => storedFiles(id, d));
    await vi.waitFor(() => expect(watch.landed).toHaveLength(all.length), SETTLED);
    expect(watch.landed).toEqual(all);
    for (const d of docs) await expectStampedTerms(store, id, d);
    index.dispose();
  });

  it("of a base no longer held are stored before the worker forgets it, however many bases follow", async () => {
    const bases = await Promise.all(Array.from({ length: HELD_BASES + 2 }, (_, b) => baseWith([doc(`d${b}`, b, 5)])));
    const fake = quickWorker();
    const index = createKnowledgeIndex({ startWorker: fake.start, storeAfterMs: STORE_MS });
    // One question in each base, one after the other, well within the wait.
    for (const { store, id } of bases) {
      await (await index.open(store, id)).search("fattura", 1);
      await vi.advanceTimersByTimeAsync(100);
    }
    const requests = () => fake.started[0].requests;
    expect(requests().filter((r) => r.type === "forget")).toEqual([]);
    await vi.advanceTimersByTimeAsync(STORE_MS);
    await vi.waitFor(() => expect(requests().filter((r) => r.type === "stored")).toHaveLength(bases.length), SETTLED);
    for (const [b, { store, id }] of bases.entries()) await expectStampedTerms(store, id, doc(`d${b}`, b, 5));
    // Only then are the two bases used longest ago forgotten, each after its terms went out.
    const order = requests()
      .filter((r) => r.type === "stored" || r.type === "forget")
      .map((r) => (r.type === "forget" ? `forget ${r.keys.join(",")}` : `stored ${r.key}`));
    const first = `${bases[0].id}/d0`;
    const second = `${bases[1].id}/d1`;
    expect(order.filter((line) => line.startsWith("forget"))).toEqual([`forget ${first}`, `forget ${second}`]);
    expect(order.indexOf(`forget ${first}`)).toBeGreaterThan(order.indexOf(`stored ${first}`));
    expect(order.indexOf(`forget ${second}`)).toBeGreaterThan(order.indexOf(`stored ${second}`));
    index.dispose();
  });

  it.each([
    { end: "before anything is stored", at: null },
    { end: "after a document's pieces, before its terms", at: "terms" },
    { end: "while a document's pieces are written", at: "piece" },
  ] as const)("a program ended $end leaves a base the next one opens and stores right", async ({ at }) => {
    const docs = [doc("a", 0, 70), doc("b", 70, 40)];
    const { store, id } = await baseWith(docs);
    const watch = noted(store);
    const index = createKnowledgeIndex({ startWorker: quickWorker().start, storeAfterMs: STORE_MS });
    await expectSameRanking(await index.open(watch.store, id), docs);
    if (at) {
      const stopAt = at === "terms" ? termsFile(id, "a") : pieceFile(id, "a", 1);
      const files = storedFiles(id, docs[0]);
      watch.hold(stopAt);
      await vi.advanceTimersByTimeAsync(STORE_MS);
      await vi.waitFor(() => expect(watch.waiting).toEqual([stopAt]), SETTLED);
      expect(watch.landed).toEqual(files.slice(0, files.indexOf(stopAt)));
    }
    index.dispose();
    // What was being written never lands.
    watch.release(true);
    await vi.advanceTimersByTimeAsync(2 * STORE_MS);
    await expect(store.readBytes(null, termsFile(id, "a"))).rejects.toBeTruthy();

    const fake = quickWorker();
    const next = createKnowledgeIndex({ startWorker: fake.start, storeAfterMs: STORE_MS });
    await expectSameRanking(await next.open(store, id), docs);
    await vi.advanceTimersByTimeAsync(STORE_MS);
    // Without terms, each document was read from its chunk file.
    expect(fake.started[0].requests.filter((r) => r.type === "load").map((r) => r.key)).toEqual([`${id}/a`, `${id}/b`]);
    await vi.waitFor(
      () => expect(fake.started[0].requests.filter((r) => r.type === "stored")).toHaveLength(2),
      SETTLED,
    );
    await vi.waitFor(async () => {
      for (const d of docs) await expectStampedTerms(store, id, d);
    }, SETTLED);
    next.dispose();
  });
});
