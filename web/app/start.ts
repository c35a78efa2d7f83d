import { askEarly, windowedRun } from "../backend";
import { FIRST_SCREEN_READS } from "./firstReads";

export async function startPage(): Promise<void> {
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
  // The first screen's reads are answered while the code that makes use of them still loads.
  askEarly(FIRST_SCREEN_READS);
  // Both are asked for at once; the state, which needs no React, is ready first and starts
  // reading the stored data while React and the screens still load.
  const screens = import("./mount");
  const controller = await (await import("./pageController")).startPageController();
  const { mountApp } = await screens;
  // Where the start-up's time goes, for the start-up benchmark's profile.
  performance.mark("pelmora:screens-loaded");
  mountApp(document.getElementById("root")!, controller);
}
