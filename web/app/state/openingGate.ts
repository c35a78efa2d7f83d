// Chats being opened, for the work that can wait for them: the background services start once
// the list is drawn, which is just when a person clicks a chat, and their first run (cold code,
// reads, the redraws of the state they set) would hold up that chat's first drawing.
import type { Scheduler } from "../tasks/clock";

/** The longest a waiting job is held back: an opening that never ends must not stop it. */
export const OPENING_WAIT_MS = 1_000;

/** The quiet spell after the last opening's frame before a waiting job goes on. */
export const SETTLE_MS = 50;

export interface OpeningGate {
  /** Notes an opening; the returned function ends it (once, however often it is called). */
  begin(): () => void;
  /**
   * Resolves at once when no opening is under way; else once the last one has ended and a quiet
   * spell has passed, or after `OPENING_WAIT_MS` at the latest.
   */
  settled(timers: Pick<Scheduler, "wait">): Promise<void>;
}

export function createOpeningGate(): OpeningGate {
  let open = 0;
  const waiting = new Set<() => void>();

  return {
    begin() {
      open++;
      let ended = false;
      return () => {
        if (ended) return;
        ended = true;
        open--;
        if (open > 0) return;
        for (const wake of [...waiting]) wake();
      };
    },
    async settled(timers) {
      if (open === 0) return;
      const gaveUp = new AbortController();
      const bound = timers.wait(OPENING_WAIT_MS, gaveUp.signal).then(() => true);
      try {
        while (open > 0) {
          let wake!: () => void;
          const quiet = new Promise<void>((done) => (wake = done));
          waiting.add(wake);
          const late = await Promise.race([quiet.then(() => false), bound]);
          waiting.delete(wake);
          if (late) return;
          // The tasks right after the opening's frame (what it loads, its own redraws) go first.
          if (await Promise.race([timers.wait(SETTLE_MS).then(() => false), bound])) return;
        }
      } finally {
        gaveUp.abort();
      }
    },
  };
}
