import { readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import {
  imageDataUrl,
  imageTypeOf,
  loadImageDataUrls,
  prepareImage,
  saveImage,
  saveToolImage,
  storedExtension,
  type DecodedImage,
  type ImageCodec,
} from "./images";

const PNG_MAGIC = [0x89, 0x50, 0x4e, 0x47];
const GIF_MAGIC = [0x47, 0x49, 0x46, 0x38];

/** Image bytes whose first bytes carry the picture's size, as PNG and GIF headers do. */
function picture(kind: "png" | "gif", width: number, height: number, length = 64): Uint8Array {
  const bytes = new Uint8Array(length);
  const view = new DataView(bytes.buffer);
  bytes.set(kind === "png" ? PNG_MAGIC : GIF_MAGIC);
  view.setUint32(4, width);
  view.setUint32(8, height);
  return bytes;
}

const JPEG = new Uint8Array([0xff, 0xd8, 0xff, 0xd9]);

/** Reads sizes from picture() bytes, fails on anything else, and records every JPEG encoding. */
function codecDouble(encoderAnswers = true) {
  const encoded: { width: number; height: number; quality: number }[] = [];
  const codec: ImageCodec = {
    async decode(bytes): Promise<DecodedImage | null> {
      const starts = (magic: number[]) => magic.every((byte, i) => bytes[i] === byte);
      if (!starts(PNG_MAGIC) && !starts(GIF_MAGIC)) return null;
      const view = new DataView(bytes.buffer, bytes.byteOffset);
      return { width: view.getUint32(4), height: view.getUint32(8), source: bytes };
    },
    async encodeJpeg(_image, width, height, quality) {
      encoded.push({ width, height, quality });
      return encoderAnswers ? JPEG : null;
    },
  };
  return { codec, encoded };
}

describe("imageTypeOf and storedExtension", () => {
  it.each([
    ["foto.png", "image/png"],
    ["FOTO.PNG", "image/png"],
    ["scatto.JPG", "image/jpeg"],
    ["scatto.jpeg", "image/jpeg"],
    ["anim.gif", "image/gif"],
    ["x.webp", "image/webp"],
    ["png", "image/png"],
    ["disegno.bmp", null],
    ["foto.png.txt", null],
    ["constructor", null],
  ])("%s → %s", (name, type) => {
    expect(imageTypeOf(name)).toBe(type);
  });

  it("stores each type under its extension and anything else as png", () => {
    expect(["image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp"].map(storedExtension)).toEqual([
      "png",
      "jpg",
      "gif",
      "webp",
      "png",
    ]);
  });
});

describe("prepareImage", () => {
  it.each([
    {
      name: "a 4,000 × 3,000 PNG becomes a 2,048 × 1,536 JPEG",
      bytes: picture("png", 4000, 3000),
      encode: [2048, 1536],
    },
    {
      name: "a 1,000 × 1,000 PNG of 3,600,000 bytes is re-encoded at its size",
      bytes: picture("png", 1000, 1000, 3_600_000),
      encode: [1000, 1000],
    },
    { name: "the scaled side is rounded", bytes: picture("png", 1000, 3000), encode: [683, 2048] },
    { name: "a 4,000-pixel-wide GIF stays a GIF", bytes: picture("gif", 4000, 100), encode: null },
    { name: "a 2,048 × 2,048 PNG within the limits stays", bytes: picture("png", 2048, 2048, 3_500_000), encode: null },
    {
      name: "an image that cannot be decoded stays, whatever its size",
      bytes: new Uint8Array(3_600_000),
      encode: null,
    },
  ])("$name", async ({ bytes, encode }) => {
    const type = bytes[0] === 0x47 ? "image/gif" : "image/png";
    const { codec, encoded } = codecDouble();
    const image = await prepareImage(new Blob([bytes as BlobPart], { type }), "img", codec);
    URL.revokeObjectURL(image.preview);
    if (encode) {
      expect(encoded).toEqual([{ width: encode[0], height: encode[1], quality: 0.85 }]);
      expect(image).toMatchObject({ name: "img", mime: "image/jpeg", bytes: JPEG });
    } else {
      expect(encoded).toEqual([]);
      expect(image.mime).toBe(type);
      expect(Buffer.from(image.bytes).equals(bytes)).toBe(true);
    }
  });

  it("keeps the original when the encoder gives nothing", async () => {
    const bytes = picture("png", 5000, 5000);
    const image = await prepareImage(
      new Blob([bytes as BlobPart], { type: "image/png" }),
      "grande.png",
      codecDouble(false).codec,
    );
    expect(image).toMatchObject({ mime: "image/png", bytes });
  });

  it("takes the blob's own type first, else the name's, and refuses others", async () => {
    const { codec } = codecDouble();
    const bytes = picture("png", 10, 10) as BlobPart;
    const untyped = await prepareImage(new Blob([bytes]), "FOTO.PNG", codec);
    expect(untyped.mime).toBe("image/png");
    expect(untyped.preview).toMatch(/^blob:/);
    expect(new Uint8Array(await (await fetch(untyped.preview)).arrayBuffer())).toEqual(untyped.bytes);
    URL.revokeObjectURL(untyped.preview);
    expect((await prepareImage(new Blob([bytes], { type: "image/webp" }), "immagine.png", codec)).mime).toBe(
      "image/webp",
    );
    await expect(prepareImage(new Blob([bytes]), "disegno.bmp", codec)).rejects.toThrow(
      "Formato non supportato: disegno.bmp",
    );
    await expect(prepareImage(new Blob([bytes], { type: "image/bmp" }), "foto.png", codec)).rejects.toThrow(
      "Formato non supportato: foto.png",
    );
  });
});

describe("stored images", () => {
  let facade: NodeFacade;
  beforeEach(() => {
    facade = createNodeFacade();
  });
  afterEach(() => facade.dispose());

  it("stores under images/<chatId>/ and reads back as a data URL, kept after the first read", async () => {
    const bytes = new Uint8Array([1, 2, 3, 250]);
    const ref = await saveImage(facade, "chat-1", { name: "foto.jpg", mime: "image/jpeg", bytes });
    expect(ref).toEqual({
      file: expect.stringMatching(/^images\/chat-1\/[0-9a-f-]{36}\.jpg$/),
      name: "foto.jpg",
      mime: "image/jpeg",
    });
    expect(new Uint8Array(readFileSync(join(facade.dataFolder, ref.file)))).toEqual(bytes);
    expect(await imageDataUrl(facade, ref)).toBe("data:image/jpeg;base64,AQID+g==");

    rmSync(join(facade.dataFolder, ref.file));
    expect(await imageDataUrl(facade, ref)).toBe("data:image/jpeg;base64,AQID+g==");
    const other = await saveImage(facade, "chat-1", { name: "x", mime: "image/bmp", bytes });
    expect(other.file).toMatch(/\.png$/);
    expect(other.file).not.toBe(ref.file);
  });

  it("stores a tool's Base64 image after the same checks and shrinking", async () => {
    const { codec, encoded } = codecDouble();
    const data = Buffer.from(picture("png", 4096, 1024)).toString("base64");
    const ref = await saveToolImage(facade, "chat-3", { name: "grafico.png", mime: "image/png", data }, codec);
    expect(encoded).toEqual([{ width: 2048, height: 512, quality: 0.85 }]);
    expect(ref).toMatchObject({
      name: "grafico.png",
      mime: "image/jpeg",
      file: expect.stringMatching(/^images\/chat-3\/.+\.jpg$/),
    });
    expect(new Uint8Array(readFileSync(join(facade.dataFolder, ref.file)))).toEqual(JPEG);
    await expect(
      saveToolImage(facade, "chat-3", { name: "logo", mime: "image/svg+xml", data: "PHN2Zy8+" }, codec),
    ).rejects.toThrow("Formato non supportato: logo");
  });

  it("fails a read that fails without remembering it; the list leaves such images out", async () => {
    const missing = { file: "images/chat-2/assente.png", name: "assente.png", mime: "image/png" };
    await expect(imageDataUrl(facade, missing)).rejects.toBe("File non trovato: images/chat-2/assente.png");
    const present = await saveImage(facade, "chat-2", { name: "a.png", mime: "image/png", bytes: new Uint8Array([0]) });

    const urls = await loadImageDataUrls(facade, [missing, present]);
    expect([...urls]).toEqual([[present.file, "data:image/png;base64,AA=="]]);

    await facade.writeBytes(missing.file, new Uint8Array([0xff]));
    expect(await imageDataUrl(facade, missing)).toBe("data:image/png;base64,/w==");
  });
});
