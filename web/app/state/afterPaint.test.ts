import { afterEach, describe, expect, it, vi } from "vitest";
import { nextTask } from "../../storage/nextTask";
import { afterPaint } from "./afterPaint";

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
