// Time as the scheduler and the loop runner see it. The application hands in the system's
// clock and timers; tests hand in their own so that waits of minutes take no time.

export interface Clock {
  /** Epoch milliseconds. */
  now(): number;
}

export interface Scheduler {
  /** Calls the job every `ms` milliseconds until the returned function is called. */
  every(ms: number, job: () => void): () => void;
  /** Resolves after `ms` milliseconds, or at once when the signal is (or becomes) aborted. */
  wait(ms: number, signal?: AbortSignal): Promise<void>;
}

export const systemClock: Clock = { now: () => Date.now() };

export const systemScheduler: Scheduler = {
  every(ms, job) {
    const timer = setInterval(job, ms);
    return () => clearInterval(timer);
  },
  wait(ms, signal) {
    return new Promise((resolve) => {
      if (signal?.aborted) return resolve();
      const done = () => {
        clearTimeout(timer);
        signal?.removeEventListener("abort", done);
        resolve();
      };
      const timer = setTimeout(done, ms);
      signal?.addEventListener("abort", done, { once: true });
    });
  },
};
