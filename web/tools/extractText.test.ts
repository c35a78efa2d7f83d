import { describe, expect, it } from "vitest";
import { deflatedZip, docxBomb, docxParts, minimalDocx, minimalPdf, type ZipPart } from "../../tests/support/documents";
import { documentProblemText } from "./documentText";
import { extensionOf, extractDocumentText, extractDocxText, extractPdfText } from "./extractText";
import { messages } from "../texts/index";

const file = (name: string, bytes: Uint8Array | string) => new File([bytes as BlobPart], name);

describe("extractPdfText", () => {
  it("joins the items of each page, a line break at line ends, pages apart by an empty line", async () => {
    const pdf = minimalPdf([["Prima riga", "Seconda (riga)"], ["Pagina due"]]);
    expect(await extractPdfText(pdf)).toBe("Prima riga\nSeconda (riga) \n\nPagina due ");
    // The caller's bytes stay usable: pdf.js gets a copy.
    expect(pdf.length).toBeGreaterThan(0);
    expect(await extractPdfText(pdf.buffer as ArrayBuffer)).toContain("Pagina due");
  });

  it("rejects a file that is not a PDF as damaged", async () => {
    await expect(extractPdfText(new TextEncoder().encode("non sono un PDF"))).rejects.toThrow(
      messages.limits.documentDamaged,
    );
  });
});

describe("extractDocxText", () => {
  it("gives mammoth's raw text, a paragraph per block", async () => {
    expect(await extractDocxText(minimalDocx(["Uno & due", "Tre <quattro>"]))).toBe("Uno & due\n\nTre <quattro>\n\n");
  });

  it("rejects when the file is not a DOCX", async () => {
    await expect(extractDocxText(new TextEncoder().encode("testo"))).rejects.toThrow();
  });

  it("reads a deflated DOCX through its unpacked text parts", async () => {
    const parts = docxParts(["Uno & due", "Tre"]);
    // A picture the text never needs is left packed.
    parts.push({ name: "word/media/image1.png", data: new Uint8Array(4096).fill(7) });
    expect(await extractDocxText(deflatedZip(parts))).toBe("Uno & due\n\nTre\n\n");
  });

  const document = (change: Partial<ZipPart>) =>
    deflatedZip(docxParts(["testo"]).map((p) => (p.name === "word/document.xml" ? { ...p, ...change } : p)));
  const texts = messages.limits;
  it.each([
    ["a bomb of 0.5 MB that unpacks to 512 MiB", () => docxBomb(512 << 20), "tooLarge"],
    [
      "a part that unpacks to more than its directory says",
      () => document({ declaredSize: 10 }),
      texts.documentDamaged,
    ],
    ["a part that unpacks to less", () => document({ declaredSize: 1 << 20 }), texts.documentDamaged],
    ["a part whose checksum fails", () => document({ crc: 1 }), texts.documentDamaged],
    ["an encrypted part", () => document({ flags: 0x0801 }), texts.documentEncrypted],
    [
      "an office file locked with a password",
      () => Uint8Array.from([0xd0, 0xcf, 0x11, 0xe0, 0xa1, 0xb1, 0x1a, 0xe1, ...new Uint8Array(512)]),
      texts.documentEncrypted,
    ],
    ["an archive cut short", () => minimalDocx(["testo"]).slice(0, -30), texts.documentDamaged],
  ])("refuses %s with a clear text", async (_name, make, text) => {
    const bytes = make();
    const expected = text === "tooLarge" ? documentProblemText("tooLarge") : text;
    await expect(extractDocxText(bytes)).rejects.toThrow(expected);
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
