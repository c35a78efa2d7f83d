// A document's text unpacked in a worker of its own, within a time bound: the page's thread only
// hands the bytes over and takes the text back. Where there are no workers (Node), the same
// work runs in the caller's thread.
import { messages } from "../texts/index";
import type { DocumentReply, DocumentRequest } from "./documentWorker";
import type { ChunkFileMeta, DocumentSource, PreparedDocument } from "./knowledgeDocument";
import { DOCUMENT_LIMITS, type DocumentKind } from "./documentLimits";
import { DocumentError, type DocumentProblem } from "./zipParts";

/** The longest a document's unpacking may take; past it the worker is ended. */
export const DOCUMENT_WORK_MS = 60_000;

/** The Italian text of a document that cannot be read. */
export function documentProblemText(problem: DocumentProblem): string {
  const texts = messages.limits;
  if (problem === "encrypted") return texts.documentEncrypted;
  if (problem === "damaged") return texts.documentDamaged;
  return texts.documentTooLarge(
    Math.round(DOCUMENT_LIMITS.maxUnpacked / (1024 * 1024)),
    DOCUMENT_LIMITS.maxChars / 1_000_000,
    DOCUMENT_WORK_MS / 1000,
  );
}

function failure(problem: DocumentProblem | undefined, message: string): Error {
  return new Error(problem ? documentProblemText(problem) : message);
}

type Answer = Exclude<DocumentReply, { ok: false }>;

async function inThisThread(request: DocumentRequest): Promise<Answer> {
  try {
    if (request.kind !== "chunks") {
      const { extractDocumentWork } = await import("./documentWork");
      return { ok: true, text: await extractDocumentWork(request.kind, request.bytes) };
    }
    const { makeChunkFile } = await import("./knowledgeDocument");
    return { ok: true, chunks: await makeChunkFile(request.source, request.meta, request.shownName) };
  } catch (err) {
    if (err instanceof DocumentError) throw failure(err.problem, err.message);
    throw err;
  }
}

/** The worker's answer to one request; fails with the Italian text of what went wrong. */
function inWorker(request: DocumentRequest, transfer: Transferable[], workMs: number): Promise<Answer> {
  if (typeof Worker === "undefined") return inThisThread(request);
  return new Promise<Answer>((resolve, reject) => {
    const worker = new Worker(new URL("./documentWorker.ts", import.meta.url), { type: "module" });
    const end = () => {
      clearTimeout(timer);
      worker.terminate();
    };
    const timer = setTimeout(() => {
      end();
      reject(failure("tooLarge", "too much work"));
    }, workMs);
    worker.onmessage = (event: MessageEvent<DocumentReply>) => {
      end();
      const reply = event.data;
      if (reply.ok) resolve(reply);
      else reject(failure(reply.problem, reply.message));
    };
    worker.onerror = (event) => {
      end();
      reject(new Error(event.message || messages.limits.documentWorkerFailed));
    };
    worker.postMessage(request, transfer);
  });
}

/** The document's text; fails with the Italian text of what went wrong. */
export async function extractInWorker(
  kind: DocumentKind,
  bytes: Uint8Array,
  workMs = DOCUMENT_WORK_MS,
): Promise<string> {
  // The worker gets its own copy of the bytes; the caller's stay usable.
  const copy = typeof Worker === "undefined" ? bytes : bytes.slice();
  const reply = await inWorker({ kind, bytes: copy }, [copy.buffer as ArrayBuffer], workMs);
  return "text" in reply ? reply.text : "";
}

/**
 * A knowledge document's chunk file, made in the worker from `source`: the page's thread only
 * hands the content over (bytes move, they are not copied) and takes the stored form back.
 */
export async function chunkFileInWorker(
  source: DocumentSource,
  meta: ChunkFileMeta,
  shownName: string,
  workMs = DOCUMENT_WORK_MS,
): Promise<PreparedDocument> {
  const transfer = "bytes" in source ? [source.bytes.buffer as ArrayBuffer] : [];
  const reply = await inWorker({ kind: "chunks", source, meta, shownName }, transfer, workMs);
  if (!("chunks" in reply)) throw new Error(messages.limits.documentWorkerFailed);
  return reply.chunks;
}
