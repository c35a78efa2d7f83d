// The work folder's files offered by the composer's "@" menu. A big folder is read a page of its
// files' paths at a time (`listPaths`, only what the menu needs): as far as each typed word needs (until enough files hold it or the folder ends, so a matching
// file is never missed because of the cap of one listing answer), and, once the menu has been
// opened, on ahead in the background up to a bound, so that a file named later is mostly read
// already. Each page read goes once into the index the menu ranks from (mentionIndex.ts).
import { walkPaths, type PathLister } from "../storage/listing";
import { mentionIndex, type MentionIndex } from "./mentionIndex";

/** How many files the folder is read ahead to; a word typed reads on past it as far as it needs. */
export const READ_AHEAD_FILES = 200_000;

export interface MentionFiles {
  /** The files read so far, by path relative to the folder, in listing order. */
  files(): readonly string[];
  /** True once the whole folder has been read. */
  complete(): boolean;
  /** The best `limit` files read so far for `query`; the same array while they stay the same. */
  offer(query: string, limit: number): readonly string[];
  /**
   * Reads on until the files read hold `enough` paths containing `query` (ignoring case) or the
   * folder ends; `onFiles` gets the files read so far after each page. Several calls share the
   * pages read; one whose signal aborts stops waiting (and the reading stops when nobody waits).
   */
  readFor(
    query: string,
    enough: number,
    onFiles: (files: readonly string[]) => void,
    signal?: AbortSignal,
  ): Promise<void>;
  /** Goes on reading in the background up to READ_AHEAD_FILES (or `bound`). */
  readAhead(bound?: number): void;
  /** Calls `listener` after each page read; returns the function that stops it. */
  watch(listener: () => void): () => void;
}

interface Want {
  query: string;
  enough: number;
  found: number;
  onFiles: (files: readonly string[]) => void;
  resolve: () => void;
  reject: (err: unknown) => void;
}

/** Ends every wait: with the listing's failure, or as the folder has been read. */
function settle(wants: Set<Want>, failure?: { err: unknown }): void {
  for (const want of wants) {
    if (failure) want.reject(failure.err);
    else want.resolve();
  }
  wants.clear();
}

/**
 * Adds one page's files, counts for each wait the paths added that hold its word (ending those
 * with enough), and tells the watchers.
 */
function take(paths: readonly string[], index: MentionIndex, wants: Set<Want>, watchers: Set<() => void>): void {
  const before = index.paths().length;
  index.add(paths);
  for (const want of [...wants]) {
    want.found += index.holding(want.query, want.enough - want.found, before);
    want.onFiles(index.paths());
    if (want.found >= want.enough && wants.delete(want)) want.resolve();
  }
  for (const watcher of [...watchers]) watcher();
}

/**
 * The listing's pages, where the next one can be asked for before it is wanted, so that its
 * reading overlaps the indexing of the one before. Only a page within the read-ahead bound is
 * asked for early: nothing past the bound is read, and a word given up asks for nothing more.
 */
function pagesAhead(pages: AsyncGenerator<string[]>) {
  let asked: Promise<IteratorResult<string[]>> | null = null;
  return {
    next(): Promise<IteratorResult<string[]>> {
      const next = asked ?? pages.next();
      asked = null;
      return next;
    },
    askAhead(): void {
      asked = pages.next();
      // Its failure is met where it is awaited, in this reading or the next.
      asked.catch(() => undefined);
    },
  };
}

export function mentionFiles(lister: PathLister, folder: string): MentionFiles {
  const pages = pagesAhead(walkPaths(lister, folder, ""));
  const index = mentionIndex();
  const wants = new Set<Want>();
  const watchers = new Set<() => void>();
  let ahead = 0;
  let done = false;
  let reading = false;

  const wanted = () => wants.size > 0 || index.paths().length < ahead;

  async function read(): Promise<void> {
    reading = true;
    let failure: { err: unknown } | undefined;
    try {
      while (!done && wanted()) {
        const next = await pages.next();
        if (next.done) {
          done = true;
          break;
        }
        // Within the read-ahead bound the page after this one is wanted in any case.
        if (index.paths().length + next.value.length < ahead) pages.askAhead();
        take(next.value, index, wants, watchers);
      }
    } catch (err) {
      // The listing cannot go on past a failure: what was read stays offered.
      done = true;
      failure = { err };
    } finally {
      reading = false;
    }
    if (done) settle(wants, failure);
  }

  function start(): void {
    if (!reading && !done && wanted()) void read();
  }

  return {
    files: () => index.paths(),
    complete: () => done,
    offer: (query, limit) => index.rank(query, limit),
    readFor(query, enough, onFiles, signal) {
      if (done || signal?.aborted) return Promise.resolve();
      const found = index.holding(query, enough, 0);
      if (found >= enough) return Promise.resolve();
      return new Promise<void>((resolve, reject) => {
        const want: Want = { query, enough, found, onFiles, resolve, reject };
        wants.add(want);
        signal?.addEventListener("abort", () => wants.delete(want) && resolve(), { once: true });
        start();
      });
    },
    readAhead(bound = READ_AHEAD_FILES) {
      ahead = Math.max(ahead, bound);
      start();
    },
    watch(listener) {
      watchers.add(listener);
      return () => void watchers.delete(listener);
    },
  };
}
