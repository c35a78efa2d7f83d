// Workspaces: the whole list in spaces.json.
import { enqueueWrite } from "./writeQueue";
import { readDataText, writeDataJson, type DataStore } from "./dataJson";
import type { WorkspaceRecord } from "./records";

const SPACES = "spaces.json";

function isWorkspace(value: unknown): value is WorkspaceRecord {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const v = value as Record<string, unknown>;
  return typeof v.id === "string" && v.id !== "" && typeof v.name === "string";
}

/** The workspaces in file order; [] when the file is missing, broken or not a list. */
export async function loadSpaces(store: DataStore): Promise<WorkspaceRecord[]> {
  const text = await readDataText(store, SPACES);
  if (text === null) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return [];
  }
  return Array.isArray(parsed) ? parsed.filter(isWorkspace) : [];
}

export function saveSpaces(store: DataStore, spaces: WorkspaceRecord[]): Promise<void> {
  return enqueueWrite(() => writeDataJson(store, SPACES, spaces));
}
