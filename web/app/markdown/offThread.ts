// Long Markdown texts are lexed in a worker of their own, within a time bound: the lexer's
// patterns take hundreds of milliseconds on a text of a million characters, which the page's
// thread cannot spend in one task. Short texts, and pages without workers, are rendered in
// place as before.
import type { LexedForPage } from "./markedSetup";
import type { LexReply, LexRequest } from "./markdownWorker";

/** Texts at least this long are lexed off the page's thread. */
export const OFF_THREAD_MIN = 64 * 1024;
/** The longest a worker may take to lex one text; past it the page renders the text itself. */
export const LEX_WORK_MS = 10_000;

/** What lexing needs of a worker (a module Worker fits). */
export interface LexWorker {
  onmessage: ((event: MessageEvent<LexReply>) => void) | null;
  onerror: ((event: ErrorEvent) => void) | null;
  postMessage(request: LexRequest): void;
  terminate(): void;
}

export function startLexWorker(): LexWorker {
  return new Worker(new URL("./markdownWorker.ts", import.meta.url), { type: "module" });
}

/**
 * The text's tokens (long plain paragraphs as their text) from a worker of its own, ended once it answers, fails, takes longer than
 * `workMs` or the signal aborts; rejected in all but the first case.
 */
export function lexOffThread(
  text: string,
  signal: AbortSignal,
  start: () => LexWorker = startLexWorker,
  workMs = LEX_WORK_MS,
): Promise<LexedForPage> {
  return new Promise<LexedForPage>((resolve, reject) => {
    let worker: LexWorker;
    try {
      worker = start();
    } catch (err) {
      reject(err instanceof Error ? err : new Error(String(err)));
      return;
    }
    const end = () => {
      clearTimeout(timer);
      signal.removeEventListener("abort", aborted);
      worker.terminate();
    };
    const aborted = () => {
      end();
      reject(new Error("abbandonato"));
    };
    const timer = setTimeout(() => {
      end();
      reject(new Error(`nessuna risposta entro ${workMs / 1000} s`));
    }, workMs);
    signal.addEventListener("abort", aborted);
    worker.onmessage = (event) => {
      end();
      if (event.data.ok) resolve({ lexed: event.data.lexed, longRun: event.data.longRun });
      else reject(new Error(event.data.message));
    };
    worker.onerror = (event) => {
      end();
      reject(new Error(event.message || "il processo si è fermato"));
    };
    if (signal.aborted) aborted();
    else worker.postMessage({ text });
  });
}
