// Server-sent events, as OpenAI-compatible providers stream them: "data:" lines gathered
// until a blank line. Event names, ids and comments are ignored.

export class SseParser {
  private buffer = "";
  private data: string[] = [];

  /** Feeds decoded text; returns the data of every event completed by it, in order. */
  feed(text: string): string[] {
    const events: string[] = [];
    const all = this.buffer === "" ? text : this.buffer + text;
    let start = 0;
    for (let nl = all.indexOf("\n"); nl >= 0; nl = all.indexOf("\n", start)) {
      const end = nl > start && all.charCodeAt(nl - 1) === 13 ? nl - 1 : nl;
      this.line(all.slice(start, end), events);
      start = nl + 1;
    }
    this.buffer = start === 0 ? all : all.slice(start);
    return events;
  }

  /** Ends the stream: a last line without its line break, and a last event without its blank line, still count. */
  end(): string[] {
    const events: string[] = [];
    if (this.buffer !== "") {
      const last = this.buffer;
      this.buffer = "";
      this.line(last.endsWith("\r") ? last.slice(0, -1) : last, events);
    }
    this.line("", events);
    return events;
  }

  private line(line: string, events: string[]): void {
    if (line === "") {
      const data = this.data;
      if (data.length === 1) events.push(data[0]);
      else if (data.length > 1) events.push(data.join("\n"));
      data.length = 0;
      return;
    }
    if (line.startsWith("data:")) {
      this.data.push(line.charCodeAt(5) === 32 ? line.slice(6) : line.slice(5));
    }
  }
}
