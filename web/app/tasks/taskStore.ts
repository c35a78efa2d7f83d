// Task files: one JSON file per task under tasks/ in the data folder, written directly
// (not through the write queue: no other file depends on them).
import { byItalianName } from "../../storage/collation";
import { listAll, readDataText, writeDataJson, type DataStore } from "../../storage/dataJson";
import type { ScheduledTask } from "./taskRecord";

const FOLDER = "tasks";

export function taskPath(id: string): string {
  return `${FOLDER}/${id}.json`;
}

async function readTask(store: DataStore, name: string): Promise<ScheduledTask | undefined> {
  let text: string | null;
  try {
    text = await readDataText(store, `${FOLDER}/${name}`);
  } catch {
    return undefined;
  }
  if (text === null) return undefined;
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
    return (value as { id?: unknown }).id ? (value as ScheduledTask) : undefined;
  } catch {
    return undefined;
  }
}

/** Every readable task, by name; unreadable or malformed files are left out. */
export async function loadTasks(store: DataStore): Promise<ScheduledTask[]> {
  const entries = await listAll(store, FOLDER).catch(() => []);
  const names = entries.filter((e) => !e.isDir && e.name.endsWith(".json")).map((e) => e.name);
  const tasks = await Promise.all(names.map((name) => readTask(store, name)));
  return tasks
    .filter((task): task is ScheduledTask => task !== undefined)
    .sort((a, b) => byItalianName({ name: String(a.name ?? "") }, { name: String(b.name ?? "") }));
}

export function saveTask(store: DataStore, task: ScheduledTask): Promise<void> {
  return writeDataJson(store, taskPath(task.id), task);
}

export function deleteTask(store: DataStore, id: string): Promise<void> {
  return store.remove(null, taskPath(id));
}
