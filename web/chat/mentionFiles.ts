// The work folder's files offered by the composer's "@" menu. A big folder is read page by page
// and only as far as the typed text needs: reading goes on until enough files match it or the
// folder ends, so a matching file is never missed because of the cap of one listing answer,
// and a short menu in a huge folder does not wait for the whole listing.
import type { FileEntry } from "../backend/types";
import { walkFolder, type Lister } from "../storage/listing";

export interface MentionFiles {
  /** The files read so far, by path relative to the folder, in listing order. */
  files(): readonly string[];
  /** True once the whole folder has been read. */
  complete(): boolean;
  /**
   * Reads on until the files read hold `enough` paths containing `query` (ignoring case) or the
   * folder ends; `onFiles` gets the files read so far after each page. Calls run one after another.
   */
  readFor(
    query: string,
    enough: number,
    onFiles: (files: readonly string[]) => void,
    signal?: AbortSignal,
  ): Promise<void>;
}

/** How many paths hold the needle, counted up to `upTo`. */
function countMatches(lowered: readonly string[], needle: string, upTo: number): number {
  let count = 0;
  for (const path of lowered) if (path.includes(needle) && ++count >= upTo) break;
  return count;
}

export function mentionFiles(lister: Lister, folder: string): MentionFiles {
  const pages = walkFolder(lister, folder, "");
  let files: readonly string[] = [];
  // The paths in lower case, kept so a keystroke does not convert the whole folder again.
  const lowered: string[] = [];
  let done = false;
  let queue: Promise<void> = Promise.resolve();

  async function read(
    query: string,
    enough: number,
    onFiles: (files: readonly string[]) => void,
    signal?: AbortSignal,
  ) {
    if (done) return;
    const needle = query.toLowerCase();
    let matches = countMatches(lowered, needle, enough);
    while (!done && matches < enough && !signal?.aborted) {
      let next: IteratorResult<FileEntry[]>;
      try {
        next = await pages.next();
      } catch (err) {
        // The listing cannot go on past a failure: what was read stays offered.
        done = true;
        throw err;
      }
      if (next.done) {
        done = true;
        break;
      }
      const paths = next.value.filter((entry) => !entry.isDir).map((entry) => entry.path);
      if (paths.length === 0) continue;
      const low = paths.map((path) => path.toLowerCase());
      files = files.concat(paths);
      lowered.push(...low);
      matches += countMatches(low, needle, enough);
      onFiles(files);
    }
  }

  return {
    files: () => files,
    complete: () => done,
    readFor(query, enough, onFiles, signal) {
      const run = queue.then(() => read(query, enough, onFiles, signal));
      queue = run.catch(() => undefined);
      return run;
    },
  };
}
