// The screens are put in the page once the stored data is in, so the splash is drawn only while
// that read keeps the person waiting. A splash put in the page just before the data arrives is
// drawn for one frame, if at all, and costs that frame: a render of the page, a frame the
// program must take in while the page's first reads wait for its main thread.
import type { Store } from "./store";
import type { AppData } from "./types";

/** How long the read may take before the splash is shown meanwhile. */
export const SPLASH_AFTER_MS = 150;

/** Resolves once start-up has left "loading" (ready or failed), or after `SPLASH_AFTER_MS`. */
export function splashWait(store: Store<AppData>, wait: (ms: number) => Promise<void>): Promise<void> {
  return new Promise((resolve) => {
    let stop = () => undefined as void;
    const done = () => {
      stop();
      resolve();
    };
    stop = store.subscribe(() => {
      if (store.get().phase.state !== "loading") done();
    });
    if (store.get().phase.state !== "loading") done();
    void wait(SPLASH_AFTER_MS).then(done);
  });
}
