// The defaults that an assistant or a scheduled task hands the chats it opens.
import type { ModelRef } from "../../storage/records";

export interface ChatDefaults {
  model?: ModelRef;
  knowledgeId?: string;
  mcpServers: string[];
  skills: string[];
  workspace?: string;
}

/** How many of the defaults are set, for the hint of the folded "advanced" section. */
export function chatDefaultsSet(record: ChatDefaults): number {
  return [
    !!record.model,
    !!record.knowledgeId,
    // A stored task is read defensively: a list may be missing.
    (record.mcpServers ?? []).length > 0,
    (record.skills ?? []).length > 0,
    !!record.workspace,
  ].filter(Boolean).length;
}
