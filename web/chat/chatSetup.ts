// What a turn of a chat would use, worked out the same way for every caller: the chat's
// workspace record and assistant, its model (normalised and resolved) and context window.
import { DEFAULT_CONTEXT_WINDOW, featureFlags, type AppConfig } from "../storage/config";
import type { AssistantRecord, ChatRecord, WorkspaceRecord } from "../storage/records";
import { normalizeModelRef, resolveModel } from "../provider/providerModels";
import type { ListedModel } from "../provider/providerTypes";

/** The parts of the application state a chat's setup reads. */
export interface SetupData {
  config: AppConfig;
  models: readonly ListedModel[];
  assistants: readonly AssistantRecord[];
  spaces: readonly WorkspaceRecord[];
}

export interface ChatSetup {
  space?: WorkspaceRecord;
  assistant?: AssistantRecord;
  /** The normalised model reference; empty when there is none at all. */
  ref: string;
  resolved?: ReturnType<typeof resolveModel>;
  contextWindow: number;
}

/**
 * Workspace, assistant, model and context window of a chat, as a turn of it would use them.
 * `setting` is the setting of a run that is not the chat's own (a scheduled task's): it takes
 * the place of the chat's assistant and workspace.
 */
export function chatSetup(chat: ChatRecord, data: SetupData, setting?: AssistantRecord): ChatSetup {
  const features = featureFlags(data.config);
  const space =
    !setting && features.spaces && chat.spaceId ? data.spaces.find((s) => s.id === chat.spaceId) : undefined;
  const assistantId = chat.assistantId ?? space?.assistantId;
  const assistant =
    setting ?? (features.assistants && assistantId ? data.assistants.find((a) => a.id === assistantId) : undefined);
  const raw = chat.model || assistant?.model || space?.model || data.config.defaultModel || data.models[0]?.ref || "";
  const ref = normalizeModelRef(raw, data.models);
  const resolved = ref === "" ? undefined : resolveModel(ref, data.config, data.models);
  const contextWindow =
    data.models.find((m) => m.ref === ref)?.context ?? data.config.contextWindow ?? DEFAULT_CONTEXT_WINDOW;
  return { space, assistant, ref, resolved, contextWindow };
}

export function mcpNamesOf(config: AppConfig): string[] {
  return Object.keys(config.mcpServers ?? {});
}
