// What a person chooses from or approves must be what will run, be written or be opened.
// Characters that draw nothing or move the text around them become visible marks naming
// their code point, and long runs of blanks or empty lines become one mark that counts them,
// so that no part of a command, path or name can hide after a gap or behind an override.
//
// Which characters: those the Unicode Character Database says draw nothing or steer the
// text, read through the engine's own property escapes (so the engine's Unicode version
// decides, not a list of ours):
//   - controls (Cc) other than tab and line feed, format characters (Cf: bidirectional
//     marks, embeddings, overrides and isolates, zero-width characters, invisible operators,
//     byte order mark, tags), lone surrogates (Cs), private-use (Co) and unassigned (Cn)
//     code points, for which no font is bound to draw anything;
//   - Default_Ignorable_Code_Point: what a renderer shows as nothing when it has no glyph
//     (joiners, variation selectors, Khmer inherent vowels, the Hangul fillers U+115F,
//     U+1160, U+3164 and U+FFA0, the combining grapheme joiner, soft hyphen, tags);
//   - White_Space other than the plain space, the tab and the line feed (no-break and
//     typographic spaces, U+3000, line and paragraph separators, next line);
//   - the few symbols that are drawn blank yet carry no such property: U+2800 BRAILLE
//     PATTERN BLANK, U+1D159 MUSICAL SYMBOL NULL NOTEHEAD and U+16FE4 KHITAN SMALL SCRIPT
//     FILLER.
// Tab and line feed are blanks: with `blanks`, a tab, a run of four blanks or more, and a
// run of three line breaks or more (with whatever blanks lie between them) become one
// counted mark; hidden characters four or more in a row do too, everywhere.

export type MarkedPiece = { kind: "text"; text: string } | { kind: "mark"; text: string } | { kind: "break" };

export interface MarkedText {
  pieces: MarkedPiece[];
  /** At least one invisible or direction-changing character was marked. */
  hidden: boolean;
  /** At least one run of blanks, line breaks or hidden characters was counted in one mark. */
  blanks: boolean;
}

export interface MarkOptions {
  /** Mark runs of blanks and line breaks, as a command, path or name is shown. */
  blanks?: boolean;
}

/** Runs of this many blanks (or hidden characters) or more become one counted mark. */
export const BLANK_RUN = 4;
/** Runs of this many line breaks or more (two empty lines) become one counted mark. */
export const BREAK_RUN = 3;

/** The blank-drawing symbols that no Unicode property names. */
// (The filler, a combining mark, first: after another character linters read it as joined.)
const BLANK_SYMBOLS = "\\u{16FE4}\\u2800\\u{1D159}";
const HIDDEN_CLASS = `\\p{Cc}\\p{Cf}\\p{Cs}\\p{Co}\\p{Cn}\\p{Default_Ignorable_Code_Point}\\p{White_Space}${BLANK_SYMBOLS}`;
// Set subtraction (the "v" flag): the plain space, tab and line feed are blanks, not hidden.
const HIDDEN_SET = `[[${HIDDEN_CLASS}]--[ \\t\\n]]`;
const HIDDEN = new RegExp(`^${HIDDEN_SET}$`, "v");
// Whether a text needs any mark at all: one search, so a name without any is shown as it is.
const ANY_HIDDEN = new RegExp(HIDDEN_SET, "v");
const ANY_GAP = /\t|\n| {4}/;

/** True for a character shown as a mark: it draws nothing or moves the text around it. */
export function isHiddenCharacter(char: string): boolean {
  return HIDDEN.test(char);
}

/** True when `visibleMarks(text, options)` would show anything but the text itself. */
export function needsMarks(text: string, options: MarkOptions = {}): boolean {
  return ANY_HIDDEN.test(text) || (options.blanks === true && ANY_GAP.test(text));
}

/** The mark of one character: its code point, "⟨U+202E⟩". */
export function codePointMark(char: string): string {
  return `⟨${codePointName(char)}⟩`;
}

function codePointName(char: string): string {
  return `U+${char.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}`;
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** The mark of a run: how many of each blank and hidden character it holds, in that order. */
function countedMark(run: string[]): string {
  const counts = new Map<string, number>();
  for (const char of run) counts.set(char, (counts.get(char) ?? 0) + 1);
  const parts: string[] = [];
  const spaces = counts.get(" ");
  const tabs = counts.get("\t");
  const breaks = counts.get("\n");
  if (breaks) parts.push(`${breaks} a capo`);
  if (spaces) parts.push(plural(spaces, "spazio", "spazi"));
  if (tabs) parts.push(`${tabs} tab`);
  for (const [char, n] of counts) {
    if (char !== " " && char !== "\t" && char !== "\n") parts.push(`${n} × ${codePointName(char)}`);
  }
  return `⟨${parts.join(" + ")}⟩`;
}

class Pieces {
  readonly pieces: MarkedPiece[] = [];
  hidden = false;
  blanks = false;
  private plain = "";

  text(text: string): void {
    this.plain += text;
  }
  mark(text: string): void {
    this.flush();
    this.pieces.push({ kind: "mark", text });
  }
  lineBreak(): void {
    this.flush();
    this.pieces.push({ kind: "break" });
  }
  done(): MarkedText {
    this.flush();
    return { pieces: this.pieces, hidden: this.hidden, blanks: this.blanks };
  }
  private flush(): void {
    if (this.plain !== "") this.pieces.push({ kind: "text", text: this.plain });
    this.plain = "";
  }
}

const isBlank = (c: string) => c === " " || c === "\t";

/** One text marked: its characters, and the pieces made of them so far. */
class Marker {
  readonly out = new Pieces();
  constructor(
    private readonly chars: string[],
    private readonly blanks: boolean,
  ) {}

  /** A character that a counted mark may stand for: a blank (with `blanks`) or a hidden one. */
  inRun(c: string): boolean {
    return (this.blanks && isBlank(c)) || isHiddenCharacter(c);
  }

  /** One mark for the run, counting what it holds. */
  counted(run: string[]): void {
    this.out.mark(countedMark(run));
    this.out.blanks = true;
    if (run.some((c) => c !== "\n" && !isBlank(c))) this.out.hidden = true;
  }

  /** Shows chars[from, to) of one line: short runs as they are, long ones counted. */
  line(from: number, to: number): void {
    const { chars, out } = this;
    for (let i = from; i < to;) {
      if (!this.inRun(chars[i]!)) {
        out.text(chars[i++]!);
        continue;
      }
      let end = i;
      while (end < to && this.inRun(chars[end]!)) end++;
      const run = chars.slice(i, end);
      if (run.length >= BLANK_RUN || run.includes("\t")) this.counted(run);
      else {
        for (const c of run) {
          if (isBlank(c)) out.text(c);
          else {
            out.mark(codePointMark(c));
            out.hidden = true;
          }
        }
      }
      i = end;
    }
  }

  /** The last line break of the run of them from `at`, with only blanks and hidden ones between. */
  lastBreak(at: number): { last: number; breaks: number } {
    let last = at;
    let breaks = 1;
    for (let j = at + 1; this.blanks && j < this.chars.length; j++) {
      if (this.chars[j] === "\n") {
        last = j;
        breaks++;
      } else if (!this.inRun(this.chars[j]!)) break;
    }
    return { last, breaks };
  }

  run(): MarkedText {
    const { chars, out } = this;
    let start = 0;
    for (let i = 0; i < chars.length; i++) {
      if (chars[i] !== "\n") continue;
      const { last, breaks } = this.lastBreak(i);
      if (breaks >= BREAK_RUN) {
        // The run takes the blanks before its first line break too.
        let first = i;
        while (first > start && this.inRun(chars[first - 1]!)) first--;
        this.line(start, first);
        this.counted(chars.slice(first, last + 1));
        i = last;
      } else {
        this.line(start, i);
        if (this.blanks) out.mark("↵");
      }
      out.lineBreak();
      start = i + 1;
    }
    this.line(start, chars.length);
    return out.done();
  }
}

/** The text as pieces to show: each hidden character a mark, each long run one counted mark. */
export function visibleMarks(text: string, options: MarkOptions = {}): MarkedText {
  if (!needsMarks(text, options) && !text.includes("\n"))
    return { pieces: text === "" ? [] : [{ kind: "text", text }], hidden: false, blanks: false };
  return new Marker(Array.from(text), options.blanks === true).run();
}

/** True when `text` holds a character that `visibleMarks` would mark as hidden. */
export function hasHiddenCharacters(text: string): boolean {
  return ANY_HIDDEN.test(text);
}
