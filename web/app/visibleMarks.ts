// What an approval shows must be what will run or be written. Characters that draw nothing or
// reorder the text around them (bidirectional controls, zero-width characters, other controls,
// spaces that are not spaces) become visible marks naming their code point, and, where asked,
// long runs of blanks and line breaks are marked too, so that no part of a command can hide
// after a wide gap or behind an override.

export type MarkedPiece = { kind: "text"; text: string } | { kind: "mark"; text: string } | { kind: "break" };

export interface MarkedText {
  pieces: MarkedPiece[];
  /** At least one invisible or direction-changing character was marked. */
  hidden: boolean;
  /** At least one run of blanks was shortened to a mark. */
  blanks: boolean;
}

export interface MarkOptions {
  /** Mark runs of blanks (spaces and tabs) and line breaks, as a command is shown. */
  blanks?: boolean;
}

/** Runs of this many spaces or more become one mark; shorter ones read as they are. */
export const BLANK_RUN = 4;

// Controls (but tab and line feed), format characters (bidirectional marks, embeddings,
// overrides and isolates, zero-width characters, word joiner, invisible operators, byte order
// mark, tags), line and paragraph separators, spaces other than U+0020, and the letters and
// selectors that draw nothing.
const HIDDEN_CATEGORY = /^[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Zs}]$/u;
const DRAWS_NOTHING: [number, number][] = [
  [0x034f, 0x034f],
  [0x115f, 0x1160],
  [0x17b4, 0x17b5],
  [0x180b, 0x180f],
  [0x3164, 0x3164],
  [0xfe00, 0xfe0f],
  [0xffa0, 0xffa0],
  [0xe0100, 0xe01ef],
];

function isHidden(char: string): boolean {
  if (char === " " || char === "\t" || char === "\n") return false;
  if (HIDDEN_CATEGORY.test(char)) return true;
  const code = char.codePointAt(0)!;
  return DRAWS_NOTHING.some(([from, to]) => code >= from && code <= to);
}

/** The mark of one character: its code point, "⟨U+202E⟩". */
export function codePointMark(char: string): string {
  const hex = char.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0");
  return `⟨U+${hex}⟩`;
}

function blankMark(run: string): string {
  const tabs = [...run].filter((c) => c === "\t").length;
  const spaces = run.length - tabs;
  const parts = [];
  if (spaces > 0) parts.push(spaces === 1 ? "1 spazio" : `${spaces} spazi`);
  if (tabs > 0) parts.push(tabs === 1 ? "1 tab" : `${tabs} tab`);
  return `⟨${parts.join(" + ")}⟩`;
}

/** The text as pieces to show, each hidden character (and, with `blanks`, each long gap) a mark. */
export function visibleMarks(text: string, options: MarkOptions = {}): MarkedText {
  const pieces: MarkedPiece[] = [];
  let plain = "";
  let hidden = false;
  let blanks = false;
  const flush = () => {
    if (plain !== "") pieces.push({ kind: "text", text: plain });
    plain = "";
  };
  const chars = [...text];
  for (let i = 0; i < chars.length; i++) {
    const char = chars[i]!;
    if (options.blanks && (char === " " || char === "\t")) {
      let end = i;
      while (end < chars.length && (chars[end] === " " || chars[end] === "\t")) end++;
      const run = chars.slice(i, end).join("");
      if (run.includes("\t") || run.length >= BLANK_RUN) {
        flush();
        pieces.push({ kind: "mark", text: blankMark(run) });
        blanks = true;
      } else plain += run;
      i = end - 1;
    } else if (char === "\n") {
      flush();
      if (options.blanks) pieces.push({ kind: "mark", text: "↵" });
      pieces.push({ kind: "break" });
    } else if (isHidden(char)) {
      flush();
      pieces.push({ kind: "mark", text: codePointMark(char) });
      hidden = true;
    } else plain += char;
  }
  flush();
  return { pieces, hidden, blanks };
}

/** True when `text` holds a character that `visibleMarks` would mark as hidden. */
export function hasHiddenCharacters(text: string): boolean {
  return [...text].some(isHidden);
}
