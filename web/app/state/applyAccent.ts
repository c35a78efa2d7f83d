// The chosen accent in the document: one style element at the end of the head.
import { accentStyleText, DEFAULT_ACCENT } from "../../storage/accents";

const STYLE_ID = "pelmora-accent";

/** Applies the accent to the document (nothing without one, as in headless runs). */
export function applyAccent(id: string | undefined): void {
  if (typeof document === "undefined") return;
  const existing = document.getElementById(STYLE_ID);
  if (!id || id === DEFAULT_ACCENT) {
    existing?.remove();
    return;
  }
  const style = existing ?? document.createElement("style");
  style.id = STYLE_ID;
  style.textContent = accentStyleText(id);
  document.head.appendChild(style);
}
