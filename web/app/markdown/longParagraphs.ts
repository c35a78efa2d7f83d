// A paragraph of prose too long to lay out at once (WebKit takes hundreds of milliseconds over
// one of a million characters, in one task) is shown in pieces, each a box the engine lays out
// only once it comes near the screen (`content-visibility: auto`), its height standing in for it
// until then. Each piece ends where a line of the paragraph ends, so the lines are the
// paragraph's own: the engine lays out a stretch of the text at the paragraph's width and the
// stretch is cut at the starts of its lines. That is done from the top a stretch at a time, in
// tasks of bounded time after the first frame; meanwhile the text not yet cut stands in as
// pieces cut at spaces, at an estimated height (lines near their ends may break elsewhere until
// their turn comes). Nothing of the layout is read while the paragraph is put in pieces: that
// would lay it out whole. The text is unchanged: a copy gives what the paragraph's would.
import { copySkippedWhole } from "./skippedCopy";

/** Class of each piece of a long paragraph. */
export const PIECE_CLASS = "text-piece";
/** Paragraphs of this many characters or more are laid out in pieces. */
export const LONG_PARAGRAPH = 32_768;
/** About this many characters make one piece. */
export const PIECE_CHARS = 8_192;
/** About this many characters make one piece not cut at line starts yet. */
const ROUGH_CHARS = 2 * PIECE_CHARS;
/** Characters laid out at once to find where lines start: two pieces and the lines they run over by. */
const STRETCH_CHARS = 2.5 * PIECE_CHARS;
/** About how long the cutting may hold the page's thread in one task. */
const STEP_MS = 20;
/** A stretch ends at the end of a word at most this far on (longer words are broken anyway). */
const LONG_WORD = 1_000;
/** A change of width is acted on once it has held this long (a window dragged wider). */
const SETTLE_MS = 150;
/** Two tops closer than this are on one line (pixels). */
const SAME_LINE = 0.5;

function isSpace(code: number): boolean {
  return code === 32 || (code >= 9 && code <= 13);
}

/** Whether a character is the second half of a pair (a piece never starts there). */
function isLowSurrogate(code: number): boolean {
  return code >= 0xdc00 && code <= 0xdfff;
}

/** A cut of a stretch: where the next piece starts, and how far below the stretch's first line its line is. */
export interface Cut {
  offset: number;
  below: number;
}

/**
 * Where to cut a stretch of text laid out from the start of a line: offsets where a line starts,
 * about every `pieceChars`. `top(i)` is the top of the i-th character as laid out (asked only of
 * characters that are not white space). A line starts at its first character that is not white
 * space: the one below the character before it.
 */
export function lineCuts(text: string, top: (offset: number) => number, pieceChars = PIECE_CHARS): Cut[] {
  const isMark = (at: number) => !isSpace(text.charCodeAt(at)) && !isLowSurrogate(text.charCodeAt(at));
  /** The first character at or after `at` that can start a line; the text's length if none. */
  const markFrom = (at: number) => {
    while (at < text.length && !isMark(at)) at++;
    return at;
  };
  /** The last such character before `at`; -1 if none. */
  const markBefore = (at: number) => {
    do at--;
    while (at >= 0 && !isMark(at));
    return at;
  };
  if (text.length === 0 || !isMark(0)) return [];
  const first = top(0);
  /** The first mark at or after `from` whose top is below `above`; -1 if none. */
  const firstBelow = (from: number, above: number) => {
    const below = (at: number) => {
      const mark = markFrom(at);
      return mark < text.length && top(mark) > above + SAME_LINE;
    };
    let low = from;
    let high = text.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (below(middle)) high = middle;
      else low = middle + 1;
    }
    return low < text.length && below(low) ? markFrom(low) : -1;
  };
  const cuts: Cut[] = [];
  for (let target = pieceChars; ;) {
    const at = markFrom(target);
    if (at >= text.length) break;
    const line = top(at);
    const cut = line > top(markBefore(at)) + SAME_LINE ? at : firstBelow(at, line);
    if (cut < 0) break;
    cuts.push({ offset: cut, below: top(cut) - first });
    target = cut + pieceChars;
  }
  return cuts;
}

/**
 * Offsets about every `pieceChars` at which to cut text not measured yet: where a word starts,
 * or failing one soon after, between any two characters.
 */
export function roughCuts(text: string, from: number, to: number, pieceChars = PIECE_CHARS): number[] {
  const cuts: number[] = [];
  for (let at = from + pieceChars; at < to; at += pieceChars) {
    const most = Math.min(to, at + (pieceChars >> 1));
    let word = at;
    while (word < most && !(isSpace(text.charCodeAt(word - 1)) && !isSpace(text.charCodeAt(word)))) word++;
    if (word < most) at = word;
    else if (isLowSurrogate(text.charCodeAt(at))) at++;
    if (at >= to) break;
    cuts.push(at);
  }
  return cuts;
}

interface Piece {
  element: HTMLElement;
  start: number;
  end: number;
}

function newPiece(document: Document, text: string, start: number, end: number): Piece {
  const element = document.createElement("span");
  element.className = PIECE_CLASS;
  element.textContent = text.slice(start, end);
  return { element, start, end };
}

/** A piece not cut at line starts yet, marked so (`data-rough`). */
function roughPiece(document: Document, text: string, start: number, end: number): Piece {
  const piece = newPiece(document, text, start, end);
  piece.element.dataset.rough = "";
  return piece;
}

function standIn(piece: Piece, height: number): void {
  piece.element.style.setProperty("contain-intrinsic-block-size", `auto ${Math.max(0, height)}px`);
}

/** What one stretch laid out tells: where to cut it, and a line's height and characters for estimates. */
interface Measured {
  cuts: Cut[];
  /** Height of the whole stretch, in pixels. */
  height: number;
  lineHeight: number;
  charsPerLine: number;
  /** The paragraph's inner width, in pixels. */
  width: number;
}

/**
 * Lays out `text[from, to)` in a piece placed before `before` and reads where its lines start;
 * null when nothing is laid out (the paragraph not in the page, or hidden).
 */
function measureStretch(
  paragraph: HTMLElement,
  before: Node | null,
  text: string,
  from: number,
  to: number,
): Measured | null {
  const probe = newPiece(paragraph.ownerDocument, text, from, to).element;
  // Laid out now: a piece the engine has not seen near the screen has no lines.
  probe.style.contentVisibility = "visible";
  paragraph.insertBefore(probe, before);
  try {
    const node = probe.firstChild!;
    const range = paragraph.ownerDocument.createRange();
    const height = probe.getBoundingClientRect().height;
    range.selectNodeContents(node);
    const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
    if (!(height > 0) || lines === 0) return null;
    const tops = new Map<number, number>();
    const top = (offset: number) => {
      let known = tops.get(offset);
      if (known === undefined) {
        range.setStart(node, offset);
        range.setEnd(node, offset + 1);
        known = range.getBoundingClientRect().top;
        tops.set(offset, known);
      }
      return known;
    };
    const cuts = lineCuts(text.slice(from, to), top);
    return {
      cuts,
      height,
      lineHeight: height / lines,
      charsPerLine: (to - from) / lines,
      width: paragraph.clientWidth,
    };
  } finally {
    probe.remove();
  }
}

/**
 * A line's height and characters before anything is measured: a guess near a bubble's (reading
 * the style here would lay out the whole paragraph before it is cut).
 */
const GUESSED = { lineHeight: 24, charsPerLine: 100 };

/**
 * One long paragraph kept in pieces fitted to its lines: cut from the top in tasks of bounded
 * time once a frame has shown it, and cut again when its width changes (once it settles) or a
 * font comes in.
 */
class Pieces {
  /** In the order of the text, covering all of it. */
  private pieces: Piece[] = [];
  /** Everything before this offset is cut at line starts. */
  private cutTo = 0;
  private lineHeight = GUESSED.lineHeight;
  private charsPerLine = GUESSED.charsPerLine;
  /** The width the pieces were cut for; 0 before they are. */
  private width = 0;
  private fontsChanged = false;
  private timer: number | undefined;
  private step: number | undefined;
  private frame: number | undefined;
  private stopped = false;
  private readonly observer: ResizeObserver;
  private readonly fonts: FontFaceSet | undefined;
  private readonly stopCopy: () => void;

  constructor(
    private readonly paragraph: HTMLElement,
    private readonly text: string,
  ) {
    const window = paragraph.ownerDocument.defaultView!;
    const document = paragraph.ownerDocument;
    let start = 0;
    for (const at of [...roughCuts(text, 0, text.length, ROUGH_CHARS), text.length]) {
      const piece = roughPiece(document, text, start, at);
      this.estimate(piece);
      this.pieces.push(piece);
      start = at;
    }
    paragraph.replaceChildren(...this.pieces.map((p) => p.element));
    this.observer = new window.ResizeObserver(() => {
      if (paragraph.clientWidth !== this.width) this.later();
    });
    this.observer.observe(paragraph);
    this.fonts = document.fonts as FontFaceSet | undefined;
    this.fonts?.addEventListener("loadingdone", this.fontsDone);
    this.stopCopy = copySkippedWhole(paragraph);
    this.afterFrame();
  }

  stop(): void {
    this.stopped = true;
    this.observer.disconnect();
    this.stopCopy();
    this.fonts?.removeEventListener("loadingdone", this.fontsDone);
    const window = this.paragraph.ownerDocument.defaultView;
    window?.clearTimeout(this.timer);
    window?.clearTimeout(this.step);
    if (this.frame !== undefined) window?.cancelAnimationFrame(this.frame);
  }

  private readonly fontsDone = () => {
    this.fontsChanged = true;
    this.later();
  };

  private readonly later = () => {
    const window = this.paragraph.ownerDocument.defaultView!;
    window.clearTimeout(this.timer);
    this.timer = window.setTimeout(this.again, SETTLE_MS);
  };

  /** A new width or font: cut again from the top; the pieces so far stand in meanwhile. */
  private readonly again = () => {
    this.timer = undefined;
    if (this.stopped || !this.paragraph.isConnected) return;
    if (!this.fontsChanged && this.paragraph.clientWidth === this.width) return;
    this.fontsChanged = false;
    this.cutTo = 0;
    for (const piece of this.pieces) piece.element.dataset.rough = "";
    this.afterFrame();
  };

  /** The cutting starts once a frame has been drawn: the frame shows the pieces first. */
  private afterFrame(): void {
    const window = this.paragraph.ownerDocument.defaultView!;
    if (this.frame !== undefined || this.step !== undefined) return;
    this.frame = window.requestAnimationFrame(() => {
      this.frame = undefined;
      this.schedule();
    });
  }

  /**
   * The next cutting task. A timer, not a message: a run of message tasks would hold back the
   * page's timers until it ends.
   */
  private schedule(): void {
    const window = this.paragraph.ownerDocument.defaultView!;
    if (this.step !== undefined || this.cutTo >= this.text.length) return;
    this.step = window.setTimeout(() => {
      this.step = undefined;
      if (this.stopped || !this.paragraph.isConnected) return;
      const started = performance.now();
      do
        if (!this.cutNext()) {
          // Not laid out (hidden): cut once it has a width again.
          this.width = 0;
          return;
        }
      while (this.cutTo < this.text.length && performance.now() - started < STEP_MS);
      this.schedule();
    }, 0);
  }

  /** The end of a stretch from `from`: about `chars` on, at the end of a word. */
  private stretchEnd(from: number, chars: number): number {
    let to = Math.min(this.text.length, from + chars);
    const most = Math.min(this.text.length, to + LONG_WORD);
    while (to < most && !isSpace(this.text.charCodeAt(to))) to++;
    return to;
  }

  /** Cuts the next stretch at its line starts; false when nothing is laid out. */
  private cutNext(): boolean {
    const from = this.cutTo;
    const before = this.pieces.find((p) => p.end > from)?.element ?? null;
    let to = this.stretchEnd(from, STRETCH_CHARS);
    let measured = measureStretch(this.paragraph, before, this.text, from, to);
    if (!measured) return false;
    let ends = measured.cuts;
    if (to >= this.text.length) ends = [...ends, { offset: to - from, below: measured.height }];
    else if (ends.length === 0) {
      // No line starts where one was looked for (a line of one long word, broken): a stretch
      // as long again, and failing that the stretch as one piece of its height.
      to = this.stretchEnd(from, 2 * STRETCH_CHARS);
      measured = measureStretch(this.paragraph, before, this.text, from, to);
      if (!measured) return false;
      ends = measured.cuts.length > 0 ? measured.cuts : [{ offset: to - from, below: measured.height }];
    }
    this.width = measured.width;
    const guessed = from === 0;
    this.lineHeight = measured.lineHeight;
    this.charsPerLine = measured.charsPerLine;
    const cut: Piece[] = [];
    let start = from;
    let above = 0;
    for (const { offset, below } of ends) {
      const piece = newPiece(this.paragraph.ownerDocument, this.text, start, from + offset);
      standIn(piece, below - above);
      cut.push(piece);
      start = from + offset;
      above = below;
    }
    this.cutTo = start;
    this.replace(from, cut, guessed);
    return true;
  }

  /**
   * `cut` takes the place of the pieces over its text; the piece the cut ends in keeps the rest
   * of its text, and the pieces after it stay, at new estimates when `estimate`.
   */
  private replace(from: number, cut: Piece[], estimate: boolean): void {
    const before = this.pieces.filter((p) => p.end <= from);
    const after = this.pieces.filter((p) => p.end > this.cutTo);
    if (after.length > 0 && after[0].start < this.cutTo) {
      after[0].element.remove();
      after[0] = roughPiece(this.paragraph.ownerDocument, this.text, this.cutTo, after[0].end);
    }
    for (const old of this.pieces) if (old.end > from && old.end <= this.cutTo) old.element.remove();
    for (const piece of after) if (estimate || !piece.element.isConnected) this.estimate(piece);
    const next = after.find((p) => p.element.isConnected)?.element ?? null;
    for (const piece of [...cut, ...after])
      if (!piece.element.isConnected) this.paragraph.insertBefore(piece.element, next);
    this.pieces = [...before, ...cut, ...after];
  }

  private estimate(piece: Piece): void {
    standIn(piece, Math.ceil((piece.end - piece.start) / this.charsPerLine) * this.lineHeight);
  }
}

/** Paragraphs under `root` of `LONG_PARAGRAPH` characters or more that are text alone (the parser may cut it in several nodes). */
function candidates(root: HTMLElement): HTMLParagraphElement[] {
  return [...root.querySelectorAll("p")].filter(
    (p) =>
      !p.querySelector(`.${PIECE_CLASS}`) &&
      (p.textContent?.length ?? 0) >= LONG_PARAGRAPH &&
      [...p.childNodes].every((node) => node.nodeType === Node.TEXT_NODE),
  );
}

/**
 * Lays out in pieces every paragraph under `root` that is long prose, and keeps the pieces
 * fitted to its lines, reading nothing of the layout here (that waits for a later task). Where
 * nothing can be laid out (a document without layout, a test's) the paragraphs stay whole.
 * Returns the function that stops the cutting.
 */
export function layOutInPieces(root: HTMLElement): () => void {
  const window = root.ownerDocument.defaultView;
  if (
    !window ||
    typeof window.ResizeObserver !== "function" ||
    typeof root.ownerDocument.createRange().getClientRects !== "function"
  )
    return () => undefined;
  const stops = candidates(root).map((paragraph) => {
    const pieces = new Pieces(paragraph, paragraph.textContent ?? "");
    return () => pieces.stop();
  });
  return () => {
    for (const stop of stops) stop();
  };
}
