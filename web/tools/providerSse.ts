// Server-sent events, as OpenAI-compatible providers stream them: "data:" lines gathered
// until a blank line. Event names, ids and comments are ignored.

export class SseParser {
  private buffer = "";
  private data: string[] = [];

  /** Feeds decoded text; returns the data of every event completed by it, in order. */
  feed(text: string): string[] {
    const lines = (this.buffer + text).split("\n");
    this.buffer = lines.pop() ?? "";
    const events: string[] = [];
    for (const line of lines) this.line(line.endsWith("\r") ? line.slice(0, -1) : line, events);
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
      if (this.data.length > 0) events.push(this.data.join("\n"));
      this.data = [];
      return;
    }
    if (line.startsWith("data:")) {
      const rest = line.slice(5);
      this.data.push(rest.startsWith(" ") ? rest.slice(1) : rest);
    }
  }
}
