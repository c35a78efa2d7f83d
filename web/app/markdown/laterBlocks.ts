// A long answer drawn in place of its plain text (a chat just opened) has its blocks above a
// long paragraph laid out a few at a time, after the first frame. A chat opens at its end, so
// those blocks are far above the screen then; yet their first layout (a formula's many nested
// boxes and fonts, code, a table) held the page's thread for tens of milliseconds beside the
// rest of the drawing. Until their turn they are out of the layout (display: none), by a rule
// of their own keyed to the answer's box: the answer's HTML stays exactly what it is. A text
// that was already drawn (a growing answer) is not held back: what is on screen would blink.
import { PIECE_CLASS } from "./longParagraphs";

/** The attribute the answer's box carries while some of its blocks wait. */
export const LATER_ATTRIBUTE = "data-later";
/** About how long one task may spend letting blocks in. */
const STEP_MS = 20;
/** Blocks with a diagram are drawn by measuring them: they are never held back. */
const DIAGRAM = "pre > code.language-mermaid";

/** Tells the boxes of this page apart. */
let boxes = 0;

/**
 * Holds the top-level blocks of `root` above its first paragraph in pieces out of the layout,
 * and lets them in from the top in tasks of about `STEP_MS` once a frame has been drawn.
 * Nothing is held back when no such paragraph has blocks above it, or a diagram is there, or
 * nothing can be laid out. Returns the function that lets every block in at once.
 */
export function layOutBlocksLater(root: HTMLElement): () => void {
  const document = root.ownerDocument;
  const window = document.defaultView;
  const blocks = [...root.children];
  const paragraph = blocks.findIndex((block) => block.querySelector(`:scope > .${PIECE_CLASS}`) !== null);
  if (!window || typeof window.requestAnimationFrame !== "function" || paragraph <= 0) return () => undefined;
  if (blocks.slice(0, paragraph).some((block) => block.matches(DIAGRAM) || block.querySelector(DIAGRAM)))
    return () => undefined;
  const key = String(++boxes);
  const rule = document.createElement("style");
  /** The blocks before this one are in the layout. */
  let shown = 0;
  const hold = () => {
    rule.textContent = `.markdown[${LATER_ATTRIBUTE}="${key}"] > :nth-child(n+${shown + 1}):nth-child(-n+${paragraph}) { display: none !important; }`;
  };
  hold();
  document.head.append(rule);
  root.setAttribute(LATER_ATTRIBUTE, key);
  let frame: number | undefined;
  let timer: number | undefined;
  const end = () => {
    if (frame !== undefined) window.cancelAnimationFrame(frame);
    window.clearTimeout(timer);
    rule.remove();
    root.removeAttribute(LATER_ATTRIBUTE);
  };
  const step = () => {
    timer = undefined;
    if (!root.isConnected) return end();
    const started = performance.now();
    do {
      shown++;
      hold();
      // Laid out here, so that this task holds the block's first layout and the next one waits.
      root.getBoundingClientRect();
    } while (shown < paragraph && performance.now() - started < STEP_MS);
    if (shown >= paragraph) end();
    else timer = window.setTimeout(step, 0);
  };
  frame = window.requestAnimationFrame(() => {
    frame = undefined;
    timer = window.setTimeout(step, 0);
  });
  return end;
}
