// The wait for the next drawn frame: what can wait (a save) lets the frame show first.
import { nextTask, runNextTask } from "../../storage/nextTask";

/** Longest wait for a frame: a page that stops drawing must not hold back what waits for one. */
const FRAME_WAIT_MS = 100;

/**
 * Resolves in the task after `frames` more frames are drawn, or after `boundMs` where frames stop
 * coming; in a hidden page, or where nothing draws, in a later task.
 */
function afterFrames(frames: number, boundMs: number): Promise<void> {
  const visible = typeof document !== "undefined" && document.visibilityState === "visible";
  if (!visible || typeof requestAnimationFrame !== "function") return nextTask();
  return new Promise((resolve) => {
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      resolve();
    };
    const frame = (left: number) => requestAnimationFrame(() => (left > 1 ? frame(left - 1) : runNextTask(finish)));
    frame(frames);
    setTimeout(finish, boundMs);
  });
}

/**
 * Resolves in the task after the next frame is drawn, so that work which can wait (a save) does
 * not hold back what the frame shows; in a hidden page, or where nothing draws, in a later task.
 */
export function afterPaint(): Promise<void> {
  return afterFrames(1, FRAME_WAIT_MS);
}

/**
 * Resolves in the task after the frame that draws what was handed to the page before the call.
 * Such a record is rendered a task or two later (its batched hand-over, then the render), and a
 * frame already due may come before them: waiting for that frame alone would let a save's work
 * (a long chat's file turned to bytes and handed to the program) run before the record is even
 * on screen. The frame after it comes once the tasks queued before it have run. Where frames stop
 * coming, it resolves after twice the wait for one frame; in a hidden page, in a later task.
 */
export function afterUpdateDrawn(): Promise<void> {
  return afterFrames(2, 2 * FRAME_WAIT_MS);
}
