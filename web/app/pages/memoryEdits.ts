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

/** About this many characters of the file are parsed between two pauses (some 1,300 items of 50). */
export const PARSE_SLICE = 64 * 1024;

/**
 * The items of a memory file, as `parseMemoryItems` gives them, parsed a slice of whole lines at
 * a time with `pause` between slices: a file near its size bound holds some 20,000 items, too
 * many to parse in one task of the page.
 */
export async function parseMemoryItemsInSlices(
  file: string | null,
  pause: () => Promise<void>,
  slice = PARSE_SLICE,
): Promise<string[]> {
  if (file === null) return [];
  const items: string[] = [];
  let start = 0;
  while (start < file.length) {
    const newline = file.indexOf("\n", start + slice - 1);
    const end = newline < 0 ? file.length : newline + 1;
    // Past the first slice an empty line goes first: a line there that opens with U+FEFF is not
    // the file's byte-order mark, and stays as the whole file's parse keeps it.
    const lines = start === 0 ? file.slice(0, end) : `\n${file.slice(start, end)}`;
    for (const item of parseMemoryItems(lines)) items.push(item);
    start = end;
    if (start < file.length) await pause();
  }
  return items;
}

/** The text an item edit saves: the trimmed value when it is non-empty and different, else null. */
export function editedItem(previous: string, value: string): string | null {
  const text = value.trim();
  return text === "" || text === previous ? null : text;
}
