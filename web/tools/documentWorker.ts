// The document worker: one document per worker, so the page's thread never unpacks, parses,
// chunks or serialises a document, and a document that takes too long is ended with its worker.
// It answers a PDF's or a DOCX's text (attachments), or a knowledge document's chunk file.
import type { DocumentKind } from "./documentLimits";
import { extractDocumentWork } from "./documentWork";
import { makeChunkFile, type ChunkFileMeta, type DocumentSource, type PreparedDocument } from "./knowledgeDocument";
import { DocumentError } from "./zipParts";

export type DocumentRequest =
  | { kind: DocumentKind; bytes: Uint8Array }
  | { kind: "chunks"; source: DocumentSource; meta: ChunkFileMeta; shownName: string };

export type DocumentReply =
  | { ok: true; text: string }
  | { ok: true; chunks: PreparedDocument }
  | { ok: false; problem?: DocumentError["problem"]; message: string };

const scope = globalThis as unknown as {
  onmessage: ((event: MessageEvent<DocumentRequest>) => void) | null;
  postMessage(reply: DocumentReply, transfer?: Transferable[]): void;
};

const handed = (prepared: PreparedDocument): ArrayBuffer[] =>
  [prepared.data, ...(prepared.bytes ? [prepared.bytes] : [])].map((bytes) => bytes.buffer as ArrayBuffer);

scope.onmessage = (event) => {
  const request = event.data;
  const work: Promise<DocumentReply> =
    request.kind === "chunks"
      ? makeChunkFile(request.source, request.meta, request.shownName).then((chunks) => ({ ok: true, chunks }))
      : extractDocumentWork(request.kind, request.bytes).then((text) => ({ ok: true, text }));
  work.then(
    // The chunk file's bytes (and the document's) move to the page; the worker keeps nothing of them.
    (reply) => scope.postMessage(reply, "chunks" in reply ? handed(reply.chunks) : []),
    (err: unknown) =>
      scope.postMessage({
        ok: false,
        problem: err instanceof DocumentError ? err.problem : undefined,
        message: err instanceof Error ? err.message : String(err),
      }),
  );
};
