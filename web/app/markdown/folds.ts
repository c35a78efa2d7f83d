// Folding for the code editor, as plain text arithmetic: which bracket pairs can fold, what
// the editor shows with some of them folded, and how an edit of the shown text maps back
// onto the full value. The component only wires these to a text area.

/** A folded stretch of the value: from just after an opening bracket to its closing bracket. */
export interface Fold {
  start: number;
  end: number;
}

export interface FoldRegion extends Fold {
  /** Keys and array positions from the outermost bracket, as one comparable string. */
  path: string;
}

export interface FoldState {
  value: string;
  folds: Fold[];
}

export const ELLIPSIS = "…";

interface Frame {
  bracket: "{" | "[";
  at: number;
  line: number;
  path: string[];
  index: number;
  key: string | null;
  lastString: string | null;
}

/** Every {…} or […] pair that spans more than one line; brackets inside strings do not count. */
export function findRegions(value: string): FoldRegion[] {
  const regions: FoldRegion[] = [];
  const stack: Frame[] = [];
  let line = 0;
  let topLevel = 0;
  for (let i = 0; i < value.length; i++) {
    const c = value[i];
    const top = stack.at(-1);
    if (c === '"') {
      // A string ends at its closing quote or, unterminated, at the end of the line.
      let j = i + 1;
      while (j < value.length && value[j] !== '"' && value[j] !== "\n")
        j += value[j] === "\\" && value[j + 1] !== "\n" ? 2 : 1;
      if (top?.bracket === "{") top.lastString = value.slice(i + 1, Math.min(j, value.length));
      i = value[j] === '"' ? j : j - 1;
    } else if (c === "\n") {
      line++;
    } else if (c === "{" || c === "[") {
      const step = top ? (top.bracket === "[" ? String(top.index) : (top.key ?? "")) : `#${topLevel++}`;
      stack.push({
        bracket: c,
        at: i,
        line,
        path: [...(top?.path ?? []), step],
        index: 0,
        key: null,
        lastString: null,
      });
    } else if (c === "}" || c === "]") {
      if (top && (top.bracket === "{") === (c === "}")) {
        stack.pop();
        if (line > top.line) regions.push({ start: top.at + 1, end: i, path: JSON.stringify(top.path) });
      }
    } else if (c === ":" && top?.bracket === "{") {
      top.key = top.lastString;
    } else if (c === "," && top) {
      if (top.bracket === "[") top.index++;
      else top.key = null;
    }
  }
  return regions.sort((a, b) => a.start - b.start);
}

/** The folds that show as an ellipsis: outermost ones, the earliest where two overlap. */
export function visibleFolds(folds: readonly Fold[]): Fold[] {
  const sorted = [...folds].sort((a, b) => a.start - b.start || b.end - a.end);
  const shown: Fold[] = [];
  for (const fold of sorted) {
    const last = shown.at(-1);
    if (!last || fold.start >= last.end) shown.push(fold);
  }
  return shown;
}

/** The text the editor shows, with the shown position of each visible fold's ellipsis. */
export interface ShownText {
  text: string;
  folds: Fold[];
  marks: number[];
}

export function buildShown(value: string, folds: readonly Fold[]): ShownText {
  const visible = visibleFolds(folds);
  const marks: number[] = [];
  let text = "";
  let from = 0;
  for (const fold of visible) {
    text += value.slice(from, fold.start);
    marks.push(text.length);
    text += ELLIPSIS;
    from = fold.end;
  }
  return { text: text + value.slice(from), folds: visible, marks };
}

/** Position in the value of a shown position: the ellipsis at e maps to its fold's start, e+1 to its end. */
export function shownToValue(shown: ShownText, pos: number): number {
  let value = pos;
  shown.marks.forEach((mark, i) => {
    if (mark < pos) value += shown.folds[i].end - shown.folds[i].start - 1;
  });
  return value;
}

/** Shown position of a value position; a position hidden in a fold lands on its ellipsis. */
export function valueToShown(shown: ShownText, pos: number): number {
  let hidden = 0;
  for (const [i, fold] of shown.folds.entries()) {
    if (pos <= fold.start) break;
    if (pos < fold.end) return shown.marks[i];
    hidden += fold.end - fold.start - 1;
  }
  return pos - hidden;
}

export interface EditResult extends FoldState {
  /** Caret position in the new shown text. */
  caret: number;
  applied: boolean;
}

const sameFold = (a: Fold, b: Fold) => a.start === b.start && a.end === b.end;

/**
 * Maps an edit of the shown text onto the value. `caret` is where the caret stands in the
 * new text; the change found never ends before it, so typing "a" after "a" is an insertion
 * at the caret. Deleting an ellipsis alone opens its fold instead.
 */
export function applyEdit(state: FoldState, newText: string, caret: number): EditResult {
  const shown = buildShown(state.value, state.folds);
  const old = shown.text;
  // The common end first, never reaching before the caret, then the common start.
  const most = Math.min(old.length, newText.length);
  let suffix = 0;
  const suffixLimit = Math.max(0, Math.min(most, newText.length - caret));
  while (suffix < suffixLimit && old[old.length - 1 - suffix] === newText[newText.length - 1 - suffix]) suffix++;
  let prefix = 0;
  while (prefix < most - suffix && old[prefix] === newText[prefix]) prefix++;
  const a = prefix;
  const b = old.length - suffix;
  const inserted = newText.slice(prefix, newText.length - suffix);
  if (a === b && inserted === "") return { ...state, caret, applied: false };

  const opened: Fold[] = [];
  let refused = false;
  shown.marks.forEach((mark, i) => {
    const covers = a <= mark && b > mark;
    const touches = a <= mark + 1 && b >= mark;
    const whole = a <= mark - 1 && b >= mark + 2;
    if (covers && !whole) refused = true;
    if (touches && !whole) opened.push(shown.folds[i]);
  });
  const keep = state.folds.filter((f) => !opened.some((o) => sameFold(o, f)));
  const start = shownToValue(shown, a);

  if (refused) {
    const folds = keep;
    return { value: state.value, folds, caret: valueToShown(buildShown(state.value, folds), start), applied: false };
  }
  const end = shownToValue(shown, b);
  const value = state.value.slice(0, start) + inserted + state.value.slice(end);
  const delta = inserted.length - (end - start);
  const moved: Fold[] = [];
  for (const f of keep) {
    if (f.end <= start) moved.push(f);
    else if (f.start >= end) moved.push({ start: f.start + delta, end: f.end + delta });
    else if (f.start <= start && end <= f.end) moved.push({ start: f.start, end: f.end + delta });
  }
  // Typing can make a folded pair stop matching (a new quote or bracket before it); such folds open.
  const regions = new Set(findRegions(value).map((r) => `${r.start}:${r.end}`));
  const folds = moved.filter((f) => regions.has(`${f.start}:${f.end}`));
  return { value, folds, caret: valueToShown(buildShown(value, folds), start + inserted.length), applied: true };
}

/** Folds or unfolds a region; the caret goes just after its opening bracket. */
export function toggleFold(state: FoldState, region: Fold): FoldState & { caret: number } {
  const closed = state.folds.some((f) => sameFold(f, region));
  const folds = closed
    ? state.folds.filter((f) => !sameFold(f, region))
    : [...state.folds, { start: region.start, end: region.end }];
  return { value: state.value, folds, caret: valueToShown(buildShown(state.value, folds), region.start) };
}

/** The full text behind a selection of the shown text, hidden parts included. */
export function selectedValue(state: FoldState, from: number, to: number): string {
  const shown = buildShown(state.value, state.folds);
  return state.value.slice(shownToValue(shown, from), shownToValue(shown, to));
}

/** After an outside change of the value, the folds whose paths still exist there. */
export function keepFolds(oldValue: string, folds: readonly Fold[], newValue: string): Fold[] {
  if (folds.length === 0) return [];
  const paths = new Set(
    findRegions(oldValue)
      .filter((r) => folds.some((f) => sameFold(f, r)))
      .map((r) => r.path),
  );
  return findRegions(newValue)
    .filter((r) => paths.has(r.path))
    .map(({ start, end }) => ({ start, end }));
}

export interface GutterMark {
  /** Line of the shown text, from 1. */
  line: number;
  region: FoldRegion;
  closed: boolean;
}

/** One toggle per shown line that opens a visible region: a closed one if any, else the first. */
export function gutterMarks(state: FoldState, regions: readonly FoldRegion[]): GutterMark[] {
  const shown = buildShown(state.value, state.folds);
  const byLine = new Map<number, GutterMark>();
  for (const region of regions) {
    const bracket = region.start - 1;
    if (shown.folds.some((f) => bracket >= f.start && bracket < f.end)) continue;
    const at = valueToShown(shown, bracket);
    let line = 1;
    for (let i = shown.text.indexOf("\n"); i >= 0 && i < at; i = shown.text.indexOf("\n", i + 1)) line++;
    const closed = state.folds.some((f) => sameFold(f, region));
    const present = byLine.get(line);
    if (!present || (closed && !present.closed)) byLine.set(line, { line, region, closed });
  }
  return [...byLine.values()].sort((x, y) => x.line - y.line);
}

/** Shown texts that had folds, so the text area's own undo can bring the folds back with them. */
export class FoldHistory {
  private readonly entries = new Map<string, FoldState>();
  constructor(private readonly limit = 200) {}

  remember(shownText: string, state: FoldState): void {
    if (state.folds.length === 0) return;
    this.entries.delete(shownText);
    this.entries.set(shownText, { value: state.value, folds: [...state.folds] });
    if (this.entries.size > this.limit) this.entries.delete(this.entries.keys().next().value!);
  }

  recall(shownText: string): FoldState | undefined {
    return this.entries.get(shownText);
  }
}
