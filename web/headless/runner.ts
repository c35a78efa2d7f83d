import type { CliJob } from "../app/start";
import { invoke } from "../backend/shell";

// Until the job runner exists, a headless task is declined so the launcher does not hang.
export async function runHeadlessJob(job: CliJob): Promise<void> {
  await invoke("cli_write", { stream: "stderr", text: `Compito «${job.kind}» non ancora supportato.\n` });
  await invoke("cli_exit", { code: 1 });
}
