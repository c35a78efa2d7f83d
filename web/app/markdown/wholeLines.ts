// A paragraph that is one long run of fixed-width characters (base64, a hex dump, a minified
// line) has lines of a length known in advance: the box's width over one character's advance.
// It is laid out in parts of whole lines, each a box the engine lays out only once it comes near
// the screen (`content-visibility: auto`); until then its exact height stands in for it. Opening
// such an answer then costs the lines on screen, not the whole run. Every part ends where a line
// ends, so the lines fill the width as a single run's would, and the text is unchanged.
import { LINES_PART_CLASS, LONG_RUN, LONG_RUN_CLASS } from "./longRuns";
import { copySkippedWhole } from "./skippedCopy";

/** Class of the box that holds a run laid out in parts. */
export const IN_LINES_CLASS = "run-in-lines";
/** About this many characters make one part. */
export const PART_CHARS = 4_096;
/** Characters laid out to measure a line: enough for two lines of any window a run fills. */
const PROBE_CHARS = 1_024;
/** A change of width is acted on once it has held this long (a window dragged wider). */
const SETTLE_MS = 150;

/** Whether each character of the text has the same advance in a fixed-width font: printable ASCII, no spaces. */
export function isFixedAdvance(text: string): boolean {
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i);
    if (code < 0x21 || code > 0x7e) return false;
  }
  return true;
}

/** Lengths of the parts of a run of `length` characters, `perLine` to a line: whole lines only, but for the last. */
export function partLengths(length: number, perLine: number, partChars = PART_CHARS): number[] {
  const lines = Math.max(1, Math.floor(partChars / perLine));
  const step = lines * perLine;
  const parts: number[] = [];
  for (let from = 0; from < length; from += step) parts.push(Math.min(step, length - from));
  return parts;
}

interface Measure {
  /** Characters on a full line. */
  perLine: number;
  /** Height of a line, in pixels. */
  lineHeight: number;
  /** Inner width of the paragraph the lines fill, in pixels. */
  width: number;
}

function newPart(document: Document, text: string): HTMLSpanElement {
  const part = document.createElement("span");
  part.className = LINES_PART_CLASS;
  part.textContent = text;
  return part;
}

/**
 * Lays out the first characters of the run at the end of `box` and reads how many fill a line:
 * null when the lines are not of one length (the characters are not all one width there) or
 * when the box is not laid out (not in the page, or hidden).
 */
function measure(box: HTMLElement, text: string): Measure | null {
  const probe = newPart(box.ownerDocument, text.slice(0, PROBE_CHARS));
  // Laid out now: a part the engine has not yet seen near the screen has no size.
  probe.style.contentVisibility = "visible";
  box.append(probe);
  try {
    const range = box.ownerDocument.createRange();
    // A document without layout (a test's) has no line boxes to read.
    if (typeof range.getClientRects !== "function") return null;
    range.selectNodeContents(probe.firstChild!);
    const lines = [...range.getClientRects()].filter((r) => r.height > 0);
    range.setEnd(probe.firstChild!, 1);
    const advance = range.getBoundingClientRect().width;
    const height = probe.getBoundingClientRect().height;
    if (lines.length < 3 || !(advance > 0) || !(height > 0)) return null;
    const full = lines.slice(0, -1);
    const perLine = Math.round(full[0].width / advance);
    if (full.some((line) => Math.abs(line.width - full[0].width) > 0.5)) return null;
    if (Math.abs(perLine * advance - full[0].width) > 0.5) return null;
    if (Math.ceil(probe.firstChild!.textContent!.length / perLine) !== lines.length) return null;
    // Read while the layout is fresh: once the parts are in, asking would lay them all out.
    return { perLine, lineHeight: height / lines.length, width: box.parentElement?.clientWidth ?? 0 };
  } finally {
    probe.remove();
  }
}

/** Fills `box` with the run's parts for the measured lines. */
function fill(box: HTMLElement, text: string, { perLine, lineHeight }: Measure): void {
  const parts: HTMLSpanElement[] = [];
  let from = 0;
  for (const length of partLengths(text.length, perLine)) {
    const part = newPart(box.ownerDocument, text.slice(from, from + length));
    part.style.setProperty("contain-intrinsic-block-size", `auto ${Math.ceil(length / perLine) * lineHeight}px`);
    parts.push(part);
    from += length;
  }
  box.replaceChildren(...parts);
}

/**
 * Keeps the parts of `box` fitted to its paragraph: laid out again when the width changes (once
 * it settles) or a font comes in. Returns the function that stops it.
 */
function keepFitted(box: HTMLElement, measured: Measure): () => void {
  const paragraph = box.parentElement!;
  const window = box.ownerDocument.defaultView!;
  let width = measured.width;
  let current = measured;
  let timer: number | undefined;
  const refit = () => {
    timer = undefined;
    if (!box.isConnected) return;
    const text = box.textContent ?? "";
    const now = measure(box, text);
    width = now?.width ?? paragraph.clientWidth;
    if (!now) return;
    if (now.perLine !== current.perLine || Math.abs(now.lineHeight - current.lineHeight) > 0.01) fill(box, text, now);
    current = now;
  };
  const later = () => {
    window.clearTimeout(timer);
    timer = window.setTimeout(refit, SETTLE_MS);
  };
  const observer = new window.ResizeObserver(() => {
    if (paragraph.clientWidth !== width) later();
  });
  observer.observe(paragraph);
  const fonts = box.ownerDocument.fonts as FontFaceSet | undefined;
  fonts?.addEventListener("loadingdone", later);
  const stopCopy = copySkippedWhole(box);
  return () => {
    observer.disconnect();
    fonts?.removeEventListener("loadingdone", later);
    stopCopy();
    window.clearTimeout(timer);
  };
}

/**
 * Paragraphs under `root` that are one run of fixed-width characters, not yet in parts. Their
 * text may come in several nodes: the HTML parser cuts a long text into pieces.
 */
function candidates(root: HTMLElement): [HTMLParagraphElement, string][] {
  const found: [HTMLParagraphElement, string][] = [];
  for (const paragraph of root.querySelectorAll("p")) {
    if (![...paragraph.childNodes].every((node) => node.nodeType === Node.TEXT_NODE)) continue;
    const text = paragraph.textContent ?? "";
    if (text.length >= LONG_RUN && isFixedAdvance(text)) found.push([paragraph, text]);
  }
  return found;
}

/**
 * Lays out in parts of whole lines every paragraph under `root` that is one long run of
 * fixed-width characters, and keeps them fitted; runs it cannot measure are left as they are
 * (the break opportunities of `addBreakOpportunities` then serve). Returns the function that
 * stops the fitting.
 */
export function layOutInLines(root: HTMLElement): () => void {
  const stops: (() => void)[] = [];
  for (const box of root.querySelectorAll<HTMLElement>(`.${IN_LINES_CLASS}`)) {
    const measured = measure(box, box.textContent ?? "");
    if (measured) stops.push(keepFitted(box, measured));
  }
  for (const [paragraph, text] of candidates(root)) {
    const nodes = [...paragraph.childNodes];
    const box = root.ownerDocument.createElement("span");
    box.className = `${LONG_RUN_CLASS} ${IN_LINES_CLASS}`;
    paragraph.replaceChildren(box);
    const measured = measure(box, text);
    if (!measured) {
      paragraph.replaceChildren(...nodes);
      continue;
    }
    fill(box, text, measured);
    stops.push(keepFitted(box, measured));
  }
  return () => {
    for (const stop of stops) stop();
  };
}
