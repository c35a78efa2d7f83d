// Unpacking a document's text, as the document worker does it (and Node's tests in their own
// thread): PDF through pdf.js, DOCX through mammoth over parts unpacked within limits. Past a
// limit, or on an encrypted or damaged document, it fails with a DocumentError.
import type { TextItem, TextMarkedContent } from "pdfjs-dist/types/src/display/api";
import { DOCUMENT_LIMITS, type DocumentKind, type DocumentLimits } from "./documentLimits";
import { DocumentError, readZipDirectory, storedArchive, unpackZipParts } from "./zipParts";

type PdfJs = typeof import("pdfjs-dist");

const inWorker = () => typeof (globalThis as { WorkerGlobalScope?: unknown }).WorkerGlobalScope !== "undefined";

// In the document worker pdf.js runs its own worker code in the same thread (its "fake
// worker"), which it takes from globalThis.pdfjsWorker; Node runs the legacy build.
async function loadPdfJs(): Promise<PdfJs> {
  if (!inWorker()) {
    const nodeBuild = "pdfjs-dist/legacy/build/pdf.mjs";
    return (await import(/* @vite-ignore */ nodeBuild)) as PdfJs;
  }
  // pdf.js's worker code takes over any worker it is loaded in (it answers on the worker's own
  // port); while it loads, this worker's postMessage is hidden from it.
  const scope = globalThis as { postMessage?: unknown; pdfjsWorker?: unknown };
  // The engine may keep postMessage on the global object itself: it is put back as it was.
  const own = Object.getOwnPropertyDescriptor(scope, "postMessage");
  Object.defineProperty(scope, "postMessage", { value: undefined, configurable: true, writable: true });
  try {
    scope.pdfjsWorker = await import("pdfjs-dist/build/pdf.worker.mjs");
  } finally {
    if (own) Object.defineProperty(scope, "postMessage", own);
    else delete scope.postMessage;
  }
  return import("pdfjs-dist");
}

function isTextItem(item: TextItem | TextMarkedContent): item is TextItem {
  return typeof (item as Partial<TextItem>).str === "string";
}

type PdfPage = Awaited<ReturnType<Awaited<ReturnType<PdfJs["getDocument"]>["promise"]>["getPage"]>>;

// WebKitGTK 2.50 cannot iterate a ReadableStream with `for await`, which pdf.js's
// getTextContent does: the same stream is read here with its reader. Can go once the engine
// has ReadableStream async iteration.
async function textItems(page: PdfPage): Promise<(TextItem | TextMarkedContent)[]> {
  const reader = page.streamTextContent().getReader();
  const items: (TextItem | TextMarkedContent)[] = [];
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return items;
    items.push(...(value as { items: (TextItem | TextMarkedContent)[] }).items);
  }
}

const tooMuchText = (limits: DocumentLimits) =>
  new DocumentError("tooLarge", `more than ${limits.maxChars} characters`);

/** The text of every page in order, each item followed by a line break at a line end, else a space; pages apart by an empty line. */
async function pdfText(bytes: Uint8Array, limits: DocumentLimits): Promise<string> {
  const pdfjs = await loadPdfJs();
  const task = pdfjs.getDocument({
    data: bytes,
    isEvalSupported: false,
    disableFontFace: true,
    useSystemFonts: false,
    verbosity: pdfjs.VerbosityLevel.ERRORS,
  });
  try {
    const pdf = await task.promise.catch((err: unknown) => {
      const name = (err as { name?: unknown })?.name;
      if (name === "PasswordException") throw new DocumentError("encrypted", "password-protected PDF");
      if (name === "InvalidPDFException") throw new DocumentError("damaged", String((err as Error).message));
      throw err;
    });
    const pages: string[] = [];
    let length = 0;
    for (let number = 1; number <= pdf.numPages; number++) {
      const page = await pdf.getPage(number);
      let text = "";
      for (const item of await textItems(page)) {
        if (isTextItem(item)) text += item.str + (item.hasEOL ? "\n" : " ");
      }
      length += text.length + 2;
      if (length > limits.maxChars) throw tooMuchText(limits);
      pages.push(text);
      page.cleanup();
    }
    return pages.join("\n\n");
  } finally {
    await task.destroy();
  }
}

/** Parts a text reader needs of a DOCX: its XML and relationship parts (no media). */
const isTextPart = (name: string) => /\.(xml|rels)$/i.test(name);

/** mammoth's raw text of a DOCX, over its text parts unpacked within the limits. */
async function docxText(bytes: Uint8Array, limits: DocumentLimits): Promise<string> {
  const entries = readZipDirectory(bytes, limits).filter((entry) => isTextPart(entry.name));
  const archive = storedArchive(await unpackZipParts(bytes, entries, limits));
  const mammoth = (await import("mammoth")).default;
  const arrayBuffer = archive.buffer as ArrayBuffer;
  // The browser build reads `arrayBuffer`, the Node build `buffer`; both take an ArrayBuffer.
  const result = await mammoth.extractRawText({ arrayBuffer, buffer: arrayBuffer } as { arrayBuffer: ArrayBuffer });
  if (result.value.length > limits.maxChars) throw tooMuchText(limits);
  return result.value;
}

export function extractDocumentWork(
  kind: DocumentKind,
  bytes: Uint8Array,
  limits: DocumentLimits = DOCUMENT_LIMITS,
): Promise<string> {
  return kind === "pdf" ? pdfText(bytes, limits) : docxText(bytes, limits);
}
