// The workspace settings panel: name, instructions, context files and the defaults its chats
// inherit. Every change is saved at once through the application state.
import { useEffect, useRef, useState } from "react";
import { featureFlags } from "../../storage/config";
import { messages } from "../../texts/index";
import { hasParams } from "../../storage/modelParams";
import type { WorkspaceRecord } from "../../storage/records";
import { useApp, useAppController } from "../state";
import { Icon } from "../layout/icons";
import { Marked } from "../Marked";
import { readAttachmentFile } from "./attachmentFile";
import { Collapse } from "./Collapse";
import { KnowledgeField, McpField, ModelField, SkillsField } from "./DefaultChoices";
import { Dropdown } from "./Dropdown";
import { FileDrop } from "./FileDrop";
import { FolderChoice } from "./FolderChoice";
import { formatBytes } from "./format";
import { emptyToAbsent } from "./listChoice";
import { OffCanvas } from "./OffCanvas";
import { ParamsEditor } from "./ParamsEditor";
import { addSpaceFiles, SPACE_FILES_LIMIT, spaceFilesUsed } from "./spaceFiles";
import { spaceAdvancedCount, textEditsPatch, type SpacePatch } from "./spaceFields";

const t = messages.spaces;

export function SpacePanel() {
  const { spaces, spacePanel } = useApp();
  const space = spaces.find((s) => s.id === spacePanel);
  if (!space) return null;
  return <SpaceEditor key={space.id} space={space} />;
}

function SpaceEditor({ space }: { space: WorkspaceRecord }) {
  const app = useApp();
  const controller = useAppController();
  const backend = controller.services.backend;
  const flags = featureFlags(app.config);
  const [name, setName] = useState(space.name);
  const [prompt, setPrompt] = useState(space.systemPrompt ?? "");
  const [warning, setWarning] = useState("");
  const current = useRef(space);
  current.current = space;
  const edits = useRef<{ name?: string; systemPrompt?: string }>({});

  // The name follows a rename made elsewhere (the chat list).
  useEffect(() => setName(space.name), [space.name]);

  const save = (patch: SpacePatch) => app.saveSpace(patch);
  const set = <K extends keyof WorkspaceRecord>(key: K, value: WorkspaceRecord[K] | undefined) => {
    save({ id: space.id, [key]: emptyToAbsent(value) });
  };
  const flushText = (which: "name" | "systemPrompt" | "both") => {
    const pending = which === "both" ? edits.current : { [which]: edits.current[which] };
    const patch = textEditsPatch(current.current, pending);
    if (which === "both" || which === "name") delete edits.current.name;
    if (which === "both" || which === "systemPrompt") delete edits.current.systemPrompt;
    if (patch) save(patch);
    if (which !== "systemPrompt" && !patch?.name) setName(current.current.name);
  };
  const close = () => {
    flushText("both");
    app.openSpace(null);
  };

  const files = space.attachments ?? [];
  const addFiles = async (list: File[]) => {
    const { files: next, warnings } = await addSpaceFiles(current.current.attachments ?? [], list, readAttachmentFile);
    setWarning(warnings.join(" "));
    set("attachments", next);
  };

  const count = spaceAdvancedCount(space);
  return (
    <OffCanvas title={t.title(space.name)} icon="layers" onClose={close}>
      <p className="intro">{t.intro}</p>
      <label className="field">
        <span>{t.name}</span>
        <input
          value={name}
          onChange={(e) => {
            setName(e.target.value);
            edits.current.name = e.target.value;
          }}
          onBlur={() => flushText("name")}
        />
      </label>
      <label className="field">
        <span>{t.systemPrompt}</span>
        <textarea
          rows={6}
          placeholder={t.systemPromptPlaceholder}
          value={prompt}
          onChange={(e) => {
            setPrompt(e.target.value);
            edits.current.systemPrompt = e.target.value;
          }}
          onBlur={() => flushText("systemPrompt")}
        />
        <span className="hint">{t.systemPromptHint}</span>
      </label>

      <div className="field">
        <span>{t.files}</span>
        <span className="hint">{t.filesHint}</span>
        <FileDrop small multiple onFiles={(list) => void addFiles(list)} />
        <span className="hint">{t.filesSize(formatBytes(spaceFilesUsed(files)), formatBytes(SPACE_FILES_LIMIT))}</span>
        <div className="chips">
          {files.map((f) => (
            <span key={f.path} className="chip">
              <Icon name="file" size={14} />
              <span>
                <Marked text={f.path} />
              </span>
              <span className="muted">{formatBytes(f.content.length)}</span>
              <button
                type="button"
                className="icon-button small"
                title={messages.common.remove}
                aria-label={messages.common.remove}
                onClick={() =>
                  set(
                    "attachments",
                    (current.current.attachments ?? []).filter((x) => x.path !== f.path),
                  )
                }
              >
                <Icon name="x" size={12} />
              </button>
            </span>
          ))}
        </div>
        {warning && <p className="warning">{warning}</p>}
      </div>

      <Collapse title={messages.common.advanced} hint={messages.common.advancedSet(count)}>
        {flags.assistants && (
          <div className="field">
            <span>{t.assistant}</span>
            <Dropdown
              icon="bot"
              value={space.assistantId ?? ""}
              options={[
                { value: "", label: messages.chat.noAssistant },
                ...app.assistants.map((a) => ({ value: a.id, label: a.name })),
              ]}
              onChange={(v) => set("assistantId", v)}
            />
            <span className="hint">{t.assistantHint}</span>
          </div>
        )}
        <ModelField label={t.model} value={space.model} onChange={(v) => set("model", v)} />
        <KnowledgeField label={t.knowledge} value={space.knowledgeId} onChange={(v) => set("knowledgeId", v)} />
        <div className="field">
          <span>{t.folder}</span>
          <FolderChoice
            value={space.workspace}
            pick={(title) => backend.pickFolder(title)}
            onChange={(folder) => set("workspace", folder)}
          />
        </div>
        <McpField
          label={t.mcp}
          selected={space.mcpServers ?? []}
          hint={t.allHint}
          onChange={(next) => set("mcpServers", next)}
        />
        <SkillsField
          label={t.skills}
          selected={space.skills ?? []}
          hint={t.allHint}
          onChange={(next) => set("skills", next)}
        />
        {flags.params && (
          <div className="field">
            <span>{t.params}</span>
            <span className="hint">{t.paramsHint}</span>
            <ParamsEditor
              value={space.params}
              fallback={app.config.modelParams}
              resetHint={t.resetParams}
              onChange={(params) => set("params", hasParams(params) ? params : undefined)}
            />
          </div>
        )}
      </Collapse>
    </OffCanvas>
  );
}
