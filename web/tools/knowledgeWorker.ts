// The knowledge index worker: it holds the documents of the bases in use and ranks their chunks,
// so neither parsing a chunk file nor tokenising its chunks ever runs on the page's thread.
import { createIndexWork, type KnowledgeReply, type KnowledgeRequest } from "./knowledgeIndexWork";

const scope = globalThis as unknown as {
  onmessage: ((event: MessageEvent<KnowledgeRequest>) => void) | null;
  postMessage(reply: KnowledgeReply, transfer?: Transferable[]): void;
};

const work = createIndexWork();

scope.onmessage = (event) =>
  void work(event.data).then((reply) => {
    const handed = reply.ok ? [...(reply.terms ? [reply.terms] : []), ...(reply.pieces ?? [])] : [];
    scope.postMessage(
      reply,
      handed.map((bytes) => bytes.buffer as ArrayBuffer),
    );
  });
