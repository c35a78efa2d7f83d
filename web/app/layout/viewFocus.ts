// Where the keys go after the main area shows another view. A view switched from a control of
// the old view ("Apri Provider" pressed with Enter) takes that control away, and the focus
// would fall to the page's body: the keyboard would start again from the top of the window.
// The focus goes to the new view's heading instead, or, in a view without one (the chat), to
// its first field, as soon as the view has drawn it. A focus the person put elsewhere (the
// rail, the chat list, a dialog) stays where it is.

/** How long a view that loads its code may take to draw its heading before the focus gives up. */
export const VIEW_FOCUS_WAIT_MS = 5000;

const HEADING = ".page-title h1";
const FIELD = "textarea, input:not([type=hidden]), select";

function target(host: Element): HTMLElement | null {
  const found = host.querySelector(HEADING) ?? host.querySelector(FIELD);
  return found instanceof HTMLElement ? found : null;
}

/** True while the focus has nowhere the person chose to be: the body, or inside the view host. */
function focusLost(host: Element, doc: Document): boolean {
  const active = doc.activeElement;
  return !active || active === doc.body || host.contains(active);
}

/**
 * Moves the focus into the view `host` shows, once it has a heading or a field, unless the
 * focus is held outside it. Returns the undoing function (a switch before that cancels it).
 */
export function focusNewView(host: Element, doc: Document): () => void {
  const view = doc.defaultView!;
  const place = (): boolean => {
    if (!focusLost(host, doc)) return true;
    const to = target(host);
    if (!to) return false;
    // A heading takes the focus from a script only.
    if (to.matches(HEADING) && !to.hasAttribute("tabindex")) to.tabIndex = -1;
    to.focus({ preventScroll: true });
    return true;
  };
  if (place()) return () => undefined;
  const observer = new view.MutationObserver(() => {
    if (place()) stop();
  });
  const timer = view.setTimeout(() => stop(), VIEW_FOCUS_WAIT_MS);
  function stop() {
    observer.disconnect();
    view.clearTimeout(timer);
  }
  observer.observe(host, { childList: true, subtree: true });
  return stop;
}
