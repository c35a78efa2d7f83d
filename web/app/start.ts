import { windowedRun } from "../backend";
import { loadMessageList } from "./chat/laterMessageList";
import { afterPaint } from "./state/afterPaint";
import { splashWait } from "./state/splashWait";

export async function startPage(): Promise<void> {
  // Where the start-up's time goes, for the start-up benchmark's profile.
  performance.mark("pelmora:entry");
  // The shell says at document start whether this run has a headless task; a window's page
  // goes straight to its screens, without a round trip to ask for a task it does not have.
  if (!windowedRun()) {
    const { fetchCliJob } = await import("../headless/cliJob");
    const job = await fetchCliJob();
    if (job) {
      const { runHeadlessJob } = await import("../headless/runner");
      await runHeadlessJob(job);
      return;
    }
  }
  // Both are asked for at once; the state, which needs no React, is ready first and starts
  // reading the stored data while React and the screens still load.
  const screens = import("./mount");
  const controller = await (await import("./pageController")).startPageController();
  const { mountApp } = await screens;
  // Where the start-up's time goes, for the start-up benchmark's profile.
  performance.mark("pelmora:screens-loaded");
  // The first render draws the screens themselves unless the data keeps them waiting.
  await splashWait(controller.store, (ms) => new Promise((done) => setTimeout(done, ms)));
  mountApp(document.getElementById("root")!, controller);
  // What the first screen does not draw is asked for once it is drawn.
  void afterPaint()
    .then(loadMessageList)
    .catch(() => undefined);
}
