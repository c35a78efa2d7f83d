// Work that can wait (the update check, the install notice) starts once the first screen has
// been painted and the page has had a short quiet spell, so that a person's first click is not
// queued behind it. It is only put off, never dropped.
import { afterPaint } from "./afterPaint";

/** The quiet spell after the first paint. */
export const IDLE_DELAY_MS = 400;
/** A frame that never comes holds the work back no longer than this. */
export const PAINT_LIMIT_MS = 1_000;

export interface IdleDeps {
  /** Resolves after `ms` milliseconds. */
  wait: (ms: number) => Promise<void>;
  /** Resolves once the next frame has been painted. */
  painted?: () => Promise<void>;
  /** True once the owner is gone: the work is then not started. */
  disposed?: () => boolean;
}

/** Runs `job` once the page is idle after its first paint. */
export async function runWhenIdle(job: () => void, deps: IdleDeps): Promise<void> {
  const painted = deps.painted ?? afterPaint;
  await Promise.race([painted(), deps.wait(PAINT_LIMIT_MS)]);
  await deps.wait(IDLE_DELAY_MS);
  if (deps.disposed?.()) return;
  job();
}
