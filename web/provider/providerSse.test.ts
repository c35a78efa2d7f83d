import { describe, expect, it } from "vitest";
import { SseParser } from "./providerSse";

// Each case feeds the pieces one by one, then ends the stream, and collects every event.
const cases: { name: string; pieces: string[]; events: string[] }[] = [
  { name: "one event", pieces: ['data: {"a":1}\n\n'], events: ['{"a":1}'] },
  { name: "no blank after data:", pieces: ['data:{"a":1}\n\n'], events: ['{"a":1}'] },
  { name: "only one leading blank removed", pieces: ["data:  x\n\n"], events: [" x"] },
  { name: "line split across feeds", pieces: ["da", 'ta: {"a"', ":1}\n", "\n"], events: ['{"a":1}'] },
  {
    name: "rest of a line, then whole events, in one feed",
    pieces: ["data: a", "bc\n\ndata: d\n\n"],
    events: ["abc", "d"],
  },
  { name: "CRLF line ends", pieces: ["data: a\r\n\r\ndata: b\r\n\r\n"], events: ["a", "b"] },
  {
    name: "line ends of both kinds around one event",
    pieces: ["data: a\r\n\ndata: b\n\r\ndata: c\r\n\r", "\n"],
    events: ["a", "b", "c"],
  },
  { name: "CR and LF in different feeds", pieces: ["data: a\r", "\n\r", "\n"], events: ["a"] },
  { name: "multi-line data joined by LF", pieces: ["data: a\ndata: b\n\n"], events: ["a\nb"] },
  { name: "event names, ids and comments ignored", pieces: [": ping\nevent: x\nid: 3\ndata: a\n\n"], events: ["a"] },
  { name: "blank lines without data give nothing", pieces: ["\n\n\n"], events: [] },
  { name: "last event without its blank line", pieces: ["data: a\n\ndata: b\n"], events: ["a", "b"] },
  { name: "last line without its line break", pieces: ["data: a\n\ndata: [DONE]"], events: ["a", "[DONE]"] },
];

describe("SseParser", () => {
  it.each(cases)("$name", ({ pieces, events }) => {
    const parser = new SseParser();
    const out = pieces.flatMap((p) => parser.feed(p));
    out.push(...parser.end());
    expect(out).toEqual(events);
  });

  it("hands out each event as soon as its blank line arrives", () => {
    const parser = new SseParser();
    expect(parser.feed("data: a\n")).toEqual([]);
    expect(parser.feed("\ndata: b")).toEqual(["a"]);
    expect(parser.end()).toEqual(["b"]);
  });
});
