/// <reference types="vite/client" />
// Text of a document for knowledge and attachments: PDF through pdf.js, DOCX through mammoth,
// anything else as UTF-8 (HTML pages reduced to the text of their body). Both libraries are
// loaded on the first document of their kind.
import type { TextItem, TextMarkedContent } from "pdfjs-dist/types/src/display/api";

type PdfJs = typeof import("pdfjs-dist");

/** A document as the page receives it (a browser File fits). */
export interface DocumentFile {
  readonly name: string;
  readonly size: number;
  arrayBuffer(): Promise<ArrayBuffer>;
}

/** The name's extension from its last "." on, lower-cased; empty when it has no dot. */
export function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : name.slice(dot).toLowerCase();
}

export async function extractDocumentText(file: DocumentFile): Promise<string> {
  const extension = extensionOf(file.name);
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (extension === ".pdf") return extractPdfText(bytes);
  if (extension === ".docx") return extractDocxText(bytes);
  const text = new TextDecoder("utf-8").decode(bytes);
  return extension === ".html" || extension === ".htm" ? htmlBodyText(text) : text;
}

/** The text content of an HTML page's body without its scripts and styles. */
export function htmlBodyText(html: string): string {
  const doc = new DOMParser().parseFromString(html, "text/html");
  for (const element of Array.from(doc.querySelectorAll("script, style"))) element.remove();
  return doc.body?.textContent ?? "";
}

let pdfjsLoading: Promise<PdfJs> | null = null;

// In the page pdf.js parses in a Web Worker started from a blob: URL (the content security
// policy allows workers from 'self' and blob:). Node has no Web Worker: there the legacy build
// runs its worker code in the same thread; its specifier is kept out of the page's bundle.
async function loadPdfJs(): Promise<PdfJs> {
  if (typeof Worker === "undefined") {
    const nodeBuild = "pdfjs-dist/legacy/build/pdf.mjs";
    return (await import(/* @vite-ignore */ nodeBuild)) as PdfJs;
  }
  const [pdfjs, worker] = await Promise.all([import("pdfjs-dist"), import("pdfjs-dist/build/pdf.worker.min.mjs?url")]);
  const source = await fetch(worker.default);
  if (!source.ok) throw new Error(`pdf.js: worker non caricato (HTTP ${source.status})`);
  const blob = new Blob([await source.arrayBuffer()], { type: "text/javascript" });
  // One worker serves every document for the life of the page, so its URL is never revoked.
  pdfjs.GlobalWorkerOptions.workerPort = new Worker(URL.createObjectURL(blob), { type: "module" });
  return pdfjs;
}

function pdfjsLibrary(): Promise<PdfJs> {
  pdfjsLoading ??= loadPdfJs().catch((err: unknown) => {
    pdfjsLoading = null;
    throw err;
  });
  return pdfjsLoading;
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

/** The text of every page in order, each item followed by a line break at a line end, else a space; pages apart by an empty line. */
export async function extractPdfText(bytes: Uint8Array | ArrayBuffer): Promise<string> {
  const pdfjs = await pdfjsLibrary();
  const task = pdfjs.getDocument({
    // pdf.js hands the buffer to its worker, which detaches it: it gets a copy.
    data: new Uint8Array(bytes).slice(),
    isEvalSupported: false,
    disableFontFace: true,
    useSystemFonts: false,
    verbosity: pdfjs.VerbosityLevel.ERRORS,
  });
  try {
    const pdf = await task.promise;
    const pages: string[] = [];
    for (let number = 1; number <= pdf.numPages; number++) {
      const page = await pdf.getPage(number);
      let text = "";
      for (const item of await textItems(page)) {
        if (isTextItem(item)) text += item.str + (item.hasEOL ? "\n" : " ");
      }
      pages.push(text);
      page.cleanup();
    }
    return pages.join("\n\n");
  } finally {
    await task.destroy();
  }
}

/** mammoth's raw text of a DOCX. */
export async function extractDocxText(bytes: Uint8Array | ArrayBuffer): Promise<string> {
  const mammoth = (await import("mammoth")).default;
  const arrayBuffer = new Uint8Array(bytes).slice().buffer;
  // The browser build reads `arrayBuffer`, the Node build `buffer`; both take an ArrayBuffer.
  const input = { arrayBuffer, buffer: arrayBuffer };
  const result = await mammoth.extractRawText(input);
  return result.value;
}
