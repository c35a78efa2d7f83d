// Requests from the page to the knowledge index worker (knowledgeWorker.ts), each answered
// within a time bound; the first failure (a crash, an error reply, no reply in time) ends the
// worker and fails every request still waiting, so the index can go on in the page's thread.
import type { KnowledgeReply, KnowledgeRequest } from "./knowledgeIndexWork";

/** What the index needs of a worker (a module Worker fits). */
export interface IndexWorker {
  onmessage: ((event: MessageEvent<KnowledgeReply>) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
  postMessage(request: KnowledgeRequest, transfer?: Transferable[]): void;
  terminate(): void;
}

/** The worker failed or was ended: the index goes on in the page's thread. */
export class WorkerFailed extends Error {}

type DistributiveOmit<T, K extends keyof T> = T extends unknown ? Omit<T, K> : never;

export type IndexRequest = DistributiveOmit<KnowledgeRequest, "id">;

export interface IndexClient {
  /** The worker's answer; rejected with WorkerFailed when the worker failed meanwhile. */
  call(request: IndexRequest, transfer?: Transferable[]): Promise<KnowledgeReply>;
  end(): void;
}

export function workerClient(worker: IndexWorker, replyMs: number, onFail: (reason: string) => void): IndexClient {
  let nextId = 1;
  let failed = false;
  const pending = new Map<number, { resolve: (reply: KnowledgeReply) => void; reject: (err: Error) => void }>();
  const fail = (reason: string) => {
    if (failed) return;
    failed = true;
    worker.terminate();
    for (const { reject } of pending.values()) reject(new WorkerFailed(reason));
    pending.clear();
    onFail(reason);
  };
  worker.onmessage = (event) => {
    const call = pending.get(event.data.id);
    if (!call) return;
    pending.delete(event.data.id);
    call.resolve(event.data);
  };
  worker.onerror = (event) => fail(event.message || "il processo si è fermato");
  return {
    call(request, transfer = []) {
      if (failed) return Promise.reject(new WorkerFailed("il processo è finito"));
      const id = nextId++;
      return new Promise<KnowledgeReply>((resolve, reject) => {
        const seconds = String(replyMs / 1000).replace(".", ",");
        const timer = setTimeout(() => fail(`nessuna risposta entro ${seconds} s`), replyMs);
        pending.set(id, {
          resolve: (reply) => {
            clearTimeout(timer);
            if (reply.ok) resolve(reply);
            else reject(new WorkerFailed(reply.message));
          },
          reject: (err) => {
            clearTimeout(timer);
            reject(err);
          },
        });
        worker.postMessage({ ...request, id } as KnowledgeRequest, transfer);
      });
    },
    end: () => fail("chiuso"),
  };
}
