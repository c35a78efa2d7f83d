// A running command's output, kept in bounded memory however long it runs. Lines are cleaned
// and folded as they arrive; what is kept is only what the two texts shown from it can need:
// the model's result (the cleaned text cut in the middle) and the progress (the raw tail).

// ESC "[" parameters, intermediates and one final byte. It cannot match a line feed, so
// taking it out line by line removes the same sequences as taking it out of the whole text.
const TERMINAL_SEQUENCE = /\x1b\[[0-9;?]*[ -/]*[@-~]/g;
const CARRIAGE_RETURN = 13;

/**
 * One line as the terminal would leave it: colour and cursor sequences removed, a carriage
 * return before the line feed ignored, only what follows the last other carriage return
 * (progress bars redraw the line), no trailing blanks.
 */
function cleanLine(line: string): string {
  const plain = line.replace(TERMINAL_SEQUENCE, "");
  let end = plain.length;
  while (end > 0 && plain.charCodeAt(end - 1) === CARRIAGE_RETURN) end--;
  return plain.slice(plain.lastIndexOf("\r", end - 1) + 1, end).trimEnd();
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

/** Fed each line of a command's output; gives the texts shown from it. */
export class CommandOutput {
  private readonly raw: EndsOfText;
  private readonly cleaned: EndsOfText;
  // The run of equal cleaned lines not yet written to the cleaned text.
  private runLine = "";
  private runCount = 0;
  private lines = 0; // cleaned lines written so far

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
    this.raw.append(`${line}\n`);
    for (const part of line.split("\n")) this.fold(cleanLine(part));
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
      this.cleaned.append(this.lines === 0 ? line : `\n${line}`);
      this.lines++;
    }
  }

  private copy(): CommandOutput {
    const copy = new CommandOutput(this.resultLimit, this.progressTail);
    Object.assign(copy.cleaned, this.cleaned);
    copy.runLine = this.runLine;
    copy.runCount = this.runCount;
    copy.lines = this.lines;
    return copy;
  }
}
