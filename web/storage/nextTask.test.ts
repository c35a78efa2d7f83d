import { afterEach, describe, expect, it, vi } from "vitest";
import { afterPaint, nextTask, runNextTask } from "./nextTask";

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

describe("afterPaint", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  const shownPage = (frames: FrameRequestCallback[]) => {
    vi.stubGlobal("document", { visibilityState: "visible" });
    vi.stubGlobal("requestAnimationFrame", (run: FrameRequestCallback) => frames.push(run));
  };

  it("waits for the next frame in a shown page, then one task", async () => {
    const frames: FrameRequestCallback[] = [];
    shownPage(frames);
    const done = vi.fn();
    const waited = afterPaint().then(done);
    await nextTask();
    expect(done).not.toHaveBeenCalled();
    frames.forEach((run) => run(0));
    await waited;
    expect(done).toHaveBeenCalledOnce();
  });

  it("gives up on a frame that never comes", async () => {
    shownPage([]);
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    const done = vi.fn();
    const waited = afterPaint().then(done);
    await vi.advanceTimersByTimeAsync(100);
    await waited;
    expect(done).toHaveBeenCalledOnce();
  });

  it("waits only one task in a hidden page, where no frame comes", async () => {
    vi.stubGlobal("document", { visibilityState: "hidden" });
    vi.stubGlobal("requestAnimationFrame", () => 0);
    await expect(afterPaint().then(() => "done")).resolves.toBe("done");
  });
});
