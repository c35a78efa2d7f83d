// The "run" job: one agent turn over the launcher's folder with nobody at the keyboard.
// Approvals are granted only by --yes (never for destructive commands); anything else that
// needs a person stops the run with code 4. Transient provider failures are retried three
// times; the final answer goes to standard output, everything else to standard error.
import { prepareHeadlessTurn, type HeadlessTurnOptions } from "../chat/headlessTurn";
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
    text = `${messages.cli.streamError}\n${error.raw}`;
  } else if (error !== undefined) {
    text = errorMessage(error);
  } else {
    text = answer.error ?? "";
  }
  return maskApiKey(text, provider.apiKey);
}

function readConfig(text: string, output: JobOutput): AppConfig | undefined {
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

export async function runHeadlessTask(job: RunJob, output: JobOutput, deps: RunJobDeps): Promise<number> {
  // The shell parser loads while the configuration is read; every command waits for it.
  const approvals = deps.approvals ?? createApprovals();
  void approvals.guard();
  const text = await deps.readConfig();
  if (text === null) {
    output.err(asLine(messages.cli.noConfig));
    return JobExitCode.error;
  }
  const config = readConfig(text, output);
  if (!config) return JobExitCode.error;

  const reference = config.defaultModel ?? "";
  const resolved = resolveModel(reference, config, []);
  if (!resolved) {
    const off = disabledProviderOf(reference, config);
    output.err(
      asLine(
        off ? messages.cli.providerOff(providerDisplayName(off, config.providers.indexOf(off))) : messages.cli.noModel,
      ),
    );
    return JobExitCode.error;
  }
  const { provider, model } = resolved;

  const controller = new AbortController();
  let refusal = "";
  let agentsFiles: AgentsFile[];
  try {
    agentsFiles = await deps.findAgents(job.cwd);
  } catch {
    agentsFiles = [];
  }
  const { toolbox, system, verify, params, contextWindow } = prepareHeadlessTurn({
    backend: deps.backend,
    config,
    workspace: job.cwd,
    agentsFiles,
    confirm: async (request) => {
      const destructive = request.kind === "command" && (await approvals.verdict(request.command)).destructive;
      if (job.yes && !destructive) return true;
      if (refusal === "") {
        const what = wanted(request);
        refusal = destructive ? messages.cli.needsDestructive(what) : messages.cli.needsConfirm(what);
      }
      controller.abort();
      return false;
    },
  });

  let history: ChatMessage[] = [{ id: newId(), role: "user", content: job.prompt, createdAt: Date.now() }];
  let stepsUsed = 0;
  let retries = 0;
  const limitMessage = () => asLine(messages.cli.limit(job.maxTurns));

  for (;;) {
    if (stepsUsed >= job.maxTurns) {
      output.err(limitMessage());
      return JobExitCode.limit;
    }
    const before = history.length;
    let lastError: unknown;
    const result = await deps.runTurn({
      http: deps.backend,
      provider,
      model,
      system,
      history,
      toolbox,
      verify,
      signal: controller.signal,
      maxSteps: job.maxTurns - stepsUsed,
      contextWindow,
      params,
      onUpdate: progressPrinter(before, (line) => output.err(line)),
      onError: (error) => {
        lastError = error;
      },
    });

    if (refusal !== "") {
      output.err(asLine(refusal));
      return JobExitCode.needsHuman;
    }
    const answers = result.slice(before).filter((m): m is AssistantMessage => m.role === "assistant");
    const last = answers[answers.length - 1];
    if (!last) {
      output.err(asLine(messages.cli.noReply));
      return JobExitCode.error;
    }
    if (last.error !== undefined && last.errorKind === "retry" && retries < RETRY_DELAYS_MS.length) {
      const delay = RETRY_DELAYS_MS[retries];
      retries++;
      output.err(asLine(messages.cli.retry(retries, RETRY_DELAYS_MS.length, delay / 1000)));
      output.err(asLine(failureText(lastError, last, provider)));
      await deps.sleep(delay);
      stepsUsed += answers.length - 1;
      history = result.filter((m) => m !== last);
      continue;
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
}
