// The run_command tool: one approved command line in the work folder, its output streamed as
// events while it runs, cleaned and cut for the model when it ends. A time-out, the user's
// stop and the turn's cancellation kill the command's whole process tree.
import type { BackendFacade } from "../backend/types";
import { newId } from "../storage/dataJson";
import type { ConfirmFn } from "./approvals";
import { CommandOutput } from "./commandOutput";
import { makeToolSpec, rawParam, stringParam, type ToolEntry } from "./tool";
import type { VerificationTracker } from "./verification";

export type CommandBackend = Pick<BackendFacade, "runCommand" | "killCommand" | "onCommandEvent">;

export interface CommandOutcome {
  output: CommandOutput;
  code: number | null;
  timedOut: boolean;
  aborted: boolean;
}

export const DEFAULT_TIMEOUT_SECONDS = 120;
export const MAX_TIMEOUT_SECONDS = 600;
// The cleaned output the model gets, cut in the middle past this; the raw tail progress shows.
const OUTPUT_LIMIT = 30_000;
const PROGRESS_TAIL = 8_000;

/** Hands out one cancellation signal per command, so a stop button can end them all. */
export class CommandRegistry {
  readonly controllers = new Set<AbortController>();

  signal(parent?: AbortSignal): AbortSignal {
    const controller = new AbortController();
    this.controllers.add(controller);
    controller.signal.addEventListener("abort", () => this.controllers.delete(controller), { once: true });
    if (parent) {
      if (parent.aborted) controller.abort();
      else parent.addEventListener("abort", () => controller.abort(), { once: true });
    }
    return controller.signal;
  }

  stopAll(): void {
    const all = [...this.controllers];
    this.controllers.clear();
    for (const controller of all) controller.abort();
  }
}

/** The page's one registry: the stop button of a running command card calls its stopAll. */
export const commandRegistry = new CommandRegistry();

/**
 * Whole seconds: default 120, at most 600, and never under 1 s (a time-out of 0 s would
 * kill the command before it could do anything).
 */
export function commandTimeoutSeconds(value: unknown): number {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  if (!Number.isFinite(n) || n <= 0) return DEFAULT_TIMEOUT_SECONDS;
  return Math.max(1, Math.min(MAX_TIMEOUT_SECONDS, Math.round(n)));
}

export function commandResultText(outcome: CommandOutcome, seconds: number): string {
  const head = outcome.timedOut
    ? `Comando interrotto dopo ${seconds} s (timeout).`
    : outcome.aborted
      ? "Comando interrotto dall'utente."
      : `Codice di uscita: ${outcome.code ?? "sconosciuto"}`;
  const body = outcome.output.resultText();
  return `${head}\n\n${body === "" ? "(nessun output)" : body}`;
}

export interface ShellOptions {
  signal?: AbortSignal;
  onProgress?: (text: string) => void;
}

// One command's run: what its timer, its abort and its events share.
interface CommandRun {
  backend: CommandBackend;
  id: string;
  signal?: AbortSignal;
  output: CommandOutput;
  timedOut: boolean;
  aborted: boolean;
  started: boolean; // the shell has registered it, so a kill can reach it
  killWanted: boolean; // a kill asked for before that, sent once it is
  finished: boolean;
  unsubscribe?: () => void;
  timer?: ReturnType<typeof setTimeout>;
  onAbort: () => void;
}

function killRun(run: CommandRun): void {
  if (!run.started) {
    run.killWanted = true;
    return;
  }
  run.backend.killCommand(run.id).catch(() => undefined);
}

function finishRun(run: CommandRun): void {
  run.finished = true;
  clearTimeout(run.timer);
  run.signal?.removeEventListener("abort", run.onAbort);
  run.unsubscribe?.();
}

// The timeout and the caller's abort both end the command by a kill.
function armRun(run: CommandRun, seconds: number): void {
  run.timer = setTimeout(() => {
    run.timedOut = true;
    killRun(run);
  }, seconds * 1000);
  if (run.signal?.aborted) run.onAbort();
  else run.signal?.addEventListener("abort", run.onAbort, { once: true });
}

// Listens for the command's output and end, then starts it.
function startRun(
  run: CommandRun,
  root: string,
  command: string,
  onProgress: ((text: string) => void) | undefined,
): Promise<CommandOutcome> {
  return new Promise<CommandOutcome>((resolve, reject) => {
    // The shell hands output over in batches of many lines, each in one go: the tail is shown
    // once per batch, after its last run, not cut and drawn again for every run.
    let progressDue = false;
    const showProgress = () => {
      if (!progressDue || run.finished) return;
      progressDue = false;
      onProgress?.(run.output.progressText());
    };
    run.backend
      .onCommandEvent((event) => {
        if (event.id !== run.id || run.finished) return;
        if (event.type === "output") {
          run.output.addText(event.text);
          if (onProgress && !progressDue) {
            progressDue = true;
            queueMicrotask(showProgress);
          }
        } else {
          showProgress();
          finishRun(run);
          resolve({ output: run.output, code: event.code, timedOut: run.timedOut, aborted: run.aborted });
        }
      })
      .then(async (off) => {
        run.unsubscribe = off;
        if (run.finished) off();
        await run.backend.runCommand(run.id, root, command);
        run.started = true;
        if (run.killWanted) killRun(run);
      })
      .catch((err: unknown) => {
        if (run.finished) return;
        finishRun(run);
        reject(err);
      });
  });
}

/** Runs one command line; rejects only when the command could not be started. */
export function runShellCommand(
  backend: CommandBackend,
  root: string,
  command: string,
  seconds: number,
  options: ShellOptions = {},
): Promise<CommandOutcome> {
  const run: CommandRun = {
    backend,
    id: newId(),
    signal: options.signal,
    output: new CommandOutput(OUTPUT_LIMIT, PROGRESS_TAIL),
    timedOut: false,
    aborted: false,
    started: false,
    killWanted: false,
    finished: false,
    onAbort: () => {
      run.aborted = true;
      killRun(run);
    },
  };
  armRun(run, seconds);
  return startRun(run, root, command, options.onProgress);
}

export interface CommandToolOptions {
  backend: CommandBackend;
  root: string;
  confirm: ConfirmFn;
  unverified: VerificationTracker;
  beforeCommand?: (command: string) => Promise<void>;
  registry?: CommandRegistry;
}

export function createCommandTool(options: CommandToolOptions): ToolEntry {
  const registry = options.registry ?? commandRegistry;
  return {
    definition: makeToolSpec(
      "run_command",
      "Esegue un comando nella cartella di lavoro (test, build, git…). Non usarlo per leggere o modificare file.",
      {
        command: { type: "string", description: "Riga di comando." },
        timeout_seconds: { type: "number", description: "Predefinito 120, massimo 600." },
      },
      ["command"],
    ),
    async run(args, context) {
      const command = stringParam(args, "command").trim();
      if (command === "") throw new Error("Comando vuoto");
      const approved = await options.confirm({ kind: "command", command, cwd: options.root });
      options.unverified.ran(command);
      if (!approved) return "L'utente ha rifiutato il comando. Chiedi come preferisce procedere.";
      try {
        await options.beforeCommand?.(command);
      } catch {
        // A failed snapshot does not stop the command the user approved.
      }
      const seconds = commandTimeoutSeconds(rawParam(args, "timeout_seconds"));
      const outcome = await runShellCommand(options.backend, options.root, command, seconds, {
        onProgress: context.onProgress,
        signal: registry.signal(context.signal),
      });
      return commandResultText(outcome, seconds);
    },
  };
}
