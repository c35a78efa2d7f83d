// Whole listings through the facade's paged listing. One answer of the native listing holds
// at most 5000 entries and says when it was cut short; these read on until nothing is left,
// so no caller drops entries past the cap.
import type { BackendFacade, FileEntry, Root } from "../backend/types";

export type Lister = Pick<BackendFacade, "listPage">;

/** Every entry of one folder (not recursive), page after page. */
export async function listFolder(lister: Lister, root: Root, folder: string): Promise<FileEntry[]> {
  const all: FileEntry[] = [];
  const used = new Set<string>();
  for (let after = ""; ;) {
    used.add(after);
    const page = await lister.listPage(root, folder, false, after);
    all.push(...page.entries);
    const last = page.entries.at(-1)?.name;
    // A page that does not move on (a name the listing could only give with its bytes replaced) ends the listing.
    if (page.complete || last === undefined || used.has(last)) return all;
    after = last;
  }
}

/**
 * The entries below `folder` in the listing's pre-order, one page at a time, so a reader can
 * stop once it has what it needs. A page resumes only after a name of the listed folder's own
 * level; a sub-folder the cap cut short inside is read as a listing of its own.
 */
export async function* walkFolder(lister: Lister, root: Root, folder: string): AsyncGenerator<FileEntry[]> {
  const used = new Set<string>();
  for (let after = ""; ;) {
    used.add(after);
    const page = await lister.listPage(root, folder, true, after);
    const entries = page.entries;
    if (page.complete || entries.length === 0) {
      if (entries.length > 0) yield entries;
      return;
    }
    // The page starts with an entry of the folder's own level, which gives that level's path prefix.
    const prefix = entries[0].path.slice(0, entries[0].path.length - entries[0].name.length);
    const tops: number[] = [];
    entries.forEach((entry, i) => entry.path === prefix + entry.name && tops.push(i));
    const lastTop = tops[tops.length - 1];
    const last = entries[lastTop];
    let next: string;
    if (lastTop < entries.length - 1 || (tops.length === 1 && last.isDir)) {
      // Cut inside the last folder of this level (or, at a cap of one, not known): that folder on its own.
      yield entries.slice(0, lastTop + 1);
      yield* walkFolder(lister, root, last.path);
      next = last.name;
    } else if (!last.isDir) {
      yield entries;
      next = last.name;
    } else {
      // A folder answered last: whether its contents were left out is not known, so the next page starts with it.
      yield entries.slice(0, lastTop);
      next = entries[tops[tops.length - 2]].name;
    }
    if (used.has(next)) return;
    after = next;
  }
}

/** Every entry below `folder` in pre-order, as one recursive listing without a cap would answer. */
export async function listTree(lister: Lister, root: Root, folder: string): Promise<FileEntry[]> {
  const all: FileEntry[] = [];
  for await (const page of walkFolder(lister, root, folder)) all.push(...page);
  return all;
}
