import { invoke, shellInternals } from "../backend/shell";

/** The one task of a headless run, as the launcher handed it to the program. */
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
