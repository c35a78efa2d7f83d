// What the workspace panel computes: the count of advanced choices and the saves of its text
// fields. Saving itself is the application state's `saveSpace`.
import { hasParams } from "../../storage/modelParams";
import type { WorkspaceRecord } from "../../storage/records";

/** Assistant, model, knowledge base, folder, any MCP server, any skill, any parameter. */
export function spaceAdvancedCount(space: WorkspaceRecord): number {
  return [
    !!space.assistantId,
    !!space.model,
    !!space.knowledgeId,
    !!space.workspace,
    (space.mcpServers ?? []).length > 0,
    (space.skills ?? []).length > 0,
    hasParams(space.params),
  ].filter(Boolean).length;
}

export type SpacePatch = Partial<WorkspaceRecord> & { id: string };

/**
 * The patch for the name and instructions under edit, or null when nothing changed. A blank
 * name keeps the stored one; blank instructions remove the key (undefined in the patch).
 */
export function textEditsPatch(
  space: WorkspaceRecord,
  edits: { name?: string; systemPrompt?: string },
): SpacePatch | null {
  const patch: SpacePatch = { id: space.id };
  let changed = false;
  if (edits.name !== undefined) {
    const name = edits.name.trim();
    if (name !== "" && name !== space.name) {
      patch.name = name;
      changed = true;
    }
  }
  if (edits.systemPrompt !== undefined && edits.systemPrompt !== (space.systemPrompt ?? "")) {
    const text = edits.systemPrompt.trim();
    if (text !== (space.systemPrompt ?? "")) {
      patch.systemPrompt = text === "" ? undefined : text;
      changed = true;
    }
  }
  return changed ? patch : null;
}
