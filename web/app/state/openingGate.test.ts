// What waits for chats being opened: at once when none is, else until a quiet spell after the
// last one ends, and no longer than the bound when one never ends.
import { describe, expect, it } from "vitest";
import { createOpeningGate, OPENING_WAIT_MS, SETTLE_MS } from "./openingGate";

/** Timers whose waits end only when `fire` is called; each wait's length is noted. */
function heldTimers() {
  const waits: number[] = [];
  const pending: (() => void)[] = [];
  return {
    waits,
    fire: () => pending.splice(0).forEach((wake) => wake()),
    timers: {
      wait: (ms: number, signal?: AbortSignal) =>
        new Promise<void>((done) => {
          waits.push(ms);
          pending.push(done);
          signal?.addEventListener("abort", () => done());
        }),
    },
  };
}

const turns = () => new Promise((r) => setTimeout(r, 0));

describe("waiting for chats being opened", () => {
  it.each([
    { name: "none under way", begun: 0, ended: 0, settledBeforeBound: true },
    { name: "one ended", begun: 1, ended: 1, settledBeforeBound: true },
    { name: "one of two still under way", begun: 2, ended: 1, settledBeforeBound: false },
    {
      name: "the same end called twice does not end another",
      begun: 2,
      ended: 1,
      twice: true,
      settledBeforeBound: false,
    },
  ])("$name", async ({ begun, ended, twice, settledBeforeBound }) => {
    const gate = createOpeningGate();
    const ends = Array.from({ length: begun }, () => gate.begin());
    for (const end of ends.slice(0, ended)) {
      end();
      if (twice) end();
    }
    const { timers, fire, waits } = heldTimers();
    let settled = false;
    void gate.settled(timers).then(() => (settled = true));
    await turns();
    expect(settled).toBe(settledBeforeBound);
    if (settledBeforeBound) return;
    expect(waits).toEqual([OPENING_WAIT_MS]);
    // The last opening ends: what waited goes on after a quiet spell, not at the bound.
    for (const end of ends.slice(ended)) end();
    await turns();
    expect(waits).toEqual([OPENING_WAIT_MS, SETTLE_MS]);
    expect(settled).toBe(false);
    fire();
    await turns();
    expect(settled).toBe(true);
  });

  it("lets what waits go on at the bound when an opening never ends", async () => {
    const gate = createOpeningGate();
    gate.begin();
    const { timers, fire } = heldTimers();
    let settled = false;
    void gate.settled(timers).then(() => (settled = true));
    await turns();
    expect(settled).toBe(false);
    fire();
    await turns();
    expect(settled).toBe(true);
  });
});
