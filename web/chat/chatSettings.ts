// What a chat works with, as its own setting, its assistant's and its workspace's decide: the
// chat page shows it and a turn prepares from it.
import type { AssistantRecord, ChatRecord, WorkspaceRecord } from "../storage/records";
import type { SkillInfo } from "../tools/toolbox";
import type { ChatSettings } from "./turnTypes";

/** An assistant's list (even empty) wins, then the workspace's; without either, everything available. */
function chosen<T>(available: readonly T[], key: (item: T) => string, ...lists: (string[] | undefined)[]): T[] {
  const list = lists.find((l) => l !== undefined);
  if (list === undefined) return [...available];
  return available.filter((item) => list.includes(key(item)));
}

/** The chat's skills, MCP servers, workspace and knowledge: the chat's own, then its assistant's, then its space's. */
export function resolveChatSettings(
  chat: ChatRecord,
  assistant: AssistantRecord | undefined,
  skills: readonly SkillInfo[],
  mcpNames: readonly string[],
  space: WorkspaceRecord | undefined,
): ChatSettings {
  const settings: ChatSettings = {
    skills: chosen(skills, (s) => s.folder, assistant?.skills, space?.skills),
    mcpServers: [],
  };
  const workspace = chat.workspace || assistant?.workspace || space?.workspace;
  if (workspace) settings.workspace = workspace;
  const knowledgeId = [chat.knowledgeId, assistant?.knowledgeId, space?.knowledgeId].find((id) => id !== undefined);
  if (knowledgeId) settings.knowledgeId = knowledgeId;
  // MCP names keep the order of the list that chose them.
  const list = assistant?.mcpServers ?? space?.mcpServers;
  settings.mcpServers = list === undefined ? [...mcpNames] : list.filter((name) => mcpNames.includes(name));
  return settings;
}
