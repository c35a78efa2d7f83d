// The Tasks page: scheduled tasks and the form of the one open.
import { messages } from "../../texts/index";

import { errorMessage } from "../../backend/errors";
import { HoldButton } from "../layout/HoldButton";
import { Icon } from "../layout/icons";
import { useApp, useAppController } from "../state";
import { newTaskDraft } from "../tasks/schedule";
import { defaultEndAt, formatTaskDate, prepareTaskSave, scheduleText, taskStatus } from "../tasks/taskForm";
import type { RepeatKind, ScheduledTask } from "../tasks/taskRecord";
import { deleteTask, saveTask } from "../tasks/taskStore";
import { Switch } from "../workspace/Switch";
import { withField } from "../workspace/listChoice";
import { ChatDefaultsFields } from "./ChatDefaultsFields";
import { FormError } from "./FormError";
import { PageHead } from "./PageHead";
import { everyFromInput, fromLocalInput, toLocalInput } from "./taskInputs";
import { useDraftEditor } from "./useDraftEditor";
import "./pages.css";

const t = messages.tasks;
const REPEATS: readonly RepeatKind[] = ["none", "minutes", "hours", "days", "weeks"];

export function TasksPage() {
  const app = useApp();
  const backend = useAppController().services.backend;
  const { draft, setDraft, error, setError, saved, markSaved, form, open, edit, remove } =
    useDraftEditor<ScheduledTask>();
  const stored = draft ? app.tasks.find((task) => task.id === draft.id) : undefined;

  const save = async (): Promise<ScheduledTask | null> => {
    if (!draft) return null;
    const outcome = prepareTaskSave(draft, stored, Date.now());
    if (!outcome.ok) {
      setError(outcome.error);
      return null;
    }
    try {
      await saveTask(backend, outcome.task);
      setDraft(outcome.task);
      setError("");
      markSaved();
      await app.reloadTasks();
      return outcome.task;
    } catch (err) {
      setError(errorMessage(err));
      return null;
    }
  };
  const runNow = async () => {
    const task = await save();
    if (task) void app.runTaskNow(task);
  };

  return (
    <div className="page manage-page two-panes">
      <section className="list-pane">
        <PageHead
          icon="clock"
          title={t.title}
          action={t.new}
          onAction={() => open(newTaskDraft(Date.now()))}
          intro={t.intro}
        />
        {app.tasks.length === 0 && <p className="empty">{t.empty}</p>}
        {app.tasks.map((task) => {
          const status = taskStatus(task, app.runningTasks.has(task.id));
          return (
            <button
              type="button"
              key={task.id}
              className={draft?.id === task.id ? "card selected" : "card"}
              onClick={() => open(structuredClone(task))}
            >
              <span className="card-row">
                <span className={`status-dot ${status.className}`} />
                <strong>{task.name}</strong>
              </span>
              <span className="summary">{status.text}</span>
              <span className="summary muted">{scheduleText(task)}</span>
            </button>
          );
        })}
      </section>
      <section className="form-pane" ref={form}>
        {draft && (
          <TaskForm
            draft={draft}
            stored={stored}
            error={error}
            saved={saved}
            running={app.runningTasks.has(draft.id)}
            onEdit={edit}
            onSave={() => void save()}
            onRunNow={() => void runNow()}
            onOpenChat={() => void app.openChat(draft.chatId)}
            onDelete={() =>
              void remove(
                (id) => deleteTask(backend, id),
                () => app.reloadTasks(),
              )
            }
            pickFolder={(title) => backend.pickFolder(title)}
          />
        )}
      </section>
    </div>
  );
}

function TaskForm({
  draft,
  stored,
  error,
  saved,
  running,
  onEdit,
  onSave,
  onRunNow,
  onOpenChat,
  onDelete,
  pickFolder,
}: {
  draft: ScheduledTask;
  stored: ScheduledTask | undefined;
  error: string;
  saved: boolean;
  running: boolean;
  onEdit: (next: ScheduledTask) => void;
  onSave: () => void;
  onRunNow: () => void;
  onOpenChat: () => void;
  onDelete: () => void;
  pickFolder: (title: string) => Promise<string | null>;
}) {
  const set = <K extends keyof ScheduledTask>(key: K, value: ScheduledTask[K] | undefined) =>
    onEdit(withField(draft, key, value));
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
        <span>{t.prompt}</span>
        <textarea
          rows={6}
          value={draft.prompt}
          placeholder={t.promptPlaceholder}
          onChange={(e) => onEdit({ ...draft, prompt: e.target.value })}
        />
      </label>
      <label className="field">
        <span>{t.startAt}</span>
        <DateTimeInput value={draft.startAt} onChange={(time) => onEdit({ ...draft, startAt: time })} />
      </label>
      <div className="field">
        <span>{t.repeat}</span>
        <span className="card-row">
          {draft.repeat !== "none" && (
            <>
              <span>{t.everyLabel}</span>
              <input
                type="number"
                min={1}
                className="narrow"
                value={draft.every}
                onChange={(e) => onEdit({ ...draft, every: everyFromInput(e.target.value) })}
              />
            </>
          )}
          <select
            value={draft.repeat}
            onChange={(e) => {
              const repeat = e.target.value as RepeatKind;
              const next = { ...draft, repeat };
              if (repeat === "none") delete next.endAt;
              onEdit(next);
            }}
          >
            {REPEATS.map((r) => (
              <option key={r} value={r}>
                {r === "none" ? t.repeatNone : t.units[r]}
              </option>
            ))}
          </select>
        </span>
      </div>
      {draft.repeat !== "none" && (
        <div className="field">
          <span className="card-row">
            <Switch
              checked={draft.endAt !== undefined}
              label={t.hasEnd}
              onChange={(on) => set("endAt", on ? defaultEndAt(draft.startAt, Date.now()) : undefined)}
            />
            <span>{t.hasEnd}</span>
          </span>
          {draft.endAt !== undefined && (
            <label className="field">
              <span>{t.endAt}</span>
              <DateTimeInput value={draft.endAt} onChange={(time) => onEdit({ ...draft, endAt: time })} />
            </label>
          )}
        </div>
      )}
      <p className="hint">{scheduleText(draft)}</p>
      <ChatDefaultsFields
        record={draft}
        texts={{ ...messages.spaces, folderHint: t.folderHint }}
        onEdit={onEdit}
        pickFolder={pickFolder}
      />
      <span className="card-row">
        <Switch checked={draft.enabled} label={t.enabled} onChange={(on) => onEdit({ ...draft, enabled: on })} />
        <span>{t.enabled}</span>
      </span>
      <p className="hint">{t.note}</p>
      {stored?.lastRunAt !== undefined && (
        <div>
          <p className="muted">{t.lastRun(formatTaskDate(stored.lastRunAt))}</p>
          {stored.lastError && <p className="error">{stored.lastError}</p>}
        </div>
      )}
      <FormError error={error} />
      <div className="actions">
        <button type="submit" className="primary">
          {saved ? messages.common.saved : messages.common.save}
        </button>
        <button type="button" disabled={running} onClick={onRunNow}>
          {running ? <span className="spinner" /> : <Icon name="play" size={14} />} {t.runNow}
        </button>
        {stored && (
          <>
            <button type="button" onClick={onOpenChat}>
              <Icon name="chat" size={16} /> {t.openChat}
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

/** A local date and time; a half-typed value changes nothing. */
function DateTimeInput({ value, onChange }: { value: number; onChange: (time: number) => void }) {
  return (
    <input
      type="datetime-local"
      value={toLocalInput(value)}
      onChange={(e) => {
        const time = fromLocalInput(e.target.value);
        if (time !== undefined) onChange(time);
      }}
    />
  );
}
