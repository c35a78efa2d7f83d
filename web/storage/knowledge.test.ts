import { describe, expect, it } from "vitest";
import { createNodeFacade } from "../../tests/support/node-facade";
import { encodeChunkFile } from "./chunkFile";
import { addKnowledgeFile, createKnowledgeBase, loadKnowledgeBase, loadKnowledgeFiles } from "./knowledge";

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
