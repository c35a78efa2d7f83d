// One focus rule for every surface that opens over the page (the approval dialog, the
// confirmation dialogs, the side panels, the menus): on open the focus moves in, Tab and
// Shift+Tab stay inside, Escape closes where the surface allows it, and on close the focus goes
// back to the element that opened it, or to the composer when that element is gone. The surface
// opened last holds the keyboard, and is drawn over the others: a dialog that opens while
// another is shown comes on top with the focus, so the keys never go to a covered control.
import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";
import { focusables, isFocusable } from "./focusKeeper";

export interface ModalSurfaceOptions {
  /** Where the focus goes on open (default: the first focusable element, else the surface). */
  initialFocus?: RefObject<HTMLElement | null>;
  /** A change of this value while open moves the focus in again (a dialog showing its next request). */
  focusKey?: unknown;
  /** Escape closes the surface through this; without it Escape does nothing. */
  onEscape?: () => void;
  /** Tab stays inside (default); a menu lets Tab close it and go on instead. */
  trap?: boolean;
  /** Where the focus returns on close, instead of the element that had it before. */
  returnFocus?: RefObject<HTMLElement | null>;
  /** The element drawn over the page (a backdrop): raised over every surface open before it. */
  layer?: RefObject<HTMLElement | null>;
}

/** The stacking level of the first layer; each surface opened after it one above. */
export const LAYER_BASE = 1000;

interface Surface {
  root: HTMLElement;
  trap: boolean;
  escape: RefObject<(() => void) | undefined>;
}

const open: Surface[] = [];

/** Where the focus goes when nothing else is left: the chat's composer, when it is there. */
const COMPOSER = "textarea.composer-field";

// Shift+Tab can come as an "Unidentified" key (GTK's ISO_Left_Tab): its code still says Tab.
const isTab = (e: KeyboardEvent) => e.key === "Tab" || e.code === "Tab";

// Escape is heard last (bubbling), so a field inside that cancels its own edit on Escape keeps
// it; the surface below never hears it.
function onEscape(e: KeyboardEvent): void {
  const top = open.at(-1);
  if (!top || e.key !== "Escape" || e.defaultPrevented) return;
  e.preventDefault();
  e.stopPropagation();
  top.escape.current?.();
}

function onTab(e: KeyboardEvent): void {
  const top = open.at(-1);
  if (!top || !top.trap || !isTab(e)) return;
  const items = focusables(top.root);
  const at = items.indexOf(document.activeElement as HTMLElement);
  let next: HTMLElement | undefined;
  if (items.length === 0) next = top.root;
  else if (at === -1) next = e.shiftKey ? items.at(-1) : items[0];
  else if (!e.shiftKey && at === items.length - 1) next = items[0];
  else if (e.shiftKey && at === 0) next = items.at(-1);
  if (!next) return;
  e.preventDefault();
  next.focus();
}

// Focus that got out all the same (a key this page did not see, a click on the page behind a
// menu's gap) goes back to the surface's nearest end.
let lastInside: Element | null = null;

function onFocusIn(e: FocusEvent): void {
  const top = open.at(-1);
  if (!top || !(e.target instanceof Node)) return;
  if (top.root.contains(e.target)) {
    lastInside = e.target as Element;
    return;
  }
  if (!top.trap) return;
  const items = focusables(top.root);
  (items.length === 0 ? top.root : lastInside === items[0] ? items.at(-1)! : items[0]).focus();
}

/** The given element, or its first focusable descendant; else the surface's first control. */
function firstTarget(root: HTMLElement, initial: HTMLElement | null | undefined): HTMLElement | undefined {
  // Named by the surface itself: enabled is enough (the engine lays it out once focused).
  if (initial && initial.isConnected && initial.tabIndex >= 0 && !initial.matches(":disabled")) return initial;
  return (initial && focusables(initial)[0]) || focusables(root)[0];
}

function moveIn(root: HTMLElement, initial: HTMLElement | null | undefined, again: boolean): void {
  const now = document.activeElement;
  if (!again && now !== root && (root.contains(now) || now === initial)) return;
  const target = firstTarget(root, initial);
  if (target) target.focus();
  else {
    if (!root.hasAttribute("tabindex")) root.tabIndex = -1;
    root.focus();
  }
}

/** The opener when it can still take the focus, else the composer, else nothing. */
function returnTarget(opener: HTMLElement | undefined): HTMLElement | null {
  if (opener && isFocusable(opener)) return opener;
  const composer = document.querySelector<HTMLElement>(COMPOSER);
  return composer && isFocusable(composer) ? composer : null;
}

/**
 * Applies the focus rule to `ref`'s element while `active`. The element that had the focus
 * before the surface opened is the one the focus returns to.
 */
export function useModalSurface(
  ref: RefObject<HTMLElement | null>,
  active: boolean,
  options: ModalSurfaceOptions = {},
): void {
  const escape = useRef(options.onEscape);
  escape.current = options.onEscape;
  const initial = options.initialFocus;
  const trap = options.trap ?? true;
  const returnTo = options.returnFocus;
  const layer = options.layer;

  // A layout effect: it runs before the focus effects of the surface's own content.
  useLayoutEffect(() => {
    const root = ref.current;
    if (!active || !root) return;
    // The surface's content takes no focus by itself (no autoFocus inside one): what has the
    // focus now is what opened it.
    const had = document.activeElement;
    const opener = returnTo?.current ?? (had instanceof HTMLElement && !root.contains(had) ? had : undefined);
    const surface: Surface = { root, trap, escape };
    open.push(surface);
    if (layer?.current) layer.current.style.zIndex = String(LAYER_BASE + open.length);
    if (open.length === 1) {
      document.addEventListener("keydown", onTab, true);
      document.addEventListener("keydown", onEscape);
      document.addEventListener("focusin", onFocusIn, true);
    }
    return () => {
      open.splice(open.indexOf(surface), 1);
      if (open.length === 0) {
        document.removeEventListener("keydown", onTab, true);
        document.removeEventListener("keydown", onEscape);
        document.removeEventListener("focusin", onFocusIn, true);
        lastInside = null;
      }
      // Only when the focus was in the surface or went nowhere: a click elsewhere keeps its own.
      const now = document.activeElement;
      if (now && now !== document.body && !root.contains(now) && now !== opener) return;
      const below = open.at(-1)?.root;
      const target = below ? (opener && below.contains(opener) ? opener : focusables(below)[0]) : returnTarget(opener);
      target?.focus();
    };
  }, [ref, active, trap, returnTo, layer]);

  const shownKey = useRef<{ key: unknown } | null>(null);
  useEffect(() => {
    const root = ref.current;
    if (!active || !root) {
      shownKey.current = null;
      return;
    }
    const again = shownKey.current !== null && shownKey.current.key !== options.focusKey;
    shownKey.current = { key: options.focusKey };
    moveIn(root, initial?.current, again);
  }, [ref, active, initial, options.focusKey]);
}
