// What the Tasks page computes: the checks and record of a save, a card's status, the
// schedule line and the end-date switch. The page itself only shows these.
import { messages } from "../../texts/index";
import { END_OFFSET_MS, nextRunOnSave, stepCount } from "./schedule";
import type { ScheduledTask } from "./taskRecord";

export type TaskSaveResult = { ok: true; task: ScheduledTask } | { ok: false; error: string };

const SCHEDULE_KEYS = ["startAt", "endAt", "repeat", "every", "enabled"] as const;

/**
 * The record to write for a draft, or the first failed check. `stored` is the task as it is
 * on disk (none for a new one): only a change of schedule or switch moves `nextRunAt`.
 */
export function prepareTaskSave(draft: ScheduledTask, stored: ScheduledTask | undefined, now: number): TaskSaveResult {
  const name = draft.name.trim();
  if (name === "") return { ok: false, error: messages.tasks.nameRequired };
  if (draft.prompt.trim() === "") return { ok: false, error: messages.tasks.promptRequired };
  const task: ScheduledTask = { ...draft, name, every: stepCount(draft.every), updatedAt: now };
  if (task.repeat === "none") delete task.endAt;
  if (task.endAt !== undefined && task.endAt <= task.startAt) {
    return { ok: false, error: messages.tasks.endBeforeStart };
  }
  const moved = !stored || SCHEDULE_KEYS.some((key) => task[key] !== stored[key]);
  const next = moved ? nextRunOnSave(task, now) : stored.nextRunAt;
  if (next !== undefined) task.nextRunAt = next;
  else delete task.nextRunAt;
  return { ok: true, task };
}

/** The end date when the "Data di fine" switch is turned on. */
export function defaultEndAt(startAt: number, now: number): number {
  return Math.max(startAt, now) + END_OFFSET_MS;
}

/** Italian short date and time of the local clock (made per call: it follows a change of zone). */
export function formatTaskDate(time: number): string {
  return new Intl.DateTimeFormat("it", { dateStyle: "short", timeStyle: "short" }).format(new Date(time));
}

export type TaskStatusClass = "status-starting" | "status-stopped" | "status-error" | "status-ready";

export function taskStatus(task: ScheduledTask, running: boolean): { className: TaskStatusClass; text: string } {
  const t = messages.tasks;
  if (running) return { className: "status-starting", text: t.running };
  if (!task.enabled) return { className: "status-stopped", text: t.disabled };
  if (task.lastError) return { className: "status-error", text: t.failed };
  if (task.nextRunAt === undefined) {
    return { className: "status-stopped", text: task.endAt !== undefined ? t.ended : t.done };
  }
  return { className: "status-ready", text: t.next(formatTaskDate(task.nextRunAt)) };
}

function clockTime(time: number): string {
  const date = new Date(time);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}`;
}

/** "Una volta, <date>" or "Ogni 2 giorni alle 08:00, fino al <date>". */
export function scheduleText(task: ScheduledTask): string {
  const t = messages.tasks;
  if (task.repeat === "none") return t.once(formatTaskDate(task.startAt));
  const head = t.every(stepCount(task.every), task.repeat, clockTime(task.startAt));
  return task.endAt !== undefined ? head + t.until(formatTaskDate(task.endAt)) : head;
}
