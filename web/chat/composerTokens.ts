// What the composer reads from the text being typed: the "@" or "/" word under the caret, its
// completion, the fuzzy ranking of the choices, and the "@" mentions of a message.

export interface ComposerToken {
  kind: "@" | "/";
  query: string;
  /** Where the token starts in the text. */
  start: number;
}

/**
 * Items whose key holds the query: as a substring first (earlier and closer matches first),
 * then as characters in order (tighter spans first). Equal scores keep the list order.
 */
export function rankByQuery<T>(items: readonly T[], query: string, key: (item: T) => string, limit = 50): T[] {
  const q = query.toLowerCase();
  if (q === "") return items.slice(0, limit);
  // Only the best `limit` are kept, in order, so a list of a hundred thousand paths is not sorted whole.
  const best: { item: T; score: number }[] = [];
  const full = () => best.length >= limit;
  for (const item of items) {
    const k = key(item).toLowerCase();
    const at = k.indexOf(q);
    let score: number;
    if (at >= 0) score = at + (k.length - q.length) / 100;
    else {
      // A full list of substring matches outranks every in-order match.
      if (full() && best[best.length - 1].score < 1000) continue;
      let first = -1;
      let last = -1;
      for (const ch of q) {
        last = k.indexOf(ch, last + 1);
        if (last < 0) break;
        if (first < 0) first = last;
      }
      if (last < 0) continue;
      score = 1000 + (last - first);
    }
    if (full() && score >= best[best.length - 1].score) continue;
    // After every kept item of the same score, so equal scores keep the list order.
    let lo = 0;
    let hi = best.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (best[mid].score <= score) lo = mid + 1;
      else hi = mid;
    }
    best.splice(lo, 0, { item, score });
    if (best.length > limit) best.pop();
  }
  return best.map((entry) => entry.item);
}

/** The "@" or "/" word ending at the caret; a "/" word only when it opens the message. */
export function composerToken(text: string, caret: number): ComposerToken | null {
  const before = text.slice(0, caret);
  const start = lastBlank(before) + 1;
  const token = before.slice(start);
  if (token.startsWith("@")) return { kind: "@", query: token.slice(1), start };
  if (token.startsWith("/") && before.slice(0, start).trim() === "") return { kind: "/", query: token.slice(1), start };
  return null;
}

function lastBlank(text: string): number {
  for (let i = text.length - 1; i >= 0; i--) if (/\s/.test(text[i])) return i;
  return -1;
}

/**
 * The text with the token replaced by the choice ("@path" or "/name") and one space; the rest
 * of the word under the caret and one space after it give way.
 */
export function completeComposerToken(
  text: string,
  caret: number,
  start: number,
  choice: string,
): { text: string; caret: number } {
  const after = text.slice(caret).replace(/^\S*/, "").replace(/^ /, "");
  return { text: `${text.slice(0, start)}${choice} ${after}`, caret: start + choice.length + 1 };
}

/** The distinct paths named with "@" at a word's start, in order of first appearance. */
export function parseMentions(text: string): string[] {
  const paths: string[] = [];
  for (const match of text.matchAll(/(?:^|\s)@([^\s@]+)/g)) {
    const path = match[1].replace(/[.,;:!?)]+$/, "");
    if (path !== "" && !paths.includes(path)) paths.push(path);
  }
  return paths;
}
