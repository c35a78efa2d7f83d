// The page's side of a headless run: the task that cli_job answered runs to its end with no
// interface, every line of output goes out through cli_write in order, and the run ends
// with exactly one cli_exit once the last line has been handed on.
import type { CliJob } from "./cliJob";
import { getBackend } from "../backend";
import { invoke } from "../backend/shell";
import type { BackendFacade } from "../backend/types";
import { CONFIG_FILE } from "../storage/configFile";
import { readDataText } from "../storage/dataJson";
import { loadTelegramState } from "../storage/telegramState";

import { errorMessage } from "../backend/errors";
import { runHeadlessTurn } from "../chat/headlessTurn";
import type { TelegramTask } from "./telegramJob";
import { JobExitCode } from "./exitCodes";
import { asLine, createJobOutput, type JobOutput } from "./jobOutput";
import { runHeadlessTask } from "./runJob";

export type { JobOutput } from "./jobOutput";
export { JobExitCode } from "./exitCodes";

/** What the runner needs of its host; tests hand doubles. */
export interface HeadlessHost {
  /** A program command called past the facade: cli_write and cli_exit. */
  call(command: "cli_write" | "cli_exit", args: Record<string, unknown>): Promise<unknown>;
  backend(): Promise<BackendFacade>;
  sleep(ms: number): Promise<void>;
  /** The Telegram Bot API's base address; the page's own (telegram_api_base) when absent. */
  telegramBase?: () => Promise<string>;
}

/** The wait of a telegram task that names none. */
export const DEFAULT_TELEGRAM_WAIT_S = 600;

const pageHost: HeadlessHost = {
  call: (command, args) => invoke(command, args),
  backend: getBackend,
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

/** The telegram job's task: ask as a bool, the wait in seconds (600 when the job has none; 0 stays 0). */
export function telegramTaskOf(job: CliJob): TelegramTask {
  return {
    prompt: job.prompt,
    ask: job.ask === true,
    timeout: typeof job.timeout === "number" ? job.timeout : DEFAULT_TELEGRAM_WAIT_S,
  };
}

async function runJob(job: CliJob, output: JobOutput, host: HeadlessHost): Promise<number> {
  const backend = await host.backend();
  // The same read of config.json as the window's, with the same bound.
  const readConfig = () => readDataText(backend, CONFIG_FILE);
  if (job.kind === "telegram") {
    const [{ runTelegram }, { TelegramApi, telegramApiBase }] = await Promise.all([
      import("./telegramJob"),
      import("../telegram/telegramApi"),
    ]);
    const base = host.telegramBase ?? telegramApiBase;
    return runTelegram(telegramTaskOf(job), output, {
      readConfig,
      readState: () => loadTelegramState(backend),
      client: (token) => new TelegramApi(token, { fetch: backend.fetch, base }),
      relay: backend,
      now: Date.now,
      sleep: host.sleep,
    });
  }
  return runHeadlessTask(
    { prompt: job.prompt, cwd: job.cwd, yes: job.yes === true, maxTurns: job.maxTurns ?? 0 },
    output,
    {
      backend,
      readConfig,
      findAgents: (folder) => backend.findAgentsMd(folder),
      runTurn: runHeadlessTurn,
      sleep: host.sleep,
    },
  );
}

/** Runs the job and ends the run; resolves once cli_exit has been called. */
export async function startHeadless(job: CliJob, host: HeadlessHost = pageHost): Promise<void> {
  const output = createJobOutput((stream, text) => host.call("cli_write", { stream, text }));
  let code: number;
  try {
    code = await runJob(job, output, host);
  } catch (err) {
    output.err(asLine(errorMessage(err)));
    code = JobExitCode.error;
  }
  await output.settled();
  await host.call("cli_exit", { code });
}

/** The name the page's entry calls. */
export const runHeadlessJob = (job: CliJob): Promise<void> => startHeadless(job);
