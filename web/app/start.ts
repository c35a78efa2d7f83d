import { invoke, shellInternals } from "../backend/shell";

export interface CliJob {
  kind: "run" | "telegram";
  prompt: string;
  cwd: string;
  yes: boolean;
  maxTurns: number;
  ask: boolean;
  timeout: number;
}

/** The headless task, asked once and only inside the program; a failure counts as none. */
export async function fetchCliJob(): Promise<CliJob | null> {
  if (!shellInternals()) return null;
  try {
    return (await invoke<CliJob | null>("cli_job")) ?? null;
  } catch {
    return null;
  }
}

export async function startPage(): Promise<void> {
  const job = await fetchCliJob();
  if (job) {
    const { runHeadlessJob } = await import("../headless/runner");
    await runHeadlessJob(job);
    return;
  }
  const { mountApp } = await import("./mount");
  await mountApp(document.getElementById("root")!);
}
