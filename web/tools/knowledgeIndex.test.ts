import { describe, expect, it } from "vitest";
import { createMemoryStorage, createPreviewBackend } from "../backend/preview";
import { addKnowledgeFile, createKnowledgeBase, removeKnowledgeFile } from "../storage/knowledge";
import type { KnowledgeFile } from "../storage/records";
import { searchChunksUncached } from "./knowledge";
import { createKnowledgeIndex, HELD_BASES, type IndexWorker } from "./knowledgeIndex";
import { createIndexWork, parseKnowledgeFile, type KnowledgeRequest } from "./knowledgeIndexWork";

const host = { openTab: () => undefined, inBackground: () => false, notify: async () => undefined, fetch };

const WORDS = "fattura costo consegna ritardo perché perche città magazzino ordine cliente prezzo sconto".split(" ");
const text = (seed: number) =>
  Array.from({ length: 10 + (seed % 9) }, (_, k) => WORDS[(seed * 7 + k * k) % WORDS.length]).join(" ");

function doc(id: string, from: number, count: number): KnowledgeFile {
  const chunks = Array.from({ length: count }, (_, i) => ({ i, text: text(from + i) }));
  return { id, name: `${id}.txt`, size: 1, addedAt: 0, chunks };
}

async function baseWith(docs: KnowledgeFile[]) {
  const store = createPreviewBackend(createMemoryStorage(), host);
  const base = await createKnowledgeBase(store, "Manuali");
  for (const d of docs) await addKnowledgeFile(store, base.id, { name: d.name, size: 1 }, d, new Uint8Array());
  return { store, id: base.id };
}

interface FakeWorker extends IndexWorker {
  requests: KnowledgeRequest[];
  terminated: boolean;
}

/** The worker's own work behind message passing, with a fault where `broken` says. */
function fakeWorker(broken: (request: KnowledgeRequest) => "error" | "silent" | undefined = () => undefined) {
  const started: FakeWorker[] = [];
  const start = (): IndexWorker => {
    const work = createIndexWork();
    const worker: FakeWorker = {
      requests: [],
      terminated: false,
      onmessage: null,
      onerror: null,
      postMessage(request) {
        worker.requests.push(request);
        setTimeout(() => {
          if (worker.terminated) return;
          const fault = broken(request);
          if (fault === "error") worker.onerror?.({ message: "crash" } as ErrorEvent);
          else if (fault === undefined) worker.onmessage?.({ data: structuredClone(work(request)) } as MessageEvent);
        }, 0);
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

  it("keeps a few bases: opening one more forgets the one used longest ago", async () => {
    const fake = fakeWorker();
    const index = createKnowledgeIndex({ startWorker: fake.start });
    const bases = await Promise.all(Array.from({ length: HELD_BASES + 1 }, (_, b) => baseWith([doc(`d${b}`, b, 3)])));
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
    expect(reasons).toHaveLength(1);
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
});
