import { afterEach, describe, expect, it, vi } from "vitest";
import { nextTask, runNextTask } from "../../storage/nextTask";
import { afterPaint, afterUpdateDrawn } from "./afterPaint";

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
    // The bound for a frame that never comes stays still: a busy machine can take longer
    // than it between two tasks.
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    const done = vi.fn();
    const waited = afterPaint().then(done);
    await nextTask();
    expect(done).not.toHaveBeenCalled();
    frames.forEach((run) => run(0));
    await waited;
    expect(done).toHaveBeenCalledOnce();
  });

  it.each([
    ["a frame", afterPaint, 100],
    ["the frame after an update", afterUpdateDrawn, 200],
  ])("gives up on %s that never comes", async (_, wait, boundMs) => {
    shownPage([]);
    vi.useFakeTimers({ toFake: ["setTimeout"] });
    const done = vi.fn();
    const waited = wait().then(done);
    await vi.advanceTimersByTimeAsync(boundMs);
    await waited;
    expect(done).toHaveBeenCalledOnce();
  });

  it("waits only one task in a hidden page, where no frame comes", async () => {
    vi.stubGlobal("document", { visibilityState: "hidden" });
    vi.stubGlobal("requestAnimationFrame", () => 0);
    await expect(afterPaint().then(() => "done")).resolves.toBe("done");
  });

  // A record handed to the page is shown a task or two later (its batched hand-over, then the
  // render): a frame already due may come first, and the wait must not end with that frame.
  it("after an update, waits for the frame that follows the render, even when a frame comes first", async () => {
    const frames: FrameRequestCallback[] = [];
    shownPage(frames);
    const order: string[] = [];
    const waited = afterUpdateDrawn().then(() => order.push("after"));
    // The frame due at once fires before the hand-over task; the render is queued behind it.
    const due = frames.splice(0);
    due.forEach((run) => run(0));
    runNextTask(() => runNextTask(() => order.push("render")));
    for (let i = 0; i < 4; i++) await nextTask();
    expect(order).toEqual(["render"]);
    frames.splice(0).forEach((run) => run(16));
    await waited;
    expect(order).toEqual(["render", "after"]);
  });
});
