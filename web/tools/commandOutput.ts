// A running command's output, kept in bounded memory however long it runs. Output comes in
// runs of many lines, each run cleaned and folded at once as it arrives; what is kept is only
// what the two texts shown from it can need: the model's result (the cleaned text cut in the
// middle) and the progress (the raw tail).

// ESC "[" parameters, intermediates and one final byte. It cannot match a line feed, so
// taking it out of a run of lines removes the same sequences as taking it out line by line.
const TERMINAL_SEQUENCE = /\x1b\[[0-9;?]*[ -/]*[@-~]/g;
const CARRIAGE_RETURN = 13;
// A line that needs more than the sequences taken out: a carriage return, or a blank before
// its line feed. One character each, so the test is linear however long the lines are.
const NEEDS_LINE_WORK = /\r|[^\S\n]\n/;

/**
 * One line, its sequences already out, as the terminal would leave it: a carriage return
 * before the line feed ignored, only what follows the last other carriage return (progress
 * bars redraw the line), no trailing blanks.
 */
function cleanPlainLine(plain: string): string {
  let end = plain.length;
  while (end > 0 && plain.charCodeAt(end - 1) === CARRIAGE_RETURN) end--;
  return plain.slice(plain.lastIndexOf("\r", end - 1) + 1, end).trimEnd();
}

/**
 * A run of lines (each ending with a line feed) with every line cleaned, colour and cursor
 * sequences removed too; the line feeds stay as they were. Output with neither carriage
 * returns nor trailing blanks, the usual case, is not cut into lines at all.
 */
function cleanText(text: string): string {
  const plain = text.includes("\x1b") ? text.replace(TERMINAL_SEQUENCE, "") : text;
  if (!NEEDS_LINE_WORK.test(plain)) return plain;
  return plain.split("\n").map(cleanPlainLine).join("\n");
}

/** Whether the `length` characters at `a` and at `b` of `text` are the same. */
function sameChars(text: string, a: number, b: number, length: number): boolean {
  // From the end: lines that differ (counters, times) mostly differ there.
  for (let k = length - 1; k >= 0; k--) if (text.charCodeAt(a + k) !== text.charCodeAt(b + k)) return false;
  return true;
}

/** A text known only by its length, its first `limit` characters and its last `limit`. */
class EndsOfText {
  length = 0;
  head = "";
  tail = "";

  constructor(readonly limit: number) {}

  append(piece: string): void {
    if (this.head.length < this.limit) this.head += piece.slice(0, this.limit - this.head.length);
    this.length += piece.length;
    // A piece as long as the tail replaces it: the text before is not joined only to be cut.
    if (piece.length >= this.limit) {
      this.tail = piece.slice(piece.length - this.limit);
      return;
    }
    this.tail += piece;
    // Cut back only once the tail is twice its size, so each character is copied a bounded
    // number of times however short the pieces are.
    if (this.tail.length > 2 * this.limit) this.tail = this.tail.slice(this.tail.length - this.limit);
  }

  /** The last `count` characters, `count` at most `limit`. */
  last(count: number): string {
    return count === 0 ? "" : this.tail.slice(-count);
  }

  /** The whole text, which only exists while it is no longer than `limit`. */
  whole(): string | undefined {
    return this.length <= this.limit ? this.head : undefined;
  }
}

/** Fed a command's output as it comes; gives the texts shown from it. */
export class CommandOutput {
  private readonly raw: EndsOfText;
  private readonly cleaned: EndsOfText;
  // The run of equal cleaned lines not yet written to the cleaned text.
  private runLine = "";
  private runCount = 0;
  private started = false; // a cleaned line has been written

  /**
   * `resultLimit`: the most characters of cleaned output the result keeps (a quarter from the
   * start, the rest from the end); `progressTail`: the raw characters the progress shows.
   */
  constructor(
    readonly resultLimit: number,
    readonly progressTail: number,
  ) {
    this.raw = new EndsOfText(progressTail);
    this.cleaned = new EndsOfText(resultLimit);
  }

  /** One line the command printed, without its line feed. */
  addLine(line: string): void {
    this.addText(`${line}\n`);
  }

  /**
   * Lines the command printed, each followed by a line feed. The run is cleaned at once and
   * folded without cutting out its lines: lines are compared in place, and those not folded
   * are written as the spans of the cleaned text they already are.
   */
  addText(text: string): void {
    if (text === "") return;
    this.raw.append(text);
    const t = cleanText(text);
    let span = 0; // lines from here on stay as they are and are not written yet
    let runStart = -1; // the current run's first line in `t`; -1 while it began earlier (runLine)
    let runLength = 0;
    for (let at = 0; at < t.length;) {
      let end = t.indexOf("\n", at);
      if (end < 0) end = t.length;
      const length = end - at;
      const same =
        this.runCount > 0 &&
        (runStart < 0
          ? length === this.runLine.length && t.startsWith(this.runLine, at)
          : length === runLength && sameChars(t, runStart, at, length));
      if (same) {
        this.runCount++;
      } else {
        if (runStart < 0) {
          this.flush();
          span = at;
        } else if (this.runCount >= 3) {
          this.writeSpan(t, span, runStart);
          this.runLine = t.slice(runStart, runStart + runLength);
          this.flush();
          span = at;
        } // else the run's lines stay in the span, as they are
        runStart = at;
        runLength = length;
        this.runCount = 1;
      }
      at = end + 1;
    }
    // The last run may go on in the next output: it is kept, the lines before it written.
    if (runStart >= 0) {
      this.writeSpan(t, span, runStart);
      this.runLine = t.slice(runStart, runStart + runLength);
    }
  }

  /** The raw output's last characters, with a note of how many came before them. */
  progressText(): string {
    const all = this.raw.whole();
    if (all !== undefined) return all;
    return `[… ${this.raw.length - this.progressTail} caratteri iniziali omessi]\n${this.raw.last(this.progressTail)}`;
  }

  /**
   * The cleaned output with runs of three or more equal lines folded (blank ones into two
   * blank lines, others into the line and a count), cut in the middle past `resultLimit`.
   */
  resultText(): string {
    // The output ends with a line feed: what follows it is one more, empty, line, which can
    // join a run of empty lines before it. Worked out on a copy, so the output can go on.
    const ended = this.copy();
    ended.fold("");
    ended.flush();
    const text = ended.cleaned;
    const all = text.whole();
    if (all !== undefined) return all;
    const limit = this.resultLimit;
    const head = Math.floor(limit / 4);
    return (
      text.head.slice(0, head) +
      `\n[… ${text.length - limit} caratteri omessi: se servono, ripeti filtrando l'output]\n` +
      text.last(limit - head)
    );
  }

  /** What the output keeps, in characters: bounded by the limits and the longest line. */
  retainedLength(): number {
    const { raw, cleaned } = this;
    return raw.head.length + raw.tail.length + cleaned.head.length + cleaned.tail.length + this.runLine.length;
  }

  private fold(line: string): void {
    if (this.runCount > 0 && line === this.runLine) {
      this.runCount++;
      return;
    }
    this.flush();
    this.runLine = line;
    this.runCount = 1;
  }

  private flush(): void {
    const line = this.runLine;
    const n = this.runCount;
    if (n === 0) return;
    if (n < 3) for (let k = 0; k < n; k++) this.write(line);
    else if (line === "") this.write("", "");
    else this.write(line, `[riga ripetuta ${n} volte]`);
    this.runCount = 0;
  }

  private write(...lines: string[]): void {
    for (const line of lines) {
      this.cleaned.append(this.started ? `\n${line}` : line);
      this.started = true;
    }
  }

  /** The lines of `text` from `from` to `to` (each with its line feed), as they are. */
  private writeSpan(text: string, from: number, to: number): void {
    if (from === to) return;
    if (this.started) this.cleaned.append("\n");
    this.cleaned.append(text.slice(from, to - 1));
    this.started = true;
  }

  private copy(): CommandOutput {
    const copy = new CommandOutput(this.resultLimit, this.progressTail);
    Object.assign(copy.cleaned, this.cleaned);
    copy.runLine = this.runLine;
    copy.runCount = this.runCount;
    copy.started = this.started;
    return copy;
  }
}
