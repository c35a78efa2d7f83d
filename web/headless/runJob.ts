// The "run" job: one agent turn over the launcher's folder with nobody at the keyboard.
// Approvals are granted only by --yes (never for destructive commands); anything else that
// needs a person stops the run with code 4. Transient provider failures are retried three
// times; the final answer goes to standard output, everything else to standard error.
import { prepareHeadlessTurn, type HeadlessTurn, type HeadlessTurnOptions } from "../chat/headlessTurn";
import type { AgentsFile, BackendFacade } from "../backend/types";
import type { AppConfig, ProviderConfig } from "../storage/config";
import { newId } from "../storage/dataJson";
import { messages } from "../texts/index";
import type { AssistantMessage, ChatMessage } from "../storage/records";
import { validateConfig } from "../storage/validateConfig";
import { createApprovals, type ApprovalRequest, type Approvals } from "../tools/approvals";
import { ProviderError, ProviderStreamError } from "../provider/providerErrors";
import { disabledProviderOf, providerDisplayName, resolveModel } from "../provider/providerModels";

import { errorMessage } from "../backend/errors";
import { JobExitCode } from "./exitCodes";
import { asLine, type JobOutput } from "./jobOutput";
import { progressPrinter } from "./progress";

export const RETRY_DELAYS_MS = [2_000, 5_000, 10_000] as const;

export interface RunJob {
  prompt: string;
  cwd: string;
  yes: boolean;
  maxTurns: number;
}

export interface RunJobDeps {
  /** The facade the tools work through and the provider is reached by. */
  backend: BackendFacade;
  /** The text of config.json, or null when there is none. */
  readConfig(): Promise<string | null>;
  findAgents(folder: string): Promise<AgentsFile[]>;
  runTurn(options: HeadlessTurnOptions): Promise<ChatMessage[]>;
  sleep(ms: number): Promise<void>;
  /** The run's approvals service; one of its own by default. */
  approvals?: Approvals;
}

/** What an approval request asks for, as the refusal message names it. */
function wanted(request: ApprovalRequest): string {
  switch (request.kind) {
    case "write":
      return messages.cli.wantsWrite(request.path);
    case "command":
      return messages.cli.wantsCommand(request.command);
    case "mcp":
      return messages.cli.wantsMcp(request.server, request.tool);
    default:
      return messages.cli.wantsMemory;
  }
}

/** Every occurrence of the API key replaced by "***", when the key is long enough to mask safely. */
export function maskApiKey(text: string, apiKey: string): string {
  const key = apiKey.trim();
  return key.length >= 8 ? text.split(key).join("***") : text;
}

/** The text of a failed answer, from the error object the turn reported when there is one. */
export function failureText(
  error: unknown,
  answer: AssistantMessage,
  provider: Pick<ProviderConfig, "apiKey">,
): string {
  let text: string;
  if (error instanceof ProviderError) {
    text = `${messages.cli.providerError(error.status)}\n${error.raw || error.message}`;
  } else if (error instanceof ProviderStreamError) {
    // A bound reached or a broken transfer has no event text: its message says what happened.
    text = `${messages.cli.streamError}\n${error.raw || error.message}`;
  } else if (error !== undefined) {
    text = errorMessage(error);
  } else {
    text = answer.error ?? "";
  }
  return maskApiKey(text, provider.apiKey);
}

function parseConfig(text: string, output: JobOutput): AppConfig | undefined {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (err) {
    output.err(asLine(messages.cli.badConfig(errorMessage(err))));
    return undefined;
  }
  const checked = validateConfig(value);
  for (const message of checked.errors) output.err(asLine(messages.cli.configWarning(message)));
  return checked.config;
}

/** The configuration and its default model, or undefined once the failure was written. */
async function jobSetting(
  output: JobOutput,
  deps: RunJobDeps,
): Promise<{ config: AppConfig; provider: ProviderConfig; model: string } | undefined> {
  const text = await deps.readConfig();
  if (text === null) {
    output.err(asLine(messages.cli.noConfig));
    return undefined;
  }
  const config = parseConfig(text, output);
  if (!config) return undefined;
  const reference = config.defaultModel ?? "";
  const resolved = resolveModel(reference, config, []);
  if (!resolved) {
    const off = disabledProviderOf(reference, config);
    output.err(
      asLine(
        off ? messages.cli.providerOff(providerDisplayName(off, config.providers.indexOf(off))) : messages.cli.noModel,
      ),
    );
    return undefined;
  }
  return { config, provider: resolved.provider, model: resolved.model };
}

/** What the run carries from attempt to attempt. */
interface RunState {
  readonly job: RunJob;
  readonly output: JobOutput;
  readonly deps: RunJobDeps;
  readonly provider: ProviderConfig;
  readonly turn: HeadlessTurn;
  /** Aborted when an approval needs a person. */
  readonly controller: AbortController;
  /** What the first refused approval wanted; empty while none was. */
  refusal: string;
  history: ChatMessage[];
  stepsUsed: number;
  retries: number;
}

/** Grants only with --yes, never a destructive command; anything else ends the run for a person. */
function jobApproval(
  job: RunJob,
  approvals: Approvals,
  refuse: (text: string) => void,
): (request: ApprovalRequest) => Promise<boolean> {
  return async (request) => {
    const destructive = request.kind === "command" && (await approvals.verdict(request.command)).destructive;
    if (job.yes && !destructive) return true;
    const what = wanted(request);
    refuse(destructive ? messages.cli.needsDestructive(what) : messages.cli.needsConfirm(what));
    return false;
  };
}

async function prepareRun(job: RunJob, output: JobOutput, deps: RunJobDeps, approvals: Approvals) {
  const setting = await jobSetting(output, deps);
  if (!setting) return undefined;
  let agentsFiles: AgentsFile[];
  try {
    agentsFiles = await deps.findAgents(job.cwd);
  } catch {
    agentsFiles = [];
  }
  const controller = new AbortController();
  const state: RunState = {
    job,
    output,
    deps,
    provider: setting.provider,
    controller,
    refusal: "",
    history: [{ id: newId(), role: "user", content: job.prompt, createdAt: Date.now() }],
    stepsUsed: 0,
    retries: 0,
    turn: prepareHeadlessTurn({
      backend: deps.backend,
      config: setting.config,
      provider: setting.provider,
      model: setting.model,
      workspace: job.cwd,
      agentsFiles,
      confirm: jobApproval(job, approvals, (text) => {
        if (state.refusal === "") state.refusal = text;
        controller.abort();
      }),
    }),
  };
  return state;
}

/** One attempt of the turn; gives the exit code, or undefined when the run tries again. */
async function runAttempt(state: RunState): Promise<number | undefined> {
  const { job, output, deps, provider } = state;
  const limitMessage = () => asLine(messages.cli.limit(job.maxTurns));
  if (state.stepsUsed >= job.maxTurns) {
    output.err(limitMessage());
    return JobExitCode.limit;
  }
  const before = state.history.length;
  let lastError: unknown;
  const result = await deps.runTurn(
    state.turn.request({
      history: state.history,
      signal: state.controller.signal,
      maxSteps: job.maxTurns - state.stepsUsed,
      onUpdate: progressPrinter(before, (line) => output.err(line)),
      onError: (error) => {
        lastError = error;
      },
    }),
  );

  if (state.refusal !== "") {
    output.err(asLine(state.refusal));
    return JobExitCode.needsHuman;
  }
  const answers = result.slice(before).filter((m): m is AssistantMessage => m.role === "assistant");
  const last = answers[answers.length - 1];
  if (!last) {
    output.err(asLine(messages.cli.noReply));
    return JobExitCode.error;
  }
  if (last.error !== undefined && last.errorKind === "retry" && state.retries < RETRY_DELAYS_MS.length) {
    const delay = RETRY_DELAYS_MS[state.retries];
    state.retries++;
    output.err(asLine(messages.cli.retry(state.retries, RETRY_DELAYS_MS.length, delay / 1000)));
    output.err(asLine(failureText(lastError, last, provider)));
    await deps.sleep(delay);
    state.stepsUsed += answers.length - 1;
    state.history = result.filter((m) => m !== last);
    return undefined;
  }
  if (last.errorKind === "limit") {
    output.err(limitMessage());
    return JobExitCode.limit;
  }
  if (last.error !== undefined) {
    output.err(asLine(failureText(lastError, last, provider)));
    return JobExitCode.error;
  }
  if (last.content.trim() !== "") output.out(`${last.content.trimEnd()}\n`);
  return JobExitCode.ok;
}

export async function runHeadlessTask(job: RunJob, output: JobOutput, deps: RunJobDeps): Promise<number> {
  // The shell parser (1.7 MB with its grammar) loads with the first command's verdict, which
  // waits for it: a job that runs no command never reads or compiles it.
  const approvals = deps.approvals ?? createApprovals();
  const state = await prepareRun(job, output, deps, approvals);
  if (!state) return JobExitCode.error;
  for (;;) {
    const code = await runAttempt(state);
    if (code !== undefined) return code;
  }
}
