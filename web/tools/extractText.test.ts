import { describe, expect, it } from "vitest";
import { minimalDocx, minimalPdf } from "../../tests/support/documents";
import { extensionOf, extractDocumentText, extractDocxText, extractPdfText } from "./extractText";

const file = (name: string, bytes: Uint8Array | string) => new File([bytes as BlobPart], name);

describe("extractPdfText", () => {
  it("joins the items of each page, a line break at line ends, pages apart by an empty line", async () => {
    const pdf = minimalPdf([["Prima riga", "Seconda (riga)"], ["Pagina due"]]);
    expect(await extractPdfText(pdf)).toBe("Prima riga\nSeconda (riga) \n\nPagina due ");
    // The caller's bytes stay usable: pdf.js gets a copy.
    expect(pdf.length).toBeGreaterThan(0);
    expect(await extractPdfText(pdf.buffer as ArrayBuffer)).toContain("Pagina due");
  });

  it("rejects with the library's message when the file is not a PDF", async () => {
    await expect(extractPdfText(new TextEncoder().encode("non sono un PDF"))).rejects.toThrow(/Invalid PDF/);
  });
});

describe("extractDocxText", () => {
  it("gives mammoth's raw text, a paragraph per block", async () => {
    expect(await extractDocxText(minimalDocx(["Uno & due", "Tre <quattro>"]))).toBe("Uno & due\n\nTre <quattro>\n\n");
  });

  it("rejects when the file is not a DOCX", async () => {
    await expect(extractDocxText(new TextEncoder().encode("testo"))).rejects.toThrow();
  });
});

describe("extractDocumentText", () => {
  it.each([
    ["relazione.pdf", ".pdf"],
    ["Relazione.PDF", ".pdf"],
    ["archivio.tar.gz", ".gz"],
    ["Makefile", ""],
    [".env", ".env"],
  ])("takes the extension of %s as %j", (name, extension) => {
    expect(extensionOf(name)).toBe(extension);
  });

  it("picks the reader by the lower-cased extension", async () => {
    expect(await extractDocumentText(file("SCAN.PDF", minimalPdf([["Testo"]])))).toBe("Testo ");
    expect(await extractDocumentText(file("Lettera.DOCX", minimalDocx(["Caro"])))).toBe("Caro\n\n");
  });

  it.each([
    ["dati.csv", "nome;età\r\nAnna;30\r\n"],
    ["config.json", '{ "a": [1, 2] }'],
    ["main.py", "def f():\n    return 'è'\n"],
    ["query.sql", "SELECT * FROM t;"],
    ["LEGGIMI", "senza estensione"],
    ["pagina.xml", "<a><script>x</script></a>"],
  ])("reads %s as UTF-8 text unchanged", async (name, text) => {
    expect(await extractDocumentText(file(name, text))).toBe(text);
  });

  it("drops a byte-order mark and replaces bytes that are not UTF-8", async () => {
    expect(await extractDocumentText(file("bom.txt", new Uint8Array([0xef, 0xbb, 0xbf, 0x61, 0xff, 0x62])))).toBe(
      "a\ufffdb",
    );
  });
});
