import { describe, expect, it, vi } from "vitest";
import type { KnowledgeFile } from "../storage/records";
import { minimalDocx, minimalPdf } from "../../tests/support/documents";
import {
  buildKnowledgeFile,
  chunkText,
  knowledgeFileTypes,
  searchChunks,
  searchChunksUncached,
  prepareKnowledgeSearch,
  tokenizeBySplitting,
  tokenizeForSearch,
} from "./knowledge";
import { knowledgeSection } from "./knowledgeSection";

// Node runs a chain of channel messages without letting timers in between, so whether the
// preparation gives the thread back is seen by counting the tasks it waits for.
const waits = vi.hoisted(() => ({ count: 0 }));
vi.mock("../storage/nextTask", async (importOriginal) => {
  const real = await importOriginal<typeof import("../storage/nextTask")>();
  return {
    ...real,
    nextTask: () => {
      waits.count++;
      return real.nextTask();
    },
  };
});

const letters = (length: number) => Array.from({ length }, (_, i) => "abcdefghij"[i % 10]).join("");

describe("chunkText", () => {
  it.each([
    { name: "a text of 1,000 characters is one chunk", text: letters(1000), starts: [0], ends: [1000] },
    {
      name: "3,000 characters without breaks: windows of 1,200 overlapping by 200",
      text: letters(3000),
      starts: [0, 1000, 2000],
      ends: [1200, 2200, 3000],
    },
    {
      name: "a line break at 500 is not a cut (not past 600)",
      text: "a".repeat(500) + "\n" + "b".repeat(2000),
      starts: [0, 1000, 2000],
      ends: [1200, 2200, 2501],
    },
    {
      name: 'a ". " at 900 ends the window after the full stop',
      text: "a".repeat(900) + ". " + "b".repeat(1998),
      starts: [0, 701, 1701],
      ends: [901, 1901, 2900],
    },
    {
      name: "an empty line past the middle is a cut",
      text: "a".repeat(700) + "\n\n" + "b".repeat(1000),
      starts: [0, 502],
      ends: [702, 1702],
    },
  ])("$name", ({ text, starts: expectedStarts, ends }) => {
    const chunks = chunkText(text);
    expect(chunks.map((c) => c.i)).toEqual(expectedStarts.map((_, i) => i));
    expect(chunks.map((c) => c.text)).toEqual(expectedStarts.map((s, i) => text.slice(s, ends[i]).trim()));
  });

  it("normalises line ends, trailing blanks and runs of blank lines first", () => {
    expect(chunkText("  uno  \r\ndue\t\r\rtre\n\n\n\n\nquattro \n")).toEqual([
      { i: 0, text: "uno\ndue\n\ntre\n\nquattro" },
    ]);
    expect(chunkText(" \r\n\t\n ")).toEqual([]);
  });

  it("numbers only the chunks it keeps and always moves forward", () => {
    // The middle window holds only spaces; an overlap as large as the window still advances by one.
    expect(chunkText("a" + " ".repeat(10) + "b", 4, 0)).toEqual([
      { i: 0, text: "a" },
      { i: 1, text: "b" },
    ]);
    expect(chunkText("abcdef", 4, 4).map((c) => c.text)).toEqual(["abcd", "bcde", "cdef"]);
  });
});

describe("tokenizeForSearch", () => {
  it.each([
    ["Il costo della fattura è", ["costo", "fattura"]],
    ["Perché perche PERCHÉ", ["perche", "perche", "perche"]],
    ["API-key v2, x y 42; città/più", ["api", "key", "v2", "42", "citta"]],
    ["The cost of this is an issue", ["cost", "issue"]],
    ["", []],
  ])("%j", (text, tokens) => {
    expect(tokenizeForSearch(text)).toEqual(tokens);
  });
});

describe("the quick tokeniser", () => {
  // Greek final sigma, a dotted capital I, marks outside the stripped block, surrogate pairs
  // (letters and not), lone surrogates, other scripts' digits, ligatures and titlecase letters,
  // characters that decompose into ASCII separators.
  const hard = [
    "ΟΔΟΣ ΣΑΣ οδός",
    "İstanbul İİ",
    "a\u0951b c\u0301d é\u0323",
    "𝔸𝔹 𝔸 😀😀 a😀",
    "x\ud800y \udc00z",
    "東京タワー 一二",
    "١٢٣ ٤ ⅷ ²³",
    "ﬁne ǅa Ǆ",
    "Ωμέγα-ÀÉÎÕÜ_ñ\tß\n",
    // Non-ASCII characters whose canonical form is an ASCII separator (Greek question mark, Greek varia).
    "αβ\u037eγδ x\u1fefy ab\u037e",
  ];
  it("gives the tokens of the Unicode split, also on hard texts and random ones", () => {
    for (const text of hard) expect(tokenizeForSearch(text)).toEqual(tokenizeBySplitting(text));
    const pool = [..."aZ9 .,-_èÉ\u0301ΣσİıßæØ東𝔸😀\ud800\u0951١ⅷ\u037e\n\t", "il", "della", "è"];
    let seed = 7;
    for (let n = 0; n < 2000; n++) {
      let text = "";
      for (let k = 0; k < 12; k++) {
        seed = (seed * 1103515245 + 12345) % 2147483648;
        text += pool[seed % pool.length];
      }
      expect(tokenizeForSearch(text)).toEqual(tokenizeBySplitting(text));
    }
  });
});

describe("prepareKnowledgeSearch", () => {
  const base = () =>
    Array.from({ length: 3 }, (_, d) =>
      doc(
        `d${d}`,
        Array.from({ length: 50 }, (_, i) => `Fattura ${d * 50 + i} della consegna ${i % 7} città ${i % 3}`),
      ),
    );

  it("tokenises in slices that give the thread back, and the search after it ranks as the uncached one", async () => {
    const docs = base();
    let clock = 0;
    waits.count = 0;
    // Each reading of the clock is 7 ms later: every few chunks make a slice.
    await prepareKnowledgeSearch(docs, () => (clock += 7));
    expect(waits.count).toBeGreaterThan(0);
    for (const query of ["fattura 17", "consegna città 2", "niente"]) {
      expect(searchChunks(docs, query, 8)).toEqual(searchChunksUncached(docs, query, 8));
    }
  });

  it("keeps the tokens with the documents: a second preparation costs nothing", async () => {
    const docs = base();
    await prepareKnowledgeSearch(docs);
    let reads = 0;
    await prepareKnowledgeSearch(docs, () => reads++);
    expect(reads).toBe(1);
  });
});

function doc(id: string, texts: string[]): KnowledgeFile {
  return { id, name: `${id}.txt`, size: 1, addedAt: 0, chunks: texts.map((text, i) => ({ i, text })) };
}

const ids = (found: ReturnType<typeof searchChunks>) => found.map((s) => `${s.docId}#${s.chunk}`);

describe("searchChunks", () => {
  it("ranks with BM25 and numbers the results from 1", () => {
    const docs = [
      doc("a", ["Il pagamento della fattura scade.", "Il costo della fattura è alto."]),
      doc("b", ["Ritardo nella consegna.", "Perché la fattura?"]),
    ];
    const found = searchChunks(docs, "il costo della fattura è");
    expect(ids(found)).toEqual(["a#1", "b#1", "a#0"]);
    expect(found[0]).toEqual({ n: 1, docId: "a", docName: "a.txt", chunk: 1, text: "Il costo della fattura è alto." });
    expect(found.map((s) => s.n)).toEqual([1, 2, 3]);
    expect(ids(searchChunks(docs, "perche"))).toEqual(["b#1"]);
  });

  it("weighs length and rarity as k1 1.5 and b 0.75 do", () => {
    // Two hits in ten tokens score 1.13, one hit in one token 1.58: length outweighs frequency.
    const long = doc("long", ["alfa alfa uno due tre quattro cinque sei sette otto"]);
    const short = doc("short", ["alfa"]);
    expect(ids(searchChunks([long, short], "alfa"))).toEqual(["short#0", "long#0"]);
    // A term in every chunk still scores; a rarer term scores more.
    const common = doc("c", ["beta gamma", "beta delta", "beta epsilon"]);
    expect(ids(searchChunks([common], "beta"))).toEqual(["c#0", "c#1", "c#2"]);
    expect(ids(searchChunks([common], "beta delta"))[0]).toBe("c#1");
  });

  it("keeps the collection order for equal scores and stops at the limit", () => {
    const docs = [doc("a", Array(5).fill("fattura")), doc("b", Array(5).fill("fattura"))];
    expect(ids(searchChunks(docs, "fattura"))).toEqual(["a#0", "a#1", "a#2", "a#3", "a#4", "b#0"]);
    expect(ids(searchChunks(docs, "fattura", 2))).toEqual(["a#0", "a#1"]);
  });

  it.each([
    ["an empty query", [doc("a", ["fattura"])], ""],
    ["a query of stop words and single letters", [doc("a", ["il la e x"])], "il la è x"],
    ["a base without chunks", [doc("a", [])], "fattura"],
    ["no chunk with the term", [doc("a", ["costo"])], "fattura"],
  ])("finds nothing for %s", (_, docs, query) => {
    expect(searchChunks(docs, query)).toEqual([]);
  });

  it("keeps each document's tokens: the same results as tokenising again, query after query and after changes", () => {
    const words = [
      "fattura",
      "costo",
      "consegna",
      "ritardo",
      "perché",
      "perche",
      "città",
      "magazzino",
      "ordine",
      "cliente",
      "prezzo",
      "sconto",
    ];
    const text = (seed: number) =>
      Array.from({ length: 12 + (seed % 7) }, (_, k) => words[(seed * 7 + k * k) % words.length]).join(" ");
    const base = (from: number, count: number, name: string) =>
      doc(
        name,
        Array.from({ length: count }, (_, i) => text(from + i)),
      );
    // An empty document and one repeating chunks of another (equal scores) among them.
    let docs = [base(0, 40, "a"), doc("e", []), base(40, 25, "b"), base(0, 5, "twin"), base(65, 30, "c")];
    const queries = [
      "fattura",
      "il costo della consegna",
      "perche città",
      "cliente sconto prezzo",
      "ordine ordine",
      "niente",
      "",
      "Città del magazzino",
    ];
    const same = () => {
      for (const query of queries) {
        for (const limit of [0, 1, 6, 8, 64, 65, 1000])
          expect(searchChunks(docs, query, limit), `${query} ${limit}`).toEqual(
            searchChunksUncached(docs, query, limit),
          );
      }
    };
    same();
    same();
    docs = [docs[0], docs[4], base(100, 20, "d")];
    same();
  });

  it("gives the sources block the turn appends", () => {
    const found = searchChunks([doc("a", ["Costo.", "Niente."]), doc("b", ["Il costo sale."])], "costo");
    expect(knowledgeSection(found)).toBe(
      "## Fonti dalla knowledge\n" +
        "Usa queste fonti quando sono pertinenti e citale con il loro numero tra parentesi quadre, ad esempio [1]. Se le fonti non contengono la risposta, dillo.\n\n" +
        "[1] a.txt (parte 1)\nCosto.\n\n---\n\n[2] b.txt (parte 1)\nIl costo sale.",
    );
  });
});

describe("buildKnowledgeFile", () => {
  const file = (name: string, bytes: Uint8Array | string) => new File([bytes as BlobPart], name);

  it.each([
    ["note.md", "# Titolo\r\n\r\n\r\nTesto   \r\n", ["# Titolo\n\nTesto"]],
    ["manuale.pdf", minimalPdf([["Capitolo uno"], ["Capitolo due"]]), ["Capitolo uno\n\nCapitolo due"]],
    ["contratto.docx", minimalDocx(["Articolo 1", "Articolo 2"]), ["Articolo 1\n\nArticolo 2"]],
  ])("chunks %s", async (name, bytes, texts) => {
    const input = file(name, bytes);
    const before = Date.now();
    const built = await buildKnowledgeFile(input);
    expect(built).toMatchObject({ name, size: input.size, chunks: texts.map((text, i) => ({ i, text })) });
    expect(built.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(built.addedAt).toBeGreaterThanOrEqual(before);
    expect(built.addedAt).toBeLessThanOrEqual(Date.now());
  });

  it("fails on a document without text", async () => {
    await expect(buildKnowledgeFile(file("vuoto.txt", " \n\t\n"))).rejects.toThrow(
      "Nessun testo trovato in «vuoto.txt».",
    );
    await expect(buildKnowledgeFile(file("vuoto.pdf", minimalPdf([[]])))).rejects.toThrow(
      "Nessun testo trovato in «vuoto.pdf».",
    );
  });

  it("offers the picker's extensions in order", () => {
    expect(knowledgeFileTypes.join(" ")).toBe(
      ".txt .md .markdown .csv .json .html .htm .xml .yaml .yml .log .pdf .docx .js .ts .py .java .cs .php .css .sql",
    );
  });
});
