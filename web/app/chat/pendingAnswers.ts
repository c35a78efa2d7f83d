// The page's open question (ask_user) and multi-agent proposal: at most one of each, owned by
// a chat id, answered from the chat's card or the composer, dropped when the run stops.
import { abortError } from "../../backend/errors";

export interface Pending<T> {
  chatId: string;
  resolve(value: T): void;
}

export class PendingAnswer<T> {
  private entry: Pending<T> | null = null;
  private readonly listeners = new Set<() => void>();

  current(): Pending<T> | null {
    return this.entry;
  }

  /** True when the open request belongs to this chat. */
  isFor(chatId: string): boolean {
    return this.entry?.chatId === chatId;
  }

  /** Opens a request for the chat; it settles with the answer, or fails with "Interrotto" on abort. */
  open(chatId: string, signal?: AbortSignal): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      if (signal?.aborted) {
        reject(abortError());
        return;
      }
      const entry: Pending<T> = {
        chatId,
        resolve: (value) => {
          signal?.removeEventListener("abort", onAbort);
          this.clear(entry);
          resolve(value);
        },
      };
      const onAbort = () => {
        this.clear(entry);
        reject(abortError());
      };
      signal?.addEventListener("abort", onAbort, { once: true });
      this.entry = entry;
      this.changed();
    });
  }

  /** Answers the open request when it belongs to the chat; false when there is none. */
  answer(chatId: string, value: T): boolean {
    if (!this.isFor(chatId) || !this.entry) return false;
    this.entry.resolve(value);
    return true;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private clear(entry: Pending<T>): void {
    if (this.entry !== entry) return;
    this.entry = null;
    this.changed();
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener();
  }
}
