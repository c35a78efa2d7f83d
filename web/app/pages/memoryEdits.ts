// What the memory page does: the work folders it offers, and each edit of a memory list,
// applied to the file as it is on disk right now. The page's edits record no MemoryChange.
import type { Root } from "../../backend/types";
import {
  memoryAdd,
  memoryClear,
  memoryRemove,
  memoryUpdate,
  parseMemoryItems,
  changeMemoryFile,
  queueMemoryChange,
  type MemoryBackend,
} from "../../tools/memory";
import { folderName } from "../workspace/format";

export type MemoryEdit =
  | { kind: "add"; text: string }
  | { kind: "update"; previous: string; text: string }
  | { kind: "remove"; text: string }
  | { kind: "clear" };

/**
 * The distinct non-empty work folders of chats, assistants and workspaces, plus those picked
 * during this visit, sorted by their last component.
 */
export function knownMemoryFolders(sources: readonly { workspace?: string }[][], picked: readonly string[]): string[] {
  const folders = new Set<string>();
  for (const list of sources) for (const item of list) if (item.workspace) folders.add(item.workspace);
  for (const folder of picked) if (folder) folders.add(folder);
  return [...folders].sort((a, b) => folderName(a).localeCompare(folderName(b), "it") || a.localeCompare(b, "it"));
}

/**
 * Reads the file again, applies the edit to that text and writes the result. Returns the new
 * items; a failure (unreadable file, duplicate, not found...) writes nothing.
 */
export function applyMemoryEdit(backend: MemoryBackend, root: Root, edit: MemoryEdit): Promise<string[]> {
  return queueMemoryChange(() => applyNow(backend, root, edit));
}

function applyNow(backend: MemoryBackend, root: Root, edit: MemoryEdit): Promise<string[]> {
  return changeMemoryFile(backend, root, (file) => {
    let next: string;
    switch (edit.kind) {
      case "add":
        next = memoryAdd(file, edit.text);
        break;
      case "update":
        next = memoryUpdate(file, edit.previous, edit.text);
        break;
      case "remove":
        next = memoryRemove(file, edit.text);
        break;
      case "clear":
        if (file === null) return { result: [] };
        next = memoryClear(file);
        break;
    }
    return { after: next, result: parseMemoryItems(next) };
  });
}

/** The text an item edit saves: the trimmed value when it is non-empty and different, else null. */
export function editedItem(previous: string, value: string): string | null {
  const text = value.trim();
  return text === "" || text === previous ? null : text;
}
