// Schedule arithmetic of a task. Minutes and hours are fixed steps of real time; days and
// weeks move along the local calendar, so a daily 08:00 stays at 08:00 across a
// daylight-saving change (a 23- or 25-hour step). Missed runs are never made up one by one:
// only the first occurrence after a given time is planned.
import { newId } from "../../storage/dataJson";
import type { ScheduledTask } from "./taskRecord";

export const MINUTE_MS = 60_000;
export const HOUR_MS = 3_600_000;
const DAY_MS = 24 * HOUR_MS;
const WEEK_MS = 168 * HOUR_MS;
/** How far after the first run (or now) a newly switched-on end date lies. */
export const END_OFFSET_MS = 30 * 86_400_000;

type Schedule = Pick<ScheduledTask, "startAt" | "repeat" | "every" | "endAt">;

/** `every` as a whole step of at least 1 (missing, zero or not a number counts 1). */
export function stepCount(every: number | undefined): number {
  const n = Math.round(every ?? 1);
  return Number.isFinite(n) && n >= 1 ? n : 1;
}

function addLocalDays(time: number, days: number): number {
  const date = new Date(time);
  date.setDate(date.getDate() + days);
  return date.getTime();
}

/** Epoch ms of occurrence k (k ≥ 0); occurrence 0 is `startAt`. */
export function occurrenceAt(task: Schedule, k: number): number {
  const n = stepCount(task.every);
  switch (task.repeat) {
    case "minutes":
      return task.startAt + k * n * MINUTE_MS;
    case "hours":
      return task.startAt + k * n * HOUR_MS;
    case "weeks":
      return addLocalDays(task.startAt, k * n * 7);
    default:
      return addLocalDays(task.startAt, k * n);
  }
}

/** The time, or undefined when there is none or it lies after the task's end. */
export function withinEnd(task: Pick<ScheduledTask, "endAt">, time: number | undefined): number | undefined {
  if (time === undefined) return undefined;
  if (task.endAt !== undefined && time > task.endAt) return undefined;
  return time;
}

function approximateStep(task: Schedule): number {
  switch (task.repeat) {
    case "minutes":
      return MINUTE_MS;
    case "hours":
      return HOUR_MS;
    case "weeks":
      return WEEK_MS;
    default:
      return DAY_MS;
  }
}

/** The first occurrence strictly after t (index ≥ 1 unless the start is still ahead), within the end. */
export function nextRunAfter(task: Schedule, t: number): number | undefined {
  if (task.startAt > t) return withinEnd(task, task.startAt);
  if (task.repeat === "none") return undefined;
  // A first guess from a fixed step, then corrected: days and weeks are not fixed lengths.
  let k = Math.max(1, Math.floor((t - task.startAt) / (approximateStep(task) * stepCount(task.every))));
  while (occurrenceAt(task, k) <= t) k += 1;
  while (k > 1 && occurrenceAt(task, k - 1) > t) k -= 1;
  return withinEnd(task, occurrenceAt(task, k));
}

/**
 * A new `nextRunAt` from `now` when the stored plan cannot be right: it lies after the first
 * occurrence after now (more than one period ahead), or the last run lies in the future (the
 * clock was ahead for a while and was set right). Undefined when the stored plan stands.
 */
export function replannedRun(
  task: Schedule & Pick<ScheduledTask, "enabled" | "nextRunAt" | "lastRunAt">,
  now: number,
): number | undefined {
  if (task.enabled !== true || task.repeat === "none") return undefined;
  const fresh = nextRunAfter(task, now);
  if (fresh === undefined || fresh === task.nextRunAt) return undefined;
  const ahead = task.nextRunAt !== undefined && task.nextRunAt > fresh;
  const ranLater = task.lastRunAt !== undefined && task.lastRunAt > now;
  return ahead || ranLater ? fresh : undefined;
}

/** `nextRunAt` for a task whose schedule was just saved: a past one-time start is due at once. */
export function nextRunOnSave(task: Schedule, now: number): number | undefined {
  if (task.startAt > now || task.repeat === "none") return withinEnd(task, task.startAt);
  return nextRunAfter(task, now);
}

export function isTaskDue(task: Pick<ScheduledTask, "enabled" | "nextRunAt" | "endAt">, now: number): boolean {
  return (
    task.enabled === true &&
    task.nextRunAt !== undefined &&
    task.nextRunAt <= now &&
    withinEnd(task, task.nextRunAt) !== undefined
  );
}

/** A new, unsaved daily task whose first run is the next full hour. */
export function newTaskDraft(now: number, makeId: () => string = newId): ScheduledTask {
  const hour = new Date(now);
  hour.setMinutes(0, 0, 0);
  return {
    id: makeId(),
    name: "",
    prompt: "",
    startAt: hour.getTime() + HOUR_MS,
    repeat: "days",
    every: 1,
    mcpServers: [],
    skills: [],
    enabled: true,
    chatId: makeId(),
    createdAt: now,
    updatedAt: now,
  };
}
