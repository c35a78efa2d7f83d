// Tiny documents built in tests: a PDF with text lines per page, and a DOCX (a stored zip) with
// one paragraph per text.
import { constants as zlibConstants, crc32, deflateRawSync } from "node:zlib";
import { storedArchive } from "../../web/tools/zipParts";

const ascii = new TextEncoder();

function pdfString(text: string): string {
  return `(${text.replace(/[\\()]/g, (c) => `\\${c}`)})`;
}

/** A valid PDF: one page per entry, each line of the entry written on its own text line in Helvetica. */
export function minimalPdf(pages: readonly (readonly string[])[]): Uint8Array {
  const objects: string[] = [];
  const pageIds = pages.map((_, index) => 4 + index * 2);
  objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[2] = `<< /Type /Pages /Kids [${pageIds.map((id) => `${id} 0 R`).join(" ")}] /Count ${pages.length} >>`;
  objects[3] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  pages.forEach((lines, index) => {
    const stream = `BT /F1 12 Tf 14 TL 72 720 Td ${lines.map((l) => `${pdfString(l)} Tj T*`).join(" ")} ET`;
    objects[pageIds[index]] =
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents ${pageIds[index] + 1} 0 R >>`;
    objects[pageIds[index] + 1] = `<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`;
  });

  let text = "%PDF-1.4\n";
  const offsets: number[] = [];
  for (let id = 1; id < objects.length; id++) {
    offsets[id] = text.length;
    text += `${id} 0 obj\n${objects[id]}\nendobj\n`;
  }
  const xref = text.length;
  text += `xref\n0 ${objects.length}\n0000000000 65535 f \n`;
  for (let id = 1; id < objects.length; id++) text += `${String(offsets[id]).padStart(10, "0")} 00000 n \n`;
  text += `trailer\n<< /Size ${objects.length} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return ascii.encode(text);
}

/** A zip archive with its entries stored uncompressed, as the program's own writer makes it. */
export function storedZip(entries: Record<string, string | Uint8Array>): Uint8Array {
  const parts = Object.entries(entries).map(([name, content]) => {
    const data = typeof content === "string" ? ascii.encode(content) : content;
    return [name, data] as const;
  });
  return storedArchive(new Map(parts));
}

function xmlText(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

/** A minimal word-processing document with one paragraph per text. */
export function minimalDocx(paragraphs: readonly string[]): Uint8Array {
  const body = paragraphs.map((p) => `<w:p><w:r><w:t xml:space="preserve">${xmlText(p)}</w:t></w:r></w:p>`).join("");
  return storedZip({
    "[Content_Types].xml":
      '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' +
      '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
      '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
      '<Default Extension="xml" ContentType="application/xml"/>' +
      '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>' +
      "</Types>",
    "_rels/.rels":
      '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' +
      '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
      '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>' +
      "</Relationships>",
    "word/document.xml":
      '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>' +
      `<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>${body}</w:body></w:document>`,
  });
}

export interface ZipPart {
  name: string;
  data: Uint8Array | string;
  /** Deflated (the default) or stored. */
  stored?: boolean;
  /** The unpacked size the directory declares, when it should lie. */
  declaredSize?: number;
  /** General purpose flags (bit 0: encrypted). */
  flags?: number;
  /** The checksum the directory declares, when it should be wrong. */
  crc?: number;
  /** `data` is already deflated: the unpacked size and checksum. */
  raw?: { size: number; crc: number };
}

/** A zip archive whose parts are deflated, with the directory saying what the test wants. */
export function deflatedZip(parts: readonly ZipPart[]): Uint8Array {
  const pieces: Uint8Array[] = [];
  const centrals: Uint8Array[] = [];
  let offset = 0;
  for (const part of parts) {
    const raw = typeof part.data === "string" ? ascii.encode(part.data) : part.data;
    const data = part.stored || part.raw ? raw : deflateRawSync(raw, { level: 9 });
    const name = ascii.encode(part.name);
    const header = (size: number) => {
      const view = new DataView(new ArrayBuffer(16));
      view.setUint16(0, part.flags ?? 0x0800, true);
      view.setUint16(2, part.stored ? 0 : 8, true);
      view.setUint32(4, 0x21, true);
      view.setUint32(8, part.crc ?? part.raw?.crc ?? crc32(raw), true);
      view.setUint32(12, data.length, true);
      return [view, size] as const;
    };
    const [common, size] = header(part.declaredSize ?? part.raw?.size ?? raw.length);
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(4, 20, true);
    for (let i = 0; i < 16; i++) local.setUint8(6 + i, common.getUint8(i));
    local.setUint32(22, size, true);
    local.setUint16(26, name.length, true);
    const central = new DataView(new ArrayBuffer(46));
    central.setUint32(0, 0x02014b50, true);
    central.setUint16(4, 20, true);
    central.setUint16(6, 20, true);
    for (let i = 0; i < 16; i++) central.setUint8(8 + i, common.getUint8(i));
    central.setUint32(24, size, true);
    central.setUint16(28, name.length, true);
    central.setUint32(42, offset, true);
    pieces.push(new Uint8Array(local.buffer), name, data);
    centrals.push(new Uint8Array(central.buffer), name);
    offset += 30 + name.length + data.length;
  }
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, parts.length, true);
  end.setUint16(10, parts.length, true);
  end.setUint32(
    12,
    centrals.reduce((sum, piece) => sum + piece.length, 0),
    true,
  );
  end.setUint32(16, offset, true);
  return Buffer.concat([...pieces, ...centrals, new Uint8Array(end.buffer)]);
}

/** The parts of minimalDocx with the paragraphs given, as a deflated archive. */
export function docxParts(paragraphs: readonly string[]): ZipPart[] {
  const stored = minimalDocx(paragraphs);
  const view = new DataView(stored.buffer, stored.byteOffset, stored.byteLength);
  const parts: ZipPart[] = [];
  for (let at = 0; view.getUint32(at, true) === 0x04034b50;) {
    const size = view.getUint32(at + 18, true);
    const nameLength = view.getUint16(at + 26, true);
    const name = new TextDecoder().decode(stored.subarray(at + 30, at + 30 + nameLength));
    parts.push({ name, data: stored.slice(at + 30 + nameLength, at + 30 + nameLength + size) });
    at += 30 + nameLength + size;
  }
  return parts;
}

/**
 * A DOCX bomb: a small file whose document part unpacks to about `unpacked` bytes of one
 * repeated paragraph. The part is deflated a mebibyte at a time (each piece ends with a sync
 * flush, so the pieces join into one stream): the test never holds the unpacked text.
 */
export function docxBomb(unpacked: number): Uint8Array {
  const parts = docxParts(["x"]);
  const document = parts.find((p) => p.name === "word/document.xml")!;
  const text = typeof document.data === "string" ? document.data : new TextDecoder().decode(document.data);
  const head = Buffer.from(text.slice(0, text.indexOf("<w:p>")));
  const closing = Buffer.from(text.slice(text.indexOf("</w:body>")));
  const paragraph = "<w:p><w:r><w:t>" + "bomba ".repeat(1000) + "</w:t></w:r></w:p>";
  const block = Buffer.from(paragraph.repeat(Math.floor((1 << 20) / paragraph.length)));
  const blocks = Math.max(1, Math.floor(unpacked / block.length));
  const flush = { level: 9, finishFlush: zlibConstants.Z_SYNC_FLUSH };
  const deflatedBlock = deflateRawSync(block, flush);
  const pieces = [deflateRawSync(head, flush), ...Array.from({ length: blocks }, () => deflatedBlock)];
  pieces.push(deflateRawSync(closing));
  let crc = crc32(head);
  for (let i = 0; i < blocks; i++) crc = crc32(block, crc);
  crc = crc32(closing, crc);
  const size = head.length + blocks * block.length + closing.length;
  const others = parts.filter((p) => p !== document);
  return deflatedZip([...others, { name: document.name, data: Buffer.concat(pieces), raw: { size, crc } }]);
}

const KNOWLEDGE_WORDS = (
  "fattura pagamento scadenza cliente fornitore magazzino ordine consegna ritardo prezzo sconto " +
  "contratto garanzia assistenza ricambio motore pompa valvola pressione temperatura manutenzione " +
  "procedura sicurezza controllo verifica collaudo installazione configurazione rete server backup " +
  "città perché qualità quantità capacità responsabilità attività società il della è"
).split(" ");

/** A chunk of about 1,100 characters of Italian words, the same for the same seed. */
function knowledgeChunk(seed: number): string {
  let x = (seed + 1) * 2654435761;
  let text = "";
  while (text.length < 1100) {
    x = (x * 1103515245 + 12345) % 2147483648;
    text += `${KNOWLEDGE_WORDS[x % KNOWLEDGE_WORDS.length]} `;
  }
  return `${text.trim()}.`;
}

/**
 * Data-folder files of a knowledge base `id` holding `chunks` chunks, `perDocument` to each
 * document (as a base of many documents is stored).
 */
export function knowledgeBaseFiles(id: string, chunks: number, perDocument = 500): Record<string, unknown> {
  const files: Record<string, unknown> = {};
  const entries: unknown[] = [];
  for (let d = 0; d * perDocument < chunks; d++) {
    const count = Math.min(perDocument, chunks - d * perDocument);
    const fileId = `doc-${d}`;
    const name = `manuale-${d}.txt`;
    entries.push({ id: fileId, name, size: count * 1100, addedAt: 1_700_000_000_000, chunkCount: count });
    files[`knowledge/${id}/index/${fileId}.json`] = {
      id: fileId,
      name,
      size: count * 1100,
      addedAt: 1_700_000_000_000,
      chunks: Array.from({ length: count }, (_, i) => ({ i, text: knowledgeChunk(d * perDocument + i) })),
    };
  }
  files[`knowledge/${id}/knowledge.json`] = { id, name: "Manuali", createdAt: 1_700_000_000_000, files: entries };
  return files;
}
