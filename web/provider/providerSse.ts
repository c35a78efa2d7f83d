// Server-sent events, as OpenAI-compatible providers stream them: "data:" lines gathered
// until a blank line. Event names, ids and comments are ignored.

/** Where the parser hands each event it completes, in stream order. */
export interface SseEvents {
  /** The data of one event. */
  event(data: string): void;
  /**
   * Offered each line start where no event is begun, before the parser reads on: when the
   * receiver reads the events there itself, in place (events of one "data:" line and its blank
   * line each, as a `oneLineEvents` pattern matches them), where the last of them ends; else -1.
   * Nearly every event of a streamed answer can be read so, with nothing copied out but what the
   * receiver keeps.
   */
  eventAt?(text: string, at: number): number;
}

/**
 * A sticky pattern that matches, at a line start, a run of whole events (at most 64), each made
 * of one "data:" line and its blank line, whose data match `data`: a pattern source that matches
 * no text that starts with a blank, holds a line feed or ends in a carriage return.
 * `oneLineDataStart` and `oneLineEventEnd` walk the events of a match.
 */
export function oneLineEvents(data: string): RegExp {
  return new RegExp(String.raw`(?:data: ?(?:${data})\r?\n\r?\n){1,64}`, "y");
}

/** Where the data begins in the event at `at` that a `oneLineEvent` pattern matched. */
export function oneLineDataStart(text: string, at: number): number {
  return text.charCodeAt(at + 5) === 32 ? at + 6 : at + 5;
}

/** Where the event ends (past its blank line) whose data a `oneLineEvents` pattern matched up to `dataEnd`. */
export function oneLineEventEnd(text: string, dataEnd: number): number {
  // The data line and the blank line end in "\n" or "\r\n" each.
  const blank = text.charCodeAt(dataEnd) === 13 ? dataEnd + 2 : dataEnd + 1;
  return text.charCodeAt(blank) === 13 ? blank + 2 : blank + 1;
}

export class SseParser {
  private buffer = "";
  private data: string[] = [];
  private dataChars = 0;

  /** Characters held for the event under way: its data lines so far and its unfinished line. */
  get pending(): number {
    return this.buffer.length + this.dataChars;
  }

  /** Feeds decoded text; returns the data of every event completed by it, in order. */
  feed(text: string): string[] {
    const events: string[] = [];
    this.feedTo(text, { event: (data) => events.push(data) });
    return events;
  }

  /** Ends the stream: a last line without its line break, and a last event without its blank line, still count. */
  end(): string[] {
    const events: string[] = [];
    this.endTo({ event: (data) => events.push(data) });
    return events;
  }

  /** Feeds decoded text; every event completed by it goes to `events`, in order. */
  feedTo(text: string, events: SseEvents): void {
    let start = 0;
    if (this.buffer !== "") {
      // Only the unfinished line is joined to the new text: joining all of it would make the
      // engine copy the whole read into one string before searching it.
      const nl = text.indexOf("\n");
      if (nl < 0) {
        this.buffer += text;
        return;
      }
      const line = this.buffer + text.slice(0, nl);
      this.buffer = "";
      this.line(
        line,
        0,
        line.length > 0 && line.charCodeAt(line.length - 1) === 13 ? line.length - 1 : line.length,
        events,
      );
      start = nl + 1;
    }
    const data = this.data;
    for (;;) {
      if (data.length === 0 && events.eventAt) {
        const past = events.eventAt(text, start);
        if (past >= 0) {
          start = past;
          continue;
        }
      }
      const nl = text.indexOf("\n", start);
      if (nl < 0) break;
      const crlf = nl > start && text.charCodeAt(nl - 1) === 13;
      const end = crlf ? nl - 1 : nl;
      // The usual event, one "data:" line and its blank line ("\n" or "\r\n"), is handed out
      // at once.
      if (data.length === 0 && end - start >= 5 && isDataField(text, start)) {
        const after = text.charCodeAt(nl + 1);
        const blank = after === 10 ? 1 : after === 13 && text.charCodeAt(nl + 2) === 10 ? 2 : 0;
        if (blank > 0) {
          const value = start + 5 < end && text.charCodeAt(start + 5) === 32 ? start + 6 : start + 5;
          events.event(text.slice(value, end));
          start = nl + 1 + blank;
          continue;
        }
      }
      this.line(text, start, end, events);
      start = nl + 1;
    }
    this.buffer = start === 0 ? text : text.slice(start);
  }

  /** Ends the stream after its `rest` of text, the last events going to `events`. */
  endTo(events: SseEvents, rest = ""): void {
    if (rest !== "") this.feedTo(rest, events);
    const last = this.buffer;
    if (last !== "") {
      this.buffer = "";
      this.line(last, 0, last.endsWith("\r") ? last.length - 1 : last.length, events);
    }
    this.line("", 0, 0, events);
  }

  /** The line text[start, end), read in place: only the data of a "data:" line is copied out. */
  private line(text: string, start: number, end: number, events: SseEvents): void {
    const data = this.data;
    if (end === start) {
      if (data.length === 1) events.event(data[0]);
      else if (data.length > 1) events.event(data.join("\n"));
      data.length = 0;
      this.dataChars = 0;
      return;
    }
    if (end - start >= 5 && isDataField(text, start)) {
      const value = start + 5;
      const line = text.slice(value < end && text.charCodeAt(value) === 32 ? value + 1 : value, end);
      data.push(line);
      this.dataChars += line.length;
    }
  }
}

/** Whether "data:" stands at `at` (compared by code, which is quicker than startsWith). */
function isDataField(text: string, at: number): boolean {
  return (
    text.charCodeAt(at) === 100 &&
    text.charCodeAt(at + 1) === 97 &&
    text.charCodeAt(at + 2) === 116 &&
    text.charCodeAt(at + 3) === 97 &&
    text.charCodeAt(at + 4) === 58
  );
}
