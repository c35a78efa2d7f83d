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
    /**
     * Where in `rest` (UTF-8 bytes) the kept text goes: a run of messages handed over ahead
     * follows the request's own start (its head and system prompt). Before `rest` when absent.
     */
    readonly at?: number,
  ) {}

  whole(): string {
    return this.start === undefined ? this.rest : this.wholeText();
  }

  toString(): string {
    return this.whole();
  }
}

/**
 * A run of a later request's messages handed to the shell ahead of that request, once a chat is
 * open and the page idle: the shell keeps `text` under `stamp` and sends nothing upstream, so
 * even the chat's first request hands over only what the run does not hold.
 */
export class HeldRun {
  constructor(
    readonly stamp: string,
    readonly text: string,
    /** The length in UTF-8 bytes of the run so far, with `text`. */
    readonly bytes: number,
    /** Whether `text` continues the piece kept under `stamp` (a run handed over in pieces). */
    readonly continues = false,
  ) {}
}
