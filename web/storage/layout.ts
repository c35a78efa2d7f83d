// Helpers for the saved layout: the rail's order and the sidebar's width.

export const SIDEBAR_MIN_WIDTH = 220;
export const SIDEBAR_MAX_WIDTH = 440;

/** The saved names that are known (no repeats), then the known names missing from it. */
export function mergeOrder(saved: readonly string[] | undefined, known: readonly string[]): string[] {
  const knownSet = new Set(known);
  const out: string[] = [];
  for (const name of saved ?? []) {
    if (knownSet.has(name) && !out.includes(name)) out.push(name);
  }
  for (const name of known) if (!out.includes(name)) out.push(name);
  return out;
}

/** The list without `item`, with `item` put where `before` stood before the move (at the end when absent). */
export function moveItem<T>(list: readonly T[], item: T, before: T): T[] {
  const at = list.indexOf(before);
  const out = list.filter((x) => x !== item);
  out.splice(at < 0 ? out.length : at, 0, item);
  return out;
}

export function clampSidebarWidth(n: number): number {
  return Math.round(Math.min(SIDEBAR_MAX_WIDTH, Math.max(SIDEBAR_MIN_WIDTH, n)));
}
