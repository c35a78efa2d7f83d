import { describe, expect, it, vi } from "vitest";
import { IDLE_DELAY_MS, PAINT_LIMIT_MS, runWhenIdle } from "./idleStart";

/** A hand-driven clock and frame: nothing resolves until the test says so. */
function harness() {
  const waits: { ms: number; done: () => void }[] = [];
  let paint: () => void = () => undefined;
  const deps = {
    wait: (ms: number) => new Promise<void>((done) => waits.push({ ms, done })),
    painted: () => new Promise<void>((done) => (paint = done)),
  };
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const release = (ms: number) => {
    const found = waits.find((w) => w.ms === ms);
    if (!found) throw new Error(`no wait of ${ms} ms pending`);
    waits.splice(waits.indexOf(found), 1);
    found.done();
  };
  return { deps, waits, settle, release, paint: () => paint() };
}

describe("runWhenIdle", () => {
  it("starts the job only after the first paint and then a quiet spell", async () => {
    const h = harness();
    const job = vi.fn();
    void runWhenIdle(job, h.deps);
    await h.settle();
    expect(job).not.toHaveBeenCalled();
    h.paint();
    await h.settle();
    expect(job).not.toHaveBeenCalled();
    expect(h.waits.map((w) => w.ms)).toContain(IDLE_DELAY_MS);
    h.release(IDLE_DELAY_MS);
    await h.settle();
    expect(job).toHaveBeenCalledTimes(1);
  });

  it("still starts the job when no frame is ever painted (a hidden window)", async () => {
    const h = harness();
    const job = vi.fn();
    void runWhenIdle(job, h.deps);
    await h.settle();
    h.release(PAINT_LIMIT_MS);
    await h.settle();
    expect(job).not.toHaveBeenCalled();
    h.release(IDLE_DELAY_MS);
    await h.settle();
    expect(job).toHaveBeenCalledTimes(1);
  });

  it("does not start the job once its owner is gone", async () => {
    const job = vi.fn();
    let gone = false;
    const run = runWhenIdle(job, {
      wait: async () => undefined,
      painted: async () => {
        gone = true;
      },
      disposed: () => gone,
    });
    await run;
    expect(job).not.toHaveBeenCalled();
  });
});
