// Server-sent events, as OpenAI-compatible providers stream them: "data:" lines gathered
// until a blank line. Event names, ids and comments are ignored.

export class SseParser {
  private buffer = "";
  private data: string[] = [];

  /** Feeds decoded text; returns the data of every event completed by it, in order. */
  feed(text: string): string[] {
    const events: string[] = [];
    let start = 0;
    if (this.buffer !== "") {
      // Only the unfinished line is joined to the new text: joining all of it would make the
      // engine copy the whole read into one string before searching it.
      const nl = text.indexOf("\n");
      if (nl < 0) {
        this.buffer += text;
        return events;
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
    for (let nl = text.indexOf("\n", start); nl >= 0; nl = text.indexOf("\n", start)) {
      const end = nl > start && text.charCodeAt(nl - 1) === 13 ? nl - 1 : nl;
      // The usual event, one "data:" line and its blank line, is handed out at once.
      if (data.length === 0 && text.charCodeAt(nl + 1) === 10 && end - start >= 5 && isDataField(text, start)) {
        const value = start + 5;
        events.push(text.slice(value < end && text.charCodeAt(value) === 32 ? value + 1 : value, end));
        start = nl + 2;
        continue;
      }
      this.line(text, start, end, events);
      start = nl + 1;
    }
    this.buffer = start === 0 ? text : text.slice(start);
    return events;
  }

  /** Ends the stream: a last line without its line break, and a last event without its blank line, still count. */
  end(): string[] {
    const events: string[] = [];
    const last = this.buffer;
    if (last !== "") {
      this.buffer = "";
      this.line(last, 0, last.endsWith("\r") ? last.length - 1 : last.length, events);
    }
    this.line("", 0, 0, events);
    return events;
  }

  /** The line text[start, end), read in place: only the data of a "data:" line is copied out. */
  private line(text: string, start: number, end: number, events: string[]): void {
    const data = this.data;
    if (end === start) {
      if (data.length === 1) events.push(data[0]);
      else if (data.length > 1) events.push(data.join("\n"));
      data.length = 0;
      return;
    }
    if (end - start >= 5 && isDataField(text, start)) {
      const value = start + 5;
      data.push(text.slice(value < end && text.charCodeAt(value) === 32 ? value + 1 : value, end));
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
