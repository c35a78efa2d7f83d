// The fields of the defaults that an assistant, a task or a workspace hands its chats: model,
// knowledge, MCP servers and skills. A field whose feature is off shows nothing.
import type { ReactNode } from "react";
import { featureFlags } from "../../storage/config";
import { messages } from "../../texts/index";
import { modelOptions, normalizeModelRef } from "../../provider/providerModels";
import { useApp, useAppController } from "../state";
import { CheckList, type CheckItem } from "./CheckList";
import { Dropdown } from "./Dropdown";
import { useMcpServers } from "./useMcpServers";

function Field({ label, hint, children }: { label: string; hint?: string; children: ReactNode }) {
  return (
    <div className="field">
      <span>{label}</span>
      {children}
      {hint && <span className="hint">{hint}</span>}
    </div>
  );
}

/** The model, or "" for the default. */
export function ModelField({
  label,
  value,
  onChange,
}: {
  label: string;
  value: string | undefined;
  onChange: (model: string) => void;
}) {
  const app = useApp();
  return (
    <Field label={label}>
      <Dropdown
        icon="spark"
        value={value ? normalizeModelRef(value, app.models) : ""}
        options={[{ value: "", label: messages.common.defaultOption }, ...modelOptions(app.models, app.config, value)]}
        searchable={app.models.length > 6}
        onChange={onChange}
      />
    </Field>
  );
}

/** The knowledge base, or "" for none; `fileCounts` shows each base's number of files. */
export function KnowledgeField({
  label,
  value,
  hint,
  fileCounts = false,
  onChange,
}: {
  label: string;
  value: string | undefined;
  hint?: string;
  fileCounts?: boolean;
  onChange: (id: string) => void;
}) {
  const app = useApp();
  if (!featureFlags(app.config).knowledge) return null;
  const bases = app.knowledge.map((k) => ({
    value: k.id,
    label: k.name,
    ...(fileCounts ? { hint: messages.knowledge.fileCount(k.files.length) } : {}),
  }));
  return (
    <Field label={label} hint={hint}>
      <Dropdown
        icon="book"
        value={value ?? ""}
        options={[{ value: "", label: messages.chat.noKnowledge }, ...bases]}
        onChange={onChange}
      />
    </Field>
  );
}

/** A field that checks items of a list: the MCP servers, the skills. */
interface ListFieldProps {
  label: string;
  selected: readonly string[];
  hint?: string;
  onChange: (next: string[]) => void;
}

function CheckListField({ items, label, selected, hint, onChange }: ListFieldProps & { items: readonly CheckItem[] }) {
  return (
    <Field label={label} hint={hint}>
      <CheckList items={items} selected={selected} onChange={onChange} />
    </Field>
  );
}

export function McpField(props: ListFieldProps) {
  const app = useApp();
  const servers = useMcpServers(useAppController().mcp);
  if (!featureFlags(app.config).mcp) return null;
  return <CheckListField {...props} items={servers.map((s) => ({ id: s.name, label: s.name }))} />;
}

export function SkillsField(props: ListFieldProps) {
  const app = useApp();
  if (!featureFlags(app.config).skills) return null;
  return (
    <CheckListField {...props} items={app.skills.map((s) => ({ id: s.folder, label: s.name, hint: s.description }))} />
  );
}
