// What can take the focus, and where it goes when the control that had it cannot keep it: when
// a focused button disables itself ("Salva" once saved) or a focused field goes away (an edit
// ended with Enter), the focus drops to the page's body and the keyboard would start again
// from the top of the window.

const FOCUSABLE = "button, [href], input, select, textarea, summary, [tabindex]";

/** Whether the element can take the focus now: enabled, shown and not taken out of the Tab order. */
export function isFocusable(e: Element): e is HTMLElement {
  return (
    e instanceof HTMLElement &&
    e.isConnected &&
    e.tabIndex >= 0 &&
    !e.matches(":disabled") &&
    !e.closest("[inert]") &&
    e.getClientRects().length > 0
  );
}

/** The elements under `root` that Tab reaches, in document order. */
export function focusables(root: Element): HTMLElement[] {
  return [...root.querySelectorAll(FOCUSABLE)].filter(isFocusable);
}

/**
 * The control at `anchor` or nearest after it (else before it) inside `scope`, in document
 * order, leaving out `skip` (the control that lost the focus).
 */
export function neighbourOf(anchor: Node, scope: Element, skip?: Element): HTMLElement | null {
  const items = focusables(scope).filter((e) => e !== skip);
  const after = items.find((e) => e === anchor || anchor.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_FOLLOWING);
  if (after) return after;
  return items.findLast((e) => anchor.compareDocumentPosition(e) & Node.DOCUMENT_POSITION_PRECEDING) ?? null;
}

/** The nearest part of the page a control belongs to: its card, form, section or page. */
const SCOPE = ".card, form, section, li, [role=dialog], [role=alertdialog], .offcanvas, main, .app-shell";

const scopeOf = (node: Node, doc: Document): Element =>
  (node instanceof Element ? node : node.parentElement)?.closest(SCOPE) ?? doc.body;

/**
 * Watches the element that has the focus: when it disables itself or leaves the page and the
 * focus went nowhere, the focus goes to its nearest neighbour in its part of the page. Returns
 * the undoing function.
 */
export function installFocusKeeper(doc: Document): () => void {
  let last: HTMLElement | null = null;
  const onFocusIn = (e: FocusEvent) => {
    if (e.target instanceof HTMLElement) last = e.target;
  };
  const observer = new MutationObserver((records) => {
    const lost = last;
    if (!lost) return;
    const now = doc.activeElement;
    if (now && now !== doc.body && now !== lost) return;
    if (lost.isConnected && !lost.matches(":disabled")) return;
    last = null;
    if (lost.isConnected) {
      neighbourOf(lost, scopeOf(lost, doc), lost)?.focus();
      return;
    }
    // Gone: the place it left is the anchor, the first removal that took it or a parent of it.
    const removal = records.find(
      (r) => r.target.isConnected && [...r.removedNodes].some((n) => n === lost || n.contains(lost)),
    );
    if (!removal) return;
    const anchor = removal.nextSibling?.isConnected ? removal.nextSibling : removal.target;
    neighbourOf(anchor, scopeOf(removal.target, doc))?.focus();
  });
  doc.addEventListener("focusin", onFocusIn, true);
  observer.observe(doc.body, { subtree: true, childList: true, attributes: true, attributeFilter: ["disabled"] });
  return () => {
    doc.removeEventListener("focusin", onFocusIn, true);
    observer.disconnect();
  };
}
