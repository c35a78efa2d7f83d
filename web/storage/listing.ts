// Whole listings through the facade's paged listing. One answer of the native listing holds
// at most 5000 entries and says when it was cut short; these read on until nothing is left,
// so no caller drops entries past the cap.
import type { BackendFacade, FileEntry, ListingPage, Root } from "../backend/types";

export type Lister = Pick<BackendFacade, "listPage">;
export type PathLister = Pick<BackendFacade, "listPaths">;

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
 * level, so a sub-folder the cap cut short inside goes on as a listing of its own, starting
 * from the part of it that the cut page already holds.
 */
export function walkFolder(lister: Lister, root: Root, folder: string): AsyncGenerator<FileEntry[]> {
  return walkFrom(lister, root, folder, null);
}

/** `walkFolder`, where `begun` (when given) is the cut-short start of the listing. */
async function* walkFrom(
  lister: Lister,
  root: Root,
  folder: string,
  begun: FileEntry[] | null,
): AsyncGenerator<FileEntry[]> {
  const used = new Set<string>();
  let handed: ListingPage | null = begun && { entries: begun, complete: false };
  for (let after = ""; ;) {
    used.add(after);
    const page = handed ?? (await lister.listPage(root, folder, true, after));
    const wasHanded = handed !== null;
    handed = null;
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
    if (lastTop < entries.length - 1) {
      // Cut inside the last folder of this level: the rest of the page begins that folder's own listing.
      yield entries.slice(0, lastTop + 1);
      yield* walkFrom(lister, root, last.path, entries.slice(lastTop + 1));
      next = last.name;
    } else if (!last.isDir) {
      yield entries;
      next = last.name;
    } else if (tops.length > 1) {
      // A folder answered last: whether its contents were left out is not known, so the next page starts with it.
      yield entries.slice(0, lastTop);
      next = entries[tops[tops.length - 2]].name;
    } else if (wasHanded) {
      // A handed-down start holding one folder alone says as little: this level is read afresh.
      continue;
    } else {
      // An answer of one entry (a cap of one): that folder is listed on its own.
      yield entries;
      yield* walkFrom(lister, root, last.path, null);
      next = last.name;
    }
    if (used.has(next)) return;
    after = next;
  }
}

/** The paths of the files below `folder` in the listing's order, one page of paths at a time. */
export async function* walkPaths(lister: PathLister, root: Root, folder: string): AsyncGenerator<string[]> {
  for (let after = ""; ;) {
    const page = await lister.listPaths(root, folder, after);
    const last = page.paths.at(-1);
    if (last !== undefined) yield page.paths;
    // A page that does not move on ends the listing, as an empty one does.
    if (page.complete || last === undefined || last === after) return;
    after = last;
  }
}

/** Every entry below `folder` in pre-order, as one recursive listing without a cap would answer. */
export async function listTree(lister: Lister, root: Root, folder: string): Promise<FileEntry[]> {
  const all: FileEntry[] = [];
  for await (const page of walkFolder(lister, root, folder)) all.push(...page);
  return all;
}
