// Images of a chat: checked and shrunk before they are stored under images/<chatId>/ of the
// data folder, and read back as data URLs for display and for requests.
import { base64ToBytes, bytesToBase64 } from "../backend/base64";
import type { BackendFacade } from "../backend/types";
import { newId } from "../storage/dataJson";
import type { ImageRef } from "../storage/records";

/** The facade methods the image store uses. */
export type ImageStore = Pick<BackendFacade, "writeBytes" | "readBytes">;

export interface PreparedImage {
  name: string;
  mime: string;
  bytes: Uint8Array;
  /** An object URL of the bytes for display before sending; whoever holds it revokes it. */
  preview: string;
}

/** Anything that can be stored: a prepared image, a screenshot, a tool's image. */
export interface ImageData {
  name: string;
  mime: string;
  bytes: Uint8Array;
}

const TYPE_BY_EXTENSION: Readonly<Record<string, string>> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
};

const EXTENSION_BY_TYPE: Readonly<Record<string, string>> = {
  "image/png": "png",
  "image/jpeg": "jpg",
  "image/gif": "gif",
  "image/webp": "webp",
};

export const MAX_IMAGE_SIDE = 2048;
export const MAX_IMAGE_BYTES = 3_500_000;
export const JPEG_QUALITY = 0.85;

/** The MIME type for the name's extension (the whole name when it has no dot), or null. */
export function imageTypeOf(name: string): string | null {
  const extension = name.slice(name.lastIndexOf(".") + 1).toLowerCase();
  return Object.hasOwn(TYPE_BY_EXTENSION, extension) ? TYPE_BY_EXTENSION[extension] : null;
}

/** The stored file's extension; types without one of their own are stored as png. */
export function storedExtension(mime: string): string {
  return Object.hasOwn(EXTENSION_BY_TYPE, mime) ? EXTENSION_BY_TYPE[mime] : "png";
}

/** A decoded picture: its size and whatever the codec draws from. */
export interface DecodedImage {
  width: number;
  height: number;
  source: unknown;
  close?(): void;
}

/** Decoding and JPEG encoding: the page's canvas in the program, a double in tests. */
export interface ImageCodec {
  /** The decoded image, or null when the bytes cannot be decoded. */
  decode(bytes: Uint8Array, mime: string): Promise<DecodedImage | null>;
  /** The image drawn at the given size as JPEG, or null when the encoder gives nothing. */
  encodeJpeg(image: DecodedImage, width: number, height: number, quality: number): Promise<Uint8Array | null>;
}

/** The page's codec: createImageBitmap to decode, a canvas to redraw and encode. */
export const canvasImageCodec: ImageCodec = {
  async decode(bytes, mime) {
    try {
      const bitmap = await createImageBitmap(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: mime }));
      return { width: bitmap.width, height: bitmap.height, source: bitmap, close: () => bitmap.close() };
    } catch {
      return null;
    }
  },
  async encodeJpeg(image, width, height, quality) {
    try {
      const canvas = new OffscreenCanvas(width, height);
      const context = canvas.getContext("2d");
      if (!context) return null;
      context.drawImage(image.source as ImageBitmap, 0, 0, width, height);
      const blob = await canvas.convertToBlob({ type: "image/jpeg", quality });
      return new Uint8Array(await blob.arrayBuffer());
    } catch {
      return null;
    }
  },
};

/**
 * Checks the type (the blob's own, else the name's) and shrinks an image over 2,048 pixels on a
 * side or over 3,500,000 bytes into a JPEG. GIFs (which may move) and images that cannot be
 * decoded stay as they are.
 */
export async function prepareImage(
  blob: Blob,
  name: string,
  codec: ImageCodec = canvasImageCodec,
): Promise<PreparedImage> {
  let mime = blob.type !== "" ? blob.type : imageTypeOf(name);
  if (mime === null || !Object.hasOwn(EXTENSION_BY_TYPE, mime)) throw new Error(`Formato non supportato: ${name}`);
  let bytes: Uint8Array = new Uint8Array(await blob.arrayBuffer());
  const decoded = await codec.decode(bytes, mime);
  if (decoded) {
    try {
      const tooLarge =
        decoded.width > MAX_IMAGE_SIDE || decoded.height > MAX_IMAGE_SIDE || bytes.length > MAX_IMAGE_BYTES;
      if (mime !== "image/gif" && tooLarge) {
        const scale = Math.min(1, MAX_IMAGE_SIDE / Math.max(decoded.width, decoded.height));
        const width = Math.round(decoded.width * scale);
        const height = Math.round(decoded.height * scale);
        const jpeg = await codec.encodeJpeg(decoded, width, height, JPEG_QUALITY);
        if (jpeg && jpeg.length > 0) {
          bytes = jpeg;
          mime = "image/jpeg";
        }
      }
    } finally {
      decoded.close?.();
    }
  }
  const preview = URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>], { type: mime }));
  return { name, mime, bytes, preview };
}

/** Writes the image under images/<chatId>/ with a new name and answers its reference. */
export async function saveImage(store: ImageStore, chatId: string, image: ImageData): Promise<ImageRef> {
  const file = `images/${chatId}/${newId()}.${storedExtension(image.mime)}`;
  await store.writeBytes(file, image.bytes);
  return { file, name: image.name, mime: image.mime };
}

/**
 * Image bytes that come from elsewhere than the composer (a tool, a page screenshot): checked
 * and shrunk like any other, then stored. Fails with "Formato non supportato: <name>" for types
 * a chat does not keep.
 */
export async function saveCheckedImage(
  store: ImageStore,
  chatId: string,
  image: ImageData,
  codec: ImageCodec = canvasImageCodec,
): Promise<ImageRef> {
  const blob = new Blob([image.bytes as Uint8Array<ArrayBuffer>], { type: image.mime });
  const prepared = await prepareImage(blob, image.name, codec);
  URL.revokeObjectURL(prepared.preview);
  return saveImage(store, chatId, prepared);
}

/** An image a tool returned (Base64 and a type), stored as `saveCheckedImage` does. */
export function saveToolImage(
  store: ImageStore,
  chatId: string,
  image: { name: string; mime: string; data: string },
  codec: ImageCodec = canvasImageCodec,
): Promise<ImageRef> {
  return saveCheckedImage(
    store,
    chatId,
    { name: image.name, mime: image.mime, bytes: base64ToBytes(image.data) },
    codec,
  );
}

// Kept for the life of the page: a stored image never changes under its name.
const dataUrls = new Map<string, string>();

/** The stored image as a data URL; a failed read rejects and is not remembered. */
export async function imageDataUrl(store: ImageStore, ref: ImageRef): Promise<string> {
  const cached = dataUrls.get(ref.file);
  if (cached !== undefined) return cached;
  const bytes = await store.readBytes(null, ref.file);
  const url = `data:${ref.mime};base64,${bytesToBase64(bytes)}`;
  dataUrls.set(ref.file, url);
  return url;
}

/** Data URLs by file path; images that cannot be read are left out. */
export async function loadImageDataUrls(store: ImageStore, refs: readonly ImageRef[]): Promise<Map<string, string>> {
  const urls = new Map<string, string>();
  for (const ref of refs) {
    try {
      urls.set(ref.file, await imageDataUrl(store, ref));
    } catch {
      // The request goes without it; the message view says the image is missing.
    }
  }
  return urls;
}
