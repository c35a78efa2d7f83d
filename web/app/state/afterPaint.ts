// The wait for the next drawn frame: what can wait (a save) lets the frame show first.
import { nextTask, runNextTask } from "../../storage/nextTask";

/** Longest wait for a frame: a page that stops drawing must not hold back what waits for one. */
const FRAME_WAIT_MS = 100;

/**
 * Resolves in the task after the next frame is drawn, so that work which can wait (a save) does
 * not hold back what the frame shows; in a hidden page, or where nothing draws, in a later task.
 */
export function afterPaint(): Promise<void> {
  const visible = typeof document !== "undefined" && document.visibilityState === "visible";
  if (!visible || typeof requestAnimationFrame !== "function") return nextTask();
  return new Promise((resolve) => {
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      resolve();
    };
    requestAnimationFrame(() => runNextTask(finish));
    setTimeout(finish, FRAME_WAIT_MS);
  });
}
