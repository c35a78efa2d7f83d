// A document's text unpacked in a worker of its own, within a time bound: the page's thread only
// hands the bytes over and takes the text back. Where there are no workers (Node), the same
// work runs in the caller's thread.
import { messages } from "../texts/index";
import type { DocumentReply, DocumentRequest } from "./documentWorker";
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

async function inThisThread(kind: DocumentKind, bytes: Uint8Array): Promise<string> {
  const { extractDocumentWork } = await import("./documentWork");
  try {
    return await extractDocumentWork(kind, bytes);
  } catch (err) {
    if (err instanceof DocumentError) throw failure(err.problem, err.message);
    throw err;
  }
}

/** The document's text; fails with the Italian text of what went wrong. */
export function extractInWorker(kind: DocumentKind, bytes: Uint8Array, workMs = DOCUMENT_WORK_MS): Promise<string> {
  if (typeof Worker === "undefined") return inThisThread(kind, bytes);
  return new Promise<string>((resolve, reject) => {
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
      if (reply.ok) resolve(reply.text);
      else reject(failure(reply.problem, reply.message));
    };
    worker.onerror = (event) => {
      end();
      reject(new Error(event.message || messages.limits.documentWorkerFailed));
    };
    // The worker gets its own copy of the bytes; the caller's stay usable.
    const copy = bytes.slice();
    const request: DocumentRequest = { kind, bytes: copy };
    worker.postMessage(request, [copy.buffer]);
  });
}
