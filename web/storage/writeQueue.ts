// The page's one write queue. Related writes (a chat file and the shared index, the settings
// file and its backup) must never interleave, so each queued job starts only after every
// earlier one has settled. A failed job rejects its own caller and the queue goes on.

let tail: Promise<unknown> = Promise.resolve();

export function enqueueWrite<T>(job: () => Promise<T>): Promise<T> {
  const run = tail.then(() => job());
  tail = run.catch(() => undefined);
  return run;
}
