// A request body for the shell's HTTP client that may continue the start of an earlier one: a
// long chat's next request repeats all of the previous one's messages, and handing the whole
// body from the page to the shell again costs far more than the text it adds. The shell keeps
// the start under a stamp; `rest` follows it. A shell that no longer holds the start says so,
// and the whole body goes instead. Anything else that reads the body as text gets all of it.
export class ContinuedBody {
  constructor(
    /** The stamp of the kept start that `rest` continues; none when `rest` is the whole body. */
    readonly start: string | undefined,
    readonly rest: string,
    /** The first bytes (UTF-8) of this body for the shell to keep under a new stamp. */
    readonly keep: { stamp: string; bytes: number },
    private readonly wholeText: () => string,
  ) {}

  whole(): string {
    return this.start === undefined ? this.rest : this.wholeText();
  }

  toString(): string {
    return this.whole();
  }
}
