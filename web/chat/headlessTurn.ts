// The turn of a headless job (`pelmora run`): no chat record, the launcher's folder as the
// work folder, commands allowed, the project's AGENTS.md and the non-interactive rules in the
// system prompt, and the same verification rule as a chat's turn. The request of each attempt
// is assembled here, as a chat's is in the chat turn; the job runs the model loop with it and
// handles approvals, retries and output itself.
import type { AgentsFile, BackendFacade } from "../backend/types";
import { DEFAULT_CONTEXT_WINDOW, featureFlags, type AppConfig, type ProviderConfig } from "../storage/config";
import type { ChatMessage } from "../storage/records";
import { toApiParams } from "../storage/modelParams";
import type { ConfirmFn } from "../tools/approvals";
import { buildSystemPrompt } from "../engine/systemPrompt";
import { ToolBox } from "../tools/toolbox";
import { runTurn, type TurnOptions } from "../engine/turn";
import { projectCheckVerifier } from "./chatTurn";

export { runTurn as runHeadlessTurn };
export type { TurnOptions as HeadlessTurnOptions } from "../engine/turn";

export const NON_INTERACTIVE_SECTION =
  "## Modalità non interattiva\n" +
  "Lavori senza un utente collegato (riga di comando): nessuno può rispondere a domande. Non fare domande e non aspettare conferme: decidi in modo ragionevole, porta a termine il compito e verificalo (per esempio con i test del progetto). Non lasciare processi in background: terminano quando finisci. Quando hai finito, rispondi con un breve resoconto: è l'output finale.";

export interface HeadlessTurnInput {
  backend: BackendFacade;
  config: AppConfig;
  provider: ProviderConfig;
  model: string;
  /** The launcher's folder. */
  workspace: string;
  agentsFiles: AgentsFile[];
  confirm: ConfirmFn;
}

/** What changes from one attempt of the job to the next. */
export interface HeadlessAttempt {
  history: ChatMessage[];
  signal: AbortSignal;
  maxSteps: number;
  onUpdate: TurnOptions["onUpdate"];
  onError: TurnOptions["onError"];
}

export interface HeadlessTurn {
  toolbox: ToolBox;
  system: string;
  verify: () => Promise<string | undefined>;
  params?: Record<string, number>;
  contextWindow: number;
  /** The engine's options of one attempt. */
  request(attempt: HeadlessAttempt): TurnOptions;
}

export function prepareHeadlessTurn(input: HeadlessTurnInput): HeadlessTurn {
  const { backend, config, workspace } = input;
  const features = featureFlags(config);
  const toolbox = new ToolBox({ backend, workspace, allowCommands: true, confirm: input.confirm });
  const system = `${buildSystemPrompt({
    globalPrompt: config.systemPrompt,
    agentsFiles: input.agentsFiles,
    workspace,
    canRunCommands: true,
    ctx: { skills: [] },
  })}\n\n${NON_INTERACTIVE_SECTION}`;
  const turn: Omit<HeadlessTurn, "request"> = {
    toolbox,
    system,
    verify: projectCheckVerifier(backend, features.verify, workspace, toolbox),
    params: features.params && config.modelParams ? toApiParams(config.modelParams) : undefined,
    contextWindow: config.contextWindow ?? DEFAULT_CONTEXT_WINDOW,
  };
  return {
    ...turn,
    request: (attempt) => ({
      http: backend,
      provider: input.provider,
      model: input.model,
      system: turn.system,
      toolbox: turn.toolbox,
      verify: turn.verify,
      contextWindow: turn.contextWindow,
      params: turn.params,
      ...attempt,
    }),
  };
}
