import { fetchCliJob } from "../headless/cliJob";

export async function startPage(): Promise<void> {
  const job = await fetchCliJob();
  if (job) {
    const { runHeadlessJob } = await import("../headless/runner");
    await runHeadlessJob(job);
    return;
  }
  const { mountApp } = await import("./mount");
  // Where the start-up's time goes, for the start-up benchmark's profile.
  performance.mark("pelmora:screens-loaded");
  await mountApp(document.getElementById("root")!);
}
