// Assistants: one file per assistant under assistants/, written at once (not queued).
import { listAll, readDataJson, writeDataJson, type DataStore } from "./dataJson";
import { byItalianName } from "./collation";
import type { AssistantRecord } from "./records";

function isAssistant(value: unknown): value is AssistantRecord {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const v = value as Record<string, unknown>;
  // A record whose name is not a text is treated as unreadable, like a broken file.
  return typeof v.id === "string" && v.id !== "" && typeof v.name === "string";
}

/** Every readable assistant, sorted by name; unreadable files are skipped. */
export async function loadAssistants(store: DataStore): Promise<AssistantRecord[]> {
  const entries = await listAll(store, "assistants");
  const files = entries.filter((e) => !e.isDir && e.name.endsWith(".json"));
  const records = await Promise.all(
    files.map((e) => readDataJson<unknown>(store, `assistants/${e.name}`).catch(() => null)),
  );
  return records.filter(isAssistant).sort(byItalianName);
}

export function saveAssistant(store: DataStore, assistant: AssistantRecord): Promise<void> {
  return writeDataJson(store, `assistants/${assistant.id}.json`, assistant);
}

export function deleteAssistant(store: DataStore, id: string): Promise<void> {
  return store.remove(null, `assistants/${id}.json`);
}
