// Knowledge search per turn over a base of 10,000 chunks: the documents' chunks loaded and the
// best chunks ranked for the turn's message, once with the chunks read and tokenised again (the
// uncached form) and once with the chunks and their tokens kept in memory. Both must give the
// same sources. Target: under 100 ms per turn with the kept tokens. Run by
// bench/knowledge-search.sh.
import { createMemoryStorage, createPreviewBackend } from "../web/backend/preview";
import { addKnowledgeFile, createKnowledgeBase, loadKnowledgeFiles } from "../web/storage/knowledge";
import type { KnowledgeFile } from "../web/storage/records";
import { searchChunks, searchChunksUncached } from "../web/tools/knowledge";

const DOCS = 100;
const CHUNKS_PER_DOC = 100;
const TURNS = 10;
const TARGET_MS = 100;

const WORDS = (
  "fattura pagamento scadenza cliente fornitore magazzino ordine consegna ritardo prezzo sconto " +
  "contratto garanzia assistenza ricambio motore pompa valvola pressione temperatura manutenzione " +
  "procedura sicurezza controllo verifica collaudo installazione configurazione rete server backup " +
  "città perché qualità quantità capacità responsabilità attività società"
).split(" ");

function chunkText(seed: number): string {
  let x = seed * 2654435761;
  const words: string[] = [];
  while (words.join(" ").length < 1100) {
    x = (x * 1103515245 + 12345) % 2147483648;
    words.push(WORDS[x % WORDS.length]);
    if (x % 11 === 0) words.push("il", "della", "è");
  }
  return words.join(" ") + ".";
}

function document(d: number): KnowledgeFile {
  const chunks = Array.from({ length: CHUNKS_PER_DOC }, (_, i) => ({ i, text: chunkText(d * CHUNKS_PER_DOC + i) }));
  return { id: `doc-${d}`, name: `manuale-${d}.txt`, size: 0, addedAt: 0, chunks };
}

const QUESTIONS = [
  "Quando scade il pagamento della fattura del fornitore?",
  "Come si configura il backup del server di rete?",
  "Qual è la procedura di sicurezza per la manutenzione della pompa?",
  "Perché la consegna dell'ordine è in ritardo?",
  "Che garanzia copre il ricambio del motore?",
  "La pressione della valvola e la temperatura durante il collaudo",
  "responsabilità della società per la qualità",
  "sconto sul prezzo del contratto di assistenza",
  "installazione e verifica della configurazione",
  "capacità del magazzino e quantità in ordine",
];

async function main(): Promise<void> {
  const host = { openTab: () => undefined, inBackground: () => false, notify: async () => undefined, fetch };
  const storage = createMemoryStorage();
  const build = createPreviewBackend(storage, host);
  const base = await createKnowledgeBase(build, "Manuali");
  for (let d = 0; d < DOCS; d++) {
    await addKnowledgeFile(build, base.id, { name: `manuale-${d}.txt`, size: 0 }, document(d), new Uint8Array());
  }

  // Uncached: each turn reads every chunk file (a store that has kept nothing) and tokenises every chunk.
  const uncached: string[] = [];
  let uncachedMs = 0;
  for (let t = 0; t < TURNS; t++) {
    const started = performance.now();
    const docs = await loadKnowledgeFiles(createPreviewBackend(storage, host), base.id);
    uncached.push(JSON.stringify(searchChunksUncached(docs, QUESTIONS[t])));
    uncachedMs += performance.now() - started;
  }

  // Kept: one store for the page's life; the first turn reads and tokenises, the others reuse.
  const page = createPreviewBackend(storage, host);
  const warm = performance.now();
  searchChunks(await loadKnowledgeFiles(page, base.id), "avvio");
  const firstMs = performance.now() - warm;
  const cached: string[] = [];
  let cachedMs = 0;
  for (let t = 0; t < TURNS; t++) {
    const started = performance.now();
    const docs = await loadKnowledgeFiles(page, base.id);
    cached.push(JSON.stringify(searchChunks(docs, QUESTIONS[t])));
    cachedMs += performance.now() - started;
  }

  const chunks = DOCS * CHUNKS_PER_DOC;
  const perUncached = uncachedMs / TURNS;
  const perCached = cachedMs / TURNS;
  console.log(`knowledge search per turn over ${chunks} chunks, ${TURNS} turns`);
  console.log(`  uncached (read and tokenise every chunk): ${perUncached.toFixed(1)} ms`);
  console.log(`  first turn of the page (fills the memory): ${firstMs.toFixed(1)} ms`);
  console.log(
    `  kept chunks and tokens: ${perCached.toFixed(1)} ms (target < ${TARGET_MS} ms) ${perCached < TARGET_MS ? "ok" : "TOO SLOW"}`,
  );
  console.log(`  ratio uncached / kept: ${(perUncached / perCached).toFixed(1)}x`);
  const same = uncached.every((text, i) => text === cached[i]);
  console.log(`  same sources in both forms: ${same ? "yes" : "NO"}`);
  if (!same || perCached >= TARGET_MS) process.exitCode = 1;
}

// The page's task scheduler leaves Node free to exit while a step waits on it, which would end
// the run silently half-way with a success code: a timer keeps Node running until main is done.
const keepAlive = setInterval(() => undefined, 1 << 30);
main()
  .catch((err: unknown) => {
    console.error(err);
    process.exitCode = 1;
  })
  .finally(() => clearInterval(keepAlive));
