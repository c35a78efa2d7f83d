// The folded "advanced" section of an assistant's or a task's form: the model, knowledge, MCP
// servers, skills and work folder it hands the chats it opens.
import { messages } from "../../texts/index";

import { Collapse } from "../workspace/Collapse";
import { KnowledgeField, McpField, ModelField, SkillsField } from "../workspace/DefaultChoices";
import { FolderChoice } from "../workspace/FolderChoice";
import { withField } from "../workspace/listChoice";
import { chatDefaultsSet, type ChatDefaults } from "./chatDefaults";

export interface ChatDefaultsTexts {
  model: string;
  knowledge: string;
  knowledgeHint?: string;
  mcp: string;
  skills: string;
  folder: string;
  folderHint?: string;
}

export function ChatDefaultsFields<T extends ChatDefaults>({
  record,
  texts,
  onEdit,
  pickFolder,
}: {
  record: T;
  texts: ChatDefaultsTexts;
  onEdit: (next: T) => void;
  pickFolder: (title: string) => Promise<string | null>;
}) {
  const set = <K extends keyof T>(key: K, value: T[K] | undefined) => onEdit(withField(record, key, value));
  return (
    <Collapse title={messages.common.advanced} hint={messages.common.advancedSet(chatDefaultsSet(record))}>
      <ModelField label={texts.model} value={record.model} onChange={(v) => set("model", v)} />
      <KnowledgeField
        label={texts.knowledge}
        value={record.knowledgeId}
        hint={texts.knowledgeHint}
        fileCounts
        onChange={(v) => set("knowledgeId", v)}
      />
      <McpField
        label={texts.mcp}
        selected={record.mcpServers}
        onChange={(next) => onEdit({ ...record, mcpServers: next })}
      />
      <SkillsField
        label={texts.skills}
        selected={record.skills}
        onChange={(next) => onEdit({ ...record, skills: next })}
      />
      <div className="field">
        <span>{texts.folder}</span>
        <FolderChoice
          value={record.workspace}
          pick={pickFolder}
          hint={texts.folderHint}
          onChange={(folder) => set("workspace", folder)}
        />
      </div>
    </Collapse>
  );
}
