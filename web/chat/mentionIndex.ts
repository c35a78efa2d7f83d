// The work folder's paths as the "@" menu looks through them. Each batch of the listing is
// lowered and joined once into one text, a path to a line, so a typed word is looked for by the
// engine's own string search across a whole batch instead of path by path. The ranking of a word
// is kept: a batch that arrives adds its own matches to it, and the same word asked again costs
// nothing. The order is rankByQuery's: paths holding the word first (earlier and closer matches
// first), then those holding its characters in order (tighter spans first), equal scores in
// listing order.

/** One batch: its paths lowered and joined by line feeds, and where each starts. */
interface Batch {
  text: string;
  /** starts[i]: where path i begins; starts[count]: one past the text's end. */
  starts: Int32Array;
  /** The index of its first path in the whole list. */
  first: number;
}

interface Scored {
  index: number;
  score: number;
}

/** The ranking of one word, as far as the batches it has looked through. */
interface Ranking {
  query: string;
  limit: number;
  batches: number;
  best: Scored[];
  /** The paths of `best`, made once per change. */
  shown: string[];
}

export interface MentionIndex {
  /** Adds a batch of paths, in listing order. */
  add(paths: readonly string[]): void;
  /** The paths added so far, in listing order. */
  paths(): readonly string[];
  /** The best `limit` paths for `query`; the same array as last time while they are unchanged. */
  rank(query: string, limit: number): readonly string[];
  /** How many paths from the `from`th on hold `query` (ignoring case), counted up to `upTo`. */
  holding(query: string, upTo: number, from: number): number;
}

/** The path holding position `at` of the batch's text, at `from` or after it (positions come in order). */
function pathAt(starts: Int32Array, at: number, from: number): number {
  let path = from;
  while (starts[path + 1] <= at) path++;
  return path;
}

/**
 * Calls `found` for each path of the batch that holds `needle`, in order, with where the first
 * occurrence starts within the path and the path's length. A typed word holds no blank, but an
 * occurrence running from one path into the next is passed over all the same.
 */
function eachHolding(batch: Batch, needle: string, found: (path: number, at: number, length: number) => void): void {
  const { text, starts } = batch;
  let from = 0;
  let path = 0;
  for (;;) {
    const at = text.indexOf(needle, from);
    if (at < 0) return;
    path = pathAt(starts, at, path);
    const start = starts[path];
    const end = starts[path + 1] - 1;
    if (at + needle.length > end) {
      from = at + 1;
      continue;
    }
    found(path, at - start, end - start);
    from = end + 1;
    path++;
  }
}

/**
 * Calls `found` for each path of the batch that holds the characters of `chars` in order but not
 * in `skipped` (ascending), with the span from the first character's first place to the last
 * one's, each character taken at its first place after the one before.
 */
function eachInOrder(
  batch: Batch,
  chars: readonly string[],
  skipped: readonly number[],
  found: (path: number, span: number) => void,
): void {
  const { text, starts } = batch;
  let from = 0;
  let path = 0;
  let skip = 0;
  for (;;) {
    const at = text.indexOf(chars[0], from);
    if (at < 0) return;
    path = pathAt(starts, at, path);
    const end = starts[path + 1] - 1;
    while (skip < skipped.length && skipped[skip] < path) skip++;
    if (skipped[skip] !== path) {
      let last = at;
      for (let c = 1; c < chars.length && last >= 0; c++) {
        last = text.indexOf(chars[c], last + 1);
        if (last + chars[c].length > end) last = -1;
      }
      if (last >= 0) found(path, last - at);
    }
    from = end + 1;
    path++;
  }
}

/** Keeps the path `index` of `score` among the best `limit`, ordered by score and then by place; true when it is. */
function consider(best: Scored[], limit: number, index: number, score: number): boolean {
  const worst = best[best.length - 1];
  if (best.length >= limit && (score > worst.score || (score === worst.score && index > worst.index))) return false;
  let lo = 0;
  let hi = best.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const other = best[mid];
    if (other.score < score || (other.score === score && other.index < index)) lo = mid + 1;
    else hi = mid;
  }
  best.splice(lo, 0, { index, score });
  if (best.length > limit) best.pop();
  return true;
}

/** Whether in-order matches can still enter: every one scores 1000 or more. */
function roomForInOrder(best: readonly Scored[], limit: number): boolean {
  return limit > 0 && (best.length < limit || best[best.length - 1].score >= 1000);
}

/** Looks through the batches from `ranking.batches` on: the holding paths of all, then the in-order ones. */
function extend(ranking: Ranking, batches: readonly Batch[], all: readonly string[]): void {
  const q = ranking.query;
  const { best, limit } = ranking;
  const fresh = batches.slice(ranking.batches);
  let changed = false;
  const holding: number[][] = fresh.map((batch) => {
    const paths: number[] = [];
    eachHolding(batch, q, (path, at, length) => {
      paths.push(path);
      const score = at + (length - q.length) / 100;
      changed = consider(best, limit, batch.first + path, score) || changed;
    });
    return paths;
  });
  // Checked once the holding paths of these batches are in: a full list of them outranks
  // every in-order match, and stays so as more batches come.
  if (roomForInOrder(best, limit)) {
    const chars = Array.from(q);
    fresh.forEach((batch, i) =>
      eachInOrder(batch, chars, holding[i], (path, span) => {
        changed = consider(best, limit, batch.first + path, 1000 + span) || changed;
      }),
    );
  }
  ranking.batches = batches.length;
  if (changed) ranking.shown = best.map((entry) => all[entry.index]);
}

/**
 * The batch of `paths`, lowered as one text: lowering a path alone gives the same (a line feed
 * is neither a letter nor ignored between letters, so a final sigma stays final), and no
 * character lowers shorter. One that lowers longer (a dotted capital I) moves the starts: then
 * each path is lowered alone.
 */
function batchOf(paths: readonly string[], first: number): Batch {
  const starts = new Int32Array(paths.length + 1);
  let end = 0;
  for (let i = 0; i < paths.length; i++) {
    starts[i] = end;
    end += paths[i].length + 1;
  }
  starts[paths.length] = end;
  const text = paths.join("\n").toLowerCase();
  return text.length === end - 1 ? { text, starts, first } : batchLoweredOneByOne(paths, first);
}

function batchLoweredOneByOne(paths: readonly string[], first: number): Batch {
  const starts = new Int32Array(paths.length + 1);
  const lowered: string[] = [];
  let at = 0;
  for (let i = 0; i < paths.length; i++) {
    starts[i] = at;
    const low = paths[i].toLowerCase();
    lowered.push(low);
    at += low.length + 1;
  }
  starts[paths.length] = at;
  return { text: lowered.join("\n"), starts, first };
}

export function mentionIndex(): MentionIndex {
  const all: string[] = [];
  const batches: Batch[] = [];
  let kept: Ranking | null = null;

  return {
    add(paths) {
      if (paths.length === 0) return;
      batches.push(batchOf(paths, all.length));
      for (const path of paths) all.push(path);
    },
    paths: () => all,
    rank(query, limit) {
      const q = query.toLowerCase();
      if (q === "") {
        if (kept?.query === "" && kept.limit === limit && kept.shown.length === Math.min(limit, all.length))
          return kept.shown;
        kept = { query: "", limit, batches: batches.length, best: [], shown: all.slice(0, limit) };
        return kept.shown;
      }
      if (kept?.query !== q || kept.limit !== limit) kept = { query: q, limit, batches: 0, best: [], shown: [] };
      if (kept.batches < batches.length) extend(kept, batches, all);
      return kept.shown;
    },
    holding(query, upTo, from) {
      const q = query.toLowerCase();
      if (q === "") return Math.max(0, Math.min(upTo, all.length - from));
      let count = 0;
      for (const batch of batches) {
        if (count >= upTo) break;
        if (batch.first + batch.starts.length - 1 <= from) continue;
        eachHolding(batch, q, (path) => void (batch.first + path >= from && count++));
      }
      return Math.min(count, upTo);
    },
  };
}
