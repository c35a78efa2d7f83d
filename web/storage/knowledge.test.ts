import { describe, expect, it } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { encodeChunkFile } from "./chunkFile";
import {
  addKnowledgeFile,
  createKnowledgeBase,
  loadKnowledgeBase,
  loadKnowledgeFiles,
  removeKnowledgeFile,
  storeKnowledgeTerms,
} from "./knowledge";
import type { KnowledgeFile } from "./records";

// Kept apart from the tools' tests: those load pdf.js's Node build, whose polyfills make every
// later JSON.stringify of megabytes in the same file about twenty times slower.
describe("addKnowledgeFile", () => {
  it("stores a document only when its chunk file can be read back whole for search", async () => {
    const facade = createNodeFacade();
    try {
      const base = await createKnowledgeBase(facade, "Registri");
      const refusal =
        /^Il testo del documento è troppo grande per la ricerca \(2\d MiB una volta diviso in parti, massimo 20 MiB\): dividilo in documenti più piccoli\.$/;

      const text = "Registro del porto.\nParola finale: zafferano.";
      const small = { id: "s", name: "breve.log", size: text.length, addedAt: 1, chunks: [{ i: 0, text }] };
      // In the stored form the document worker makes.
      await addKnowledgeFile(facade, base.id, small, encodeChunkFile(small), new Uint8Array(3));
      const [stored] = await loadKnowledgeFiles(facade, base.id);
      expect(stored.chunks).toEqual([{ i: 0, text }]);

      // Chunks whose stored form passes 20 MiB (documents of 12, 18 and 24 MB are added in the
      // real program by the WebKit tests).
      const chunks = Array.from({ length: 21 }, (_, i) => ({ i, text: "x".repeat(1 << 20) }));
      const built = { id: "f", name: "grande.log", size: 1, addedAt: 0, chunks };
      await expect(addKnowledgeFile(facade, base.id, built, built, new Uint8Array(3))).rejects.toThrow(refusal);
      expect((await loadKnowledgeBase(facade, base.id))?.files.map((f) => f.name)).toEqual(["breve.log"]);
    } finally {
      facade.dispose();
    }
  });
});

/**
 * A disk that stops at the `cut`-th write or removal: that call and every later one fail, as
 * after a kill or on a full disk. Reads go on.
 */
function cutAfter(store: NodeFacade, cut: number): NodeFacade {
  let calls = 0;
  const stop =
    <A extends unknown[], R>(call: (...args: A) => Promise<R>) =>
    (...args: A): Promise<R> =>
      ++calls >= cut ? Promise.reject(new Error("No space left on device (os error 28)")) : call(...args);
  return {
    ...store,
    write: stop(store.write),
    writeBytes: stop(store.writeBytes),
    writeIf: stop(store.writeIf),
    writeBytesIf: stop(store.writeBytesIf),
    remove: stop(store.remove),
  };
}

describe("replacing and removing a document", () => {
  const version = (id: string, words: string): KnowledgeFile => ({
    id,
    name: "guida.md",
    size: words.length,
    addedAt: 1,
    chunks: words.split(" ").map((text, i) => ({ i, text })),
  });
  const OLD = version("vecchio", "porto faro molo");
  const NEW = version("nuovo", "vela remo");
  const bytes = (file: KnowledgeFile) => new TextEncoder().encode(file.chunks.map((c) => c.text).join(" "));

  /** A base holding the old version with its terms and text pieces, as the index stores them. */
  async function placed(store: NodeFacade): Promise<string> {
    const base = await createKnowledgeBase(store, "Porto");
    await addKnowledgeFile(store, base.id, OLD, encodeChunkFile(OLD), bytes(OLD));
    await storeKnowledgeTerms(store, base.id, OLD.id, new Uint8Array([1]), [new Uint8Array([2])]);
    return base.id;
  }

  /** What a new start finds: the listed documents with the chunks their question would search. */
  async function found(folder: string, id: string): Promise<[string, number, string[]][]> {
    const fresh = createNodeFacade(folder);
    const base = await loadKnowledgeBase(fresh, id);
    const files = await loadKnowledgeFiles(fresh, id);
    return (base?.files ?? []).map((entry) => {
      const file = files.find((f) => f.id === entry.id);
      return [entry.id, entry.chunkCount, file?.chunks.map((c) => c.text) ?? []];
    });
  }

  const whole = (file: KnowledgeFile): [string, number, string[]] => [
    file.id,
    file.chunks.length,
    file.chunks.map((c) => c.text),
  ];

  it("keeps the old version until the new one is listed, whatever call the disk stops at", async () => {
    // The order of the calls: the new chunk file and bytes, the list, then the old version's files.
    const traced = createNodeFacade();
    try {
      const id = await placed(traced);
      traced.log.length = 0;
      await addKnowledgeFile(traced, id, NEW, encodeChunkFile(NEW), bytes(NEW));
      const dir = `knowledge/${id}`;
      expect(traced.log).toEqual([
        `bytes ${dir}/index/nuovo.json`,
        `bytes ${dir}/files/guida.md`,
        `write ${dir}/knowledge.json`,
        `remove ${dir}/index/vecchio.json`,
        `remove ${dir}/terms/vecchio.bin`,
        `remove ${dir}/texts/vecchio`,
      ]);
      expect(await found(traced.dataFolder, id)).toEqual([whole(NEW)]);
      for (let cut = 1; cut <= traced.log.length; cut++) {
        const store = createNodeFacade();
        try {
          const base = await placed(store);
          await addKnowledgeFile(cutAfter(store, cut), base, NEW, encodeChunkFile(NEW), bytes(NEW)).catch(() => null);
          const after = await found(store.dataFolder, base);
          expect([[whole(OLD)], [whole(NEW)]], `the disk stopped at call ${cut}`).toContainEqual(after);
        } finally {
          store.dispose();
        }
      }
    } finally {
      traced.dispose();
    }
  });

  it("takes a removed document out of the list before its files, whatever call the disk stops at", async () => {
    const traced = createNodeFacade();
    try {
      const id = await placed(traced);
      traced.log.length = 0;
      await removeKnowledgeFile(traced, id, OLD.id);
      const dir = `knowledge/${id}`;
      expect(traced.log).toEqual([
        `write ${dir}/knowledge.json`,
        `remove ${dir}/files/guida.md`,
        `remove ${dir}/index/vecchio.json`,
        `remove ${dir}/terms/vecchio.bin`,
        `remove ${dir}/texts/vecchio`,
      ]);
      for (let cut = 1; cut <= traced.log.length; cut++) {
        const store = createNodeFacade();
        try {
          const base = await placed(store);
          await removeKnowledgeFile(cutAfter(store, cut), base, OLD.id).catch(() => null);
          expect([[whole(OLD)], []], `the disk stopped at call ${cut}`).toContainEqual(
            await found(store.dataFolder, base),
          );
        } finally {
          store.dispose();
        }
      }
    } finally {
      traced.dispose();
    }
  });

  it("lists only the documents whose chunk file is there", async () => {
    const store = createNodeFacade();
    try {
      const id = await placed(store);
      await addKnowledgeFile(store, id, { ...NEW, name: "altro.md" }, { ...NEW, name: "altro.md" }, bytes(NEW));
      await store.remove(null, `knowledge/${id}/index/${OLD.id}.json`);
      expect(await found(store.dataFolder, id)).toEqual([whole(NEW)]);
    } finally {
      store.dispose();
    }
  });
});
