// The side panel where the chat's answer schema is written and checked; it is stored when a
// field loses focus or the panel closes.
import { useRef, useState } from "react";
import { messages } from "../../texts/index";
import type { ChatRecord } from "../../storage/records";
import { CodeEditor } from "../markdown";
import { checkSchema, NEW_SCHEMA_NAME } from "../../chat/answerSchema";
import { OffCanvas } from "../workspace/OffCanvas";

export function SchemaPanel({
  chat,
  patch,
  onClose,
}: {
  chat: ChatRecord;
  patch: (p: Partial<ChatRecord>) => void;
  onClose: () => void;
}) {
  const [copy, setCopy] = useState(() => chat.schema ?? { name: NEW_SCHEMA_NAME, text: "" });
  const changed = useRef(false);
  const commit = () => {
    changed.current = false;
    patch({ schema: copy.text.trim() === "" ? undefined : copy });
  };
  const close = () => {
    if (changed.current) commit();
    onClose();
  };
  const edit = (next: typeof copy) => {
    changed.current = true;
    setCopy(next);
  };
  const check = copy.text.trim() === "" ? null : checkSchema(copy);
  const s = messages.schema;
  return (
    <OffCanvas
      title={s.title}
      icon="braces"
      onClose={close}
      actions={chat.schema ? <button onClick={() => patch({ schema: undefined })}>{s.remove}</button> : undefined}
    >
      <p className="muted">{s.intro}</p>
      <label className="field-label">{s.name}</label>
      <input
        className="mono"
        value={copy.name}
        onChange={(e) => edit({ ...copy, name: e.target.value })}
        onBlur={commit}
      />
      <label className="field-label">{s.text}</label>
      <CodeEditor
        value={copy.text}
        lang="json"
        placeholder={s.placeholder}
        invalid={check?.ok === false}
        onChange={(text) => edit({ ...copy, text })}
        onBlur={commit}
        rows={12}
      />
      {check && <div className={check.ok ? "schema-ok" : "schema-error"}>{check.ok ? s.valid : check.error}</div>}
    </OffCanvas>
  );
}
