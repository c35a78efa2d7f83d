import { describe, expect, it } from "vitest";
import type { PreparedImage } from "../../tools/images";
import {
  addFiles,
  formatBytes,
  readAttachmentFile,
  type AttachTarget,
  type PendingFile,
  type PlatformFile,
} from "./attachments";

const file = (name: string, content: BlobPart | BlobPart[], type = "") =>
  new File(Array.isArray(content) ? content : [content], name, { type }) as PlatformFile;

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1_048_576, "1.0 MB"],
    [30_000_000, "28.6 MB"],
  ])("%d bytes read %s", (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});

describe("readAttachmentFile", () => {
  it("keeps only a stub for a file over 20 MiB, without reading it", async () => {
    const big = {
      name: "dump.bin",
      size: 30_000_000,
      arrayBuffer: () => Promise.reject(new Error("read")),
    } as unknown as PlatformFile;
    expect(await readAttachmentFile(big)).toEqual({
      name: "dump.bin",
      size: 30_000_000,
      readable: false,
      content: "[File troppo grande per essere letto: dump.bin, 28.6 MB. Il contenuto non è disponibile come testo.]",
    });
  });

  it("counts UTF-8 text as text even when byte 8,192 falls inside a character", async () => {
    // 8,191 ASCII bytes, then "€" (3 bytes) straddling the 8 KiB cut.
    const text = `${"a".repeat(8_191)}€ fine`;
    const read = await readAttachmentFile(file("notes.txt", text));
    expect(read).toMatchObject({ readable: true, content: text });
  });

  it.each([
    ["a zero byte early on", new Uint8Array([104, 105, 0, 104, 105])],
    ["bytes that are not UTF-8", new Uint8Array([0xff, 0xfe, 0x41])],
  ])("treats %s as binary", async (_label, bytes) => {
    const read = await readAttachmentFile(file("blob.dat", bytes));
    expect(read.readable).toBe(false);
    expect(read.content).toBe(
      `[File binario: blob.dat, ${bytes.length} B. Il contenuto non è disponibile come testo.]`,
    );
  });

  it("cuts text after 100,000 characters with a marker giving the count", async () => {
    const read = await readAttachmentFile(file("long.md", "x".repeat(150_000)));
    expect(read.content).toBe(`${"x".repeat(100_000)}\n[… file troncato: 50000 caratteri omessi]`);
  });

  it("names a nameless file", async () => {
    expect((await readAttachmentFile(file("", "ciao"))).name).toBe("file");
  });
});

function target(pendingFiles: number, pendingImages: number) {
  const files: PendingFile[] = [];
  const images: PreparedImage[] = [];
  const errors: string[] = [];
  const t: AttachTarget = {
    pendingFiles: () => pendingFiles + files.length,
    pendingImages: () => pendingImages + images.length,
    addFile: (f) => files.push(f),
    addImage: (i) => images.push(i),
    error: (text) => errors.push(text),
    readFile: async (f) => {
      if (f.name === "bad.txt") throw new Error("permesso negato");
      return { name: f.name, size: f.size, readable: true, content: "" };
    },
    prepareImage: async (f, name) => {
      if (name === "rotta.png") throw new Error("immagine non valida");
      return { name, mime: f.type || "image/png", bytes: new Uint8Array(), preview: "" };
    },
  };
  return { t, files, images, errors };
}

describe("addFiles", () => {
  it("with 5 files pending, adds the first 5 of 8 and names the ten-file limit", async () => {
    const { t, files, errors } = target(5, 0);
    await addFiles(
      t,
      Array.from({ length: 8 }, (_, i) => file(`f${i}.txt`, "x")),
    );
    expect(files.map((f) => f.name)).toEqual(["f0.txt", "f1.txt", "f2.txt", "f3.txt", "f4.txt"]);
    expect(errors).toEqual(["Puoi allegare al massimo 10 file per messaggio."]);
  });

  it("sorts images by extension or type, keeps to six, and reports failures per file", async () => {
    const { t, files, images, errors } = target(0, 4);
    await addFiles(t, [
      file("foto.JPG", "x"),
      file("incollata", "x", "image/webp"),
      file("bad.txt", "x"),
      file("rotta.png", "x"),
      file("note.txt", "x"),
    ]);
    expect(images.map((i) => i.name)).toEqual(["foto.JPG", "incollata"]);
    expect(files.map((f) => f.name)).toEqual(["note.txt"]);
    expect(errors).toEqual([
      "File «bad.txt» non allegato: permesso negato",
      "Puoi allegare al massimo 6 immagini per messaggio.",
    ]);
  });
});
