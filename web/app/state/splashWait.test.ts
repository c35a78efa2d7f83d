import { describe, expect, it } from "vitest";
import { SPLASH_AFTER_MS, splashWait } from "./splashWait";
import { createStore } from "./store";
import type { AppData, StartPhase } from "./types";

function harness(phase: StartPhase) {
  const store = createStore({ phase } as AppData);
  const waits: { ms: number; done: () => void }[] = [];
  let settled = false;
  void splashWait(store, (ms) => new Promise<void>((done) => waits.push({ ms, done }))).then(() => (settled = true));
  const flush = () => new Promise((r) => setTimeout(r, 0));
  return { store, waits, flush, settled: () => settled };
}

describe("splashWait", () => {
  it("waits for the data while it is loading, and no longer once it is in or failed", async () => {
    for (const outcome of [{ state: "ready" }, { state: "failed", message: "no" }] as const) {
      const h = harness({ state: "loading" });
      await h.flush();
      expect(h.settled()).toBe(false);
      h.store.set({ phase: outcome });
      await h.flush();
      expect(h.settled()).toBe(true);
    }
  });

  it("gives way to the splash when the data takes longer than its bound", async () => {
    const h = harness({ state: "loading" });
    expect(h.waits.map((w) => w.ms)).toEqual([SPLASH_AFTER_MS]);
    h.waits[0].done();
    await h.flush();
    expect(h.settled()).toBe(true);
  });

  it("does not wait for data already in", async () => {
    const h = harness({ state: "ready" });
    await h.flush();
    expect(h.settled()).toBe(true);
  });
});
