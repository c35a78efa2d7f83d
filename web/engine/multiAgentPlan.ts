// The coordinator's plan: reading it out of the model's answer, the write areas of its tasks
// and which waiting tasks may start now without two agents sharing a file.
import { inWriteScope, normalizeAreaPath } from "../tools/fileTools";

export { inWriteScope };

export const MAX_TASKS = 6;
export const MAX_PARALLEL = 4;
const TITLE_LIMIT = 80;

export interface PlannedTask {
  title: string;
  instructions: string;
  /** Relative files and folders the task may change; empty for a read-only task. */
  area: string[];
  context?: string;
}

export type Plan = { parallel: false; tasks: [] } | { parallel: true; contracts?: string; tasks: PlannedTask[] };

export const planRetryText =
  'La risposta non era un JSON valido. Rispondi solo con il blocco JSON richiesto: {"parallel": false} oppure {"parallel": true, "contracts": "…", "tasks": [...]}.';

/** True when a contains b: a is the whole folder, the same path, or a folder above b. */
function contains(a: string, b: string): boolean {
  return a === "" || b === a || b.startsWith(`${a}/`);
}

/**
 * Two areas overlap when a path of one contains a path of the other. Letter case is ignored
 * here, so that two agents never share a file on a folder that ignores it either.
 */
export function areasOverlap(a: readonly string[], b: readonly string[]): boolean {
  const left = a.map((p) => normalizeAreaPath(p).toLowerCase());
  const right = b.map((p) => normalizeAreaPath(p).toLowerCase());
  return left.some((x) => right.some((y) => contains(x, y) || contains(y, x)));
}

interface Schedulable {
  status: string;
  area: readonly string[];
}

/** The waiting tasks to start now, in plan order, keeping overlapping areas apart. */
export function pickRunnableTasks<T extends Schedulable>(tasks: readonly T[], limit = MAX_PARALLEL): T[] {
  const running = tasks.filter((t) => t.status === "running");
  const picked: T[] = [];
  for (const task of tasks) {
    if (running.length + picked.length >= limit) break;
    if (task.status !== "waiting") continue;
    const busy = [...running, ...picked].some((other) => areasOverlap(task.area, other.area));
    if (!busy) picked.push(task);
  }
  return picked;
}

/** The JSON value of an answer: its first fenced block, else its first "{" to its last "}". */
export function extractJson(text: string): unknown {
  const candidates: string[] = [];
  const fenced = /```(?:json)?\s*([\s\S]*?)```/i.exec(text);
  if (fenced) candidates.push(fenced[1]);
  const open = text.indexOf("{");
  const close = text.lastIndexOf("}");
  if (open >= 0 && close > open) candidates.push(text.slice(open, close + 1));
  for (const candidate of candidates) {
    if (candidate.trim() === "") continue;
    try {
      return JSON.parse(candidate);
    } catch {
      // the next candidate may parse
    }
  }
  return undefined;
}

function trimmedString(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

/** Relative, inside the work folder: no "..", no drive letter, no leading slash. */
function isAreaPath(path: string): boolean {
  return path !== "" && !path.split(/[\\/]/).includes("..") && !/^[A-Za-z]:/.test(path) && !/^[\\/]/.test(path);
}

function plannedTask(raw: unknown): PlannedTask | undefined {
  const item = raw !== null && typeof raw === "object" && !Array.isArray(raw) ? (raw as Record<string, unknown>) : {};
  const title = [...trimmedString(item.title)].slice(0, TITLE_LIMIT).join("");
  const instructions = trimmedString(item.instructions);
  if (title === "" || instructions === "") return undefined;
  const rawArea = Array.isArray(item.area) ? item.area : typeof item.area === "string" ? [item.area] : [];
  const area = rawArea.map(trimmedString).filter(isAreaPath);
  const context = trimmedString(item.context);
  return context === "" ? { title, instructions, area } : { title, instructions, area, context };
}

/** The coordinator's plan, or undefined when the answer holds no valid plan. */
export function parsePlan(answer: string): Plan | undefined {
  const value = extractJson(answer);
  if (value === null || typeof value !== "object" || Array.isArray(value)) return undefined;
  const record = value as Record<string, unknown>;
  if (record.parallel === false) return { parallel: false, tasks: [] };
  if (!Array.isArray(record.tasks)) return undefined;
  const tasks = record.tasks
    .map(plannedTask)
    .filter((t): t is PlannedTask => t !== undefined)
    .slice(0, MAX_TASKS);
  if (tasks.length < 2) return { parallel: false, tasks: [] };
  const contracts = trimmedString(record.contracts);
  return contracts === "" ? { parallel: true, tasks } : { parallel: true, contracts, tasks };
}
