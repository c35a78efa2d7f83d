// The moment the composer is first on screen, kept as a performance mark: start-up's end for
// the person (they can type). Benchmarks and profiles read it afterwards; a question asked of
// the page instead waits behind whatever the page is busy with then (the chat list being read
// and drawn), and would measure that.
export const COMPOSER_DRAWN_MARK = "pelmora:composer-drawn";

/**
 * Marks, once per page, the start of the first frame after the composer was put in the page:
 * that frame draws it, and everything the page ran before it (long tasks included) is counted.
 */
export function markComposerDrawn(): void {
  if (typeof performance === "undefined" || typeof requestAnimationFrame !== "function") return;
  if (performance.getEntriesByName(COMPOSER_DRAWN_MARK).length > 0) return;
  requestAnimationFrame(() => {
    if (performance.getEntriesByName(COMPOSER_DRAWN_MARK).length === 0) performance.mark(COMPOSER_DRAWN_MARK);
  });
}
