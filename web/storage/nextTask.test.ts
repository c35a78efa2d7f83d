import { afterEach, describe, expect, it, vi } from "vitest";
import { nextTask, runNextTask } from "./nextTask";

describe("nextTask", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("runs after the current task and its microtasks, in the order asked", async () => {
    const order: string[] = [];
    runNextTask(() => order.push("first"));
    const second = nextTask().then(() => order.push("second"));
    void Promise.resolve().then(() => order.push("microtask"));
    order.push("now");
    await second;
    expect(order).toEqual(["now", "microtask", "first", "second"]);
  });

  it("does not wait for timers: a stopped clock holds no step back", async () => {
    // With fake timers a zero timeout never fires until the clock is moved.
    vi.useFakeTimers({ toFake: ["setTimeout", "setInterval"] });
    await expect(nextTask().then(() => "done")).resolves.toBe("done");
  });

  it("keeps running the other steps when one throws", async () => {
    const errors: unknown[] = [];
    const onError = (err: unknown) => errors.push(err);
    process.on("uncaughtException", onError);
    try {
      const ran: string[] = [];
      runNextTask(() => {
        throw new Error("rotto");
      });
      runNextTask(() => ran.push("after"));
      await nextTask();
      await new Promise((resolve) => setImmediate(resolve));
      expect(ran).toEqual(["after"]);
      expect(errors).toEqual([new Error("rotto")]);
    } finally {
      process.off("uncaughtException", onError);
    }
  });

  it("keeps a Node process alive while a step waits, and lets it end once none does", async () => {
    // A process with nothing else to do (a benchmark, a script) would otherwise end with the
    // step never run and its promise never settled.
    const waiting = nextTask();
    expect(process.getActiveResourcesInfo()).toContain("MessagePort");
    await waiting;
    await new Promise((resolve) => setImmediate(resolve));
    expect(process.getActiveResourcesInfo()).not.toContain("MessagePort");
  });

  it("falls back to a timer where there is no MessageChannel", async () => {
    vi.stubGlobal("MessageChannel", undefined);
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    const done = vi.fn();
    runNextTask(done);
    expect(done).not.toHaveBeenCalled();
    vi.advanceTimersByTime(0);
    expect(done).toHaveBeenCalledOnce();
  });
});
