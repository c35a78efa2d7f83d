// The Assistants page: the list of assistants and the form of the one open.
import { deleteAssistant, saveAssistant } from "../../storage/assistants";
import { messages } from "../../texts/index";
import type { AssistantRecord } from "../../storage/records";

import { errorMessage } from "../../backend/errors";
import { HoldButton } from "../layout/HoldButton";
import { Icon } from "../layout/icons";
import { useApp, useAppController } from "../state";
import {
  assistantSummary,
  copyAssistant,
  duplicateAssistant,
  newAssistantRecord,
  prepareAssistantSave,
  withDescription,
} from "./assistantForm";
import { ChatDefaultsFields } from "./ChatDefaultsFields";
import { FormError } from "./FormError";
import { PageHead } from "./PageHead";
import { useDraftEditor } from "./useDraftEditor";
import "./pages.css";

const t = messages.assistants;

export function AssistantsPage() {
  const app = useApp();
  const backend = useAppController().services.backend;
  const { draft, setDraft, error, setError, saved, markSaved, form, open, edit, remove } =
    useDraftEditor<AssistantRecord>();
  const listed = draft !== null && app.assistants.some((a) => a.id === draft.id);

  const save = async () => {
    if (!draft) return;
    const outcome = prepareAssistantSave(draft, Date.now());
    if (!outcome.ok) return setError(outcome.error);
    try {
      await saveAssistant(backend, outcome.record);
      setDraft(outcome.record);
      setError("");
      await app.reloadAssistants();
      markSaved();
    } catch (err) {
      setError(errorMessage(err));
    }
  };

  return (
    <div className="page manage-page two-panes">
      <section className="list-pane">
        <PageHead
          icon="bot"
          title={t.title}
          action={t.new}
          onAction={() => open(newAssistantRecord(Date.now()))}
          intro={t.intro}
        />
        {app.assistants.length === 0 && <p className="empty">{t.empty}</p>}
        {app.assistants.map((a) => (
          <button
            type="button"
            key={a.id}
            className={draft?.id === a.id ? "card selected" : "card"}
            onClick={() => open(copyAssistant(a))}
          >
            <strong>{a.name}</strong>
            <span className={draft?.id === a.id ? "summary" : "summary one-line"}>{assistantSummary(a)}</span>
          </button>
        ))}
      </section>
      <section className="form-pane" ref={form}>
        {draft && (
          <AssistantForm
            draft={draft}
            listed={listed}
            error={error}
            saved={saved}
            onEdit={edit}
            onSave={() => void save()}
            onDelete={() =>
              void remove(
                (id) => deleteAssistant(backend, id),
                () => app.reloadAssistants(),
              )
            }
            onDuplicate={() => open(duplicateAssistant(draft, Date.now()))}
            onChat={() => app.newChat({ assistantId: draft.id })}
            pickFolder={(title) => backend.pickFolder(title)}
          />
        )}
      </section>
    </div>
  );
}

function AssistantForm({
  draft,
  listed,
  error,
  saved,
  onEdit,
  onSave,
  onDelete,
  onDuplicate,
  onChat,
  pickFolder,
}: {
  draft: AssistantRecord;
  listed: boolean;
  error: string;
  saved: boolean;
  onEdit: (next: AssistantRecord) => void;
  onSave: () => void;
  onDelete: () => void;
  onDuplicate: () => void;
  onChat: () => void;
  pickFolder: (title: string) => Promise<string | null>;
}) {
  return (
    <form className="form" onSubmit={(e) => (e.preventDefault(), onSave())}>
      <label className="field">
        <span>{t.name}</span>
        <input
          value={draft.name}
          placeholder={t.namePlaceholder}
          onChange={(e) => onEdit({ ...draft, name: e.target.value })}
        />
      </label>
      <label className="field">
        <span>{t.description}</span>
        <input
          value={draft.description ?? ""}
          maxLength={200}
          placeholder={t.descriptionPlaceholder}
          onChange={(e) => onEdit(withDescription(draft, e.target.value))}
        />
      </label>
      <label className="field">
        <span>{t.systemPrompt}</span>
        <textarea
          rows={10}
          value={draft.systemPrompt}
          placeholder={t.systemPromptPlaceholder}
          onChange={(e) => onEdit({ ...draft, systemPrompt: e.target.value })}
        />
      </label>
      <ChatDefaultsFields record={draft} texts={t} onEdit={onEdit} pickFolder={pickFolder} />
      <FormError error={error} />
      <div className="actions">
        <button type="submit" className="primary">
          {saved ? messages.common.saved : messages.common.save}
        </button>
        {listed && (
          <>
            <button type="button" onClick={onChat}>
              <Icon name="chat" size={16} /> {t.startChat}
            </button>
            <button type="button" onClick={onDuplicate}>
              <Icon name="copy" size={16} /> {t.duplicate}
            </button>
            <HoldButton
              label={messages.common.delete}
              title={messages.common.hold(messages.common.delete)}
              onHold={onDelete}
            >
              <Icon name="trash" size={14} />
            </HoldButton>
          </>
        )}
      </div>
    </form>
  );
}
