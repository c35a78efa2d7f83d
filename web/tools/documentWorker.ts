// The document worker: one document's text per worker, so the page's thread never unpacks or
// parses a document, and a document that takes too long is ended with its worker.
import type { DocumentKind } from "./documentLimits";
import { extractDocumentWork } from "./documentWork";
import { DocumentError } from "./zipParts";

export interface DocumentRequest {
  kind: DocumentKind;
  bytes: Uint8Array;
}

export type DocumentReply =
  { ok: true; text: string } | { ok: false; problem?: DocumentError["problem"]; message: string };

const scope = globalThis as unknown as {
  onmessage: ((event: MessageEvent<DocumentRequest>) => void) | null;
  postMessage(reply: DocumentReply): void;
};

scope.onmessage = (event) => {
  const { kind, bytes } = event.data;
  extractDocumentWork(kind, bytes).then(
    (text) => scope.postMessage({ ok: true, text }),
    (err: unknown) =>
      scope.postMessage({
        ok: false,
        problem: err instanceof DocumentError ? err.problem : undefined,
        message: err instanceof Error ? err.message : String(err),
      }),
  );
};
