// Long text without spaces (a pasted log line, base64, a minified file) costs the engine far
// more than normal prose: the setext-heading rule of the Markdown parser crawls through every
// character of a long line, and WebKit's line breaking re-measures the rest of an unbroken run
// for every line it wraps. Both are kept linear here, without changing what is shown or copied.
import type { MarkedExtension } from "marked";

/** Runs of this many non-space characters or more get break opportunities. */
export const LONG_RUN = 1_000;
/** Characters between two break opportunities inside a long run. */
export const BREAK_STEP = 64;

const UNDERLINE = /\n {0,3}(?:=+|-+)[ \t]*(?:\n|$)/;
const BLANK_LINE = /\n[ \t]*\n/;

/**
 * The setext-heading rule ("Title" over a line of = or -) is tried only when such an
 * underline exists before the paragraph's first blank line, which no heading can cross;
 * otherwise the parser goes straight on to the paragraph, with the same result.
 */
export const setextGuard: MarkedExtension = {
  tokenizer: {
    lheading(src: string) {
      const end = src.search(BLANK_LINE);
      const paragraph = end < 0 ? src : src.slice(0, end + 1);
      return UNDERLINE.test(paragraph) ? false : undefined;
    },
  },
};

function isSpace(code: number): boolean {
  return (
    code === 32 ||
    (code >= 9 && code <= 13) ||
    code === 160 ||
    code === 0x200b ||
    (code >= 0x2000 && code <= 0x200a) ||
    code === 0x3000
  );
}

/** Whether the text holds a run of `LONG_RUN` or more non-space characters. */
export function hasLongRun(text: string): boolean {
  let run = 0;
  for (let i = 0; i < text.length; i++) {
    run = isSpace(text.charCodeAt(i)) ? 0 : run + 1;
    if (run >= LONG_RUN) return true;
  }
  return false;
}

/** Offsets inside the text after which a break opportunity goes (long runs only). */
export function breakOffsets(text: string): number[] {
  const offsets: number[] = [];
  let start = 0;
  const close = (end: number) => {
    if (end - start >= LONG_RUN) for (let at = start + BREAK_STEP; at < end; at += BREAK_STEP) offsets.push(at);
  };
  for (let i = 0; i < text.length; i++) {
    if (!isSpace(text.charCodeAt(i))) continue;
    close(i);
    start = i + 1;
  }
  close(text.length);
  return offsets;
}

/** Class of each part of a run laid out in whole lines (wholeLines.ts): it needs no break opportunities. */
export const LINES_PART_CLASS = "run-lines";

/** Where line wrapping does not apply or the markup must stay whole. */
const KEEP_WHOLE = new Set(["PRE", "SCRIPT", "STYLE", "TEXTAREA", "svg", "math", "SVG", "MATH"]);

function keptWhole(node: Node, root: Node): boolean {
  for (let up = node.parentNode; up && up !== root; up = up.parentNode) {
    if (KEEP_WHOLE.has(up.nodeName)) return true;
    if (up instanceof Element && (up.classList.contains("katex") || up.classList.contains(LINES_PART_CLASS)))
      return true;
  }
  return false;
}

/** Class of the box around a text with long runs: it may break between any two characters. */
export const LONG_RUN_CLASS = "long-run";
/** Style of such a box before the Markdown style sheet is in (markdown.css says why). */
export const LONG_RUN_STYLE = {
  wordBreak: "break-all",
  fontFamily: '"JetBrains Mono", ui-monospace, monospace',
  fontKerning: "none",
  fontVariantLigatures: "none",
  textRendering: "optimizeSpeed",
} as const;

/**
 * Puts a <wbr> every `BREAK_STEP` characters into the long runs of the text under `root`
 * (outside preformatted code, SVG and formulas), and the text into a box of `LONG_RUN_CLASS`,
 * whose lines fill the width (the <wbr> alone would end each line at the last whole step).
 * The text itself is unchanged: a <wbr> is neither shown nor copied.
 */
export function addBreakOpportunities(root: Node): void {
  const document = root.ownerDocument ?? (root as Document);
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  const texts: Text[] = [];
  for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node as Text);
  for (const node of texts) {
    const text = node.data;
    if (text.length < LONG_RUN || keptWhole(node, root)) continue;
    const offsets = breakOffsets(text);
    if (offsets.length === 0) continue;
    const box = document.createElement("span");
    box.className = LONG_RUN_CLASS;
    let from = 0;
    for (const at of offsets) {
      box.append(document.createTextNode(text.slice(from, at)), document.createElement("wbr"));
      from = at;
    }
    box.append(document.createTextNode(text.slice(from)));
    node.replaceWith(box);
  }
}
