// Keeps Tab and Shift+Tab inside an open modal dialog: the page behind it is out of reach by
// keyboard as it is by pointer. The dialog opened last holds the focus.
import { useEffect, type RefObject } from "react";

const open: HTMLElement[] = [];

const FOCUSABLE = "button, [href], input, select, textarea, summary, [tabindex]";

function focusables(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (e) => e.tabIndex >= 0 && !e.matches(":disabled") && e.getClientRects().length > 0,
  );
}

// Shift+Tab can come as an "Unidentified" key (GTK's ISO_Left_Tab): its code still says Tab.
const isTab = (e: KeyboardEvent) => e.key === "Tab" || e.code === "Tab";

function onKeyDown(e: KeyboardEvent): void {
  const root = open.at(-1);
  if (!root || !isTab(e)) return;
  const items = focusables(root);
  const at = items.indexOf(document.activeElement as HTMLElement);
  let next: HTMLElement | undefined;
  if (items.length === 0) next = root;
  else if (at === -1) next = e.shiftKey ? items.at(-1) : items[0];
  else if (!e.shiftKey && at === items.length - 1) next = items[0];
  else if (e.shiftKey && at === 0) next = items.at(-1);
  if (!next) return;
  e.preventDefault();
  next.focus();
}

// Focus that got out all the same (a key this page did not see) goes back to the dialog's
// nearest end.
let lastInside: Element | null = null;

function onFocusIn(e: FocusEvent): void {
  const root = open.at(-1);
  if (!root || !(e.target instanceof Node)) return;
  if (root.contains(e.target)) {
    lastInside = e.target as Element;
    return;
  }
  const items = focusables(root);
  (items.length === 0 ? root : lastInside === items[0] ? items.at(-1)! : items[0]).focus();
}

/** While `active`, Tab cycles through the focusable elements of `ref`'s element only. */
export function useFocusTrap(ref: RefObject<HTMLElement | null>, active: boolean): void {
  useEffect(() => {
    const root = ref.current;
    if (!active || !root) return;
    open.push(root);
    if (open.length === 1) {
      document.addEventListener("keydown", onKeyDown, true);
      document.addEventListener("focusin", onFocusIn, true);
    }
    return () => {
      open.splice(open.indexOf(root), 1);
      if (open.length === 0) {
        document.removeEventListener("keydown", onKeyDown, true);
        document.removeEventListener("focusin", onFocusIn, true);
        lastInside = null;
      }
    };
  }, [ref, active]);
}
