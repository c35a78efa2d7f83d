import { describe, expect, it } from "vitest";
import { TextDeltaReader } from "./providerDelta";
import { addEventPiecesFully, piecesOfRead } from "./providerEvents";
import { SseParser } from "./providerSse";
import type { StreamPiece } from "./providerTypes";

const delta = (body: string, finish = "null") =>
  `{"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{${body}},"finish_reason":${finish}}]}`;
const content = (text: string) => delta(`"content":${JSON.stringify(text)}`);

/** Neighbouring text-only pieces of one kind joined, as a read may join them. */
function joined(pieces: StreamPiece[]): StreamPiece[] {
  const kind = (p: StreamPiece | undefined) =>
    p?.type === "chunk" && !p.toolCalls && !p.finishReason
      ? p.content !== undefined && p.reasoning === undefined
        ? "content"
        : p.reasoning !== undefined && p.content === undefined
          ? "reasoning"
          : undefined
      : undefined;
  const out: StreamPiece[] = [];
  for (const piece of pieces) {
    const k = kind(piece);
    const last = out[out.length - 1];
    if (k && kind(last) === k) out[out.length - 1] = { type: "chunk", [k]: (last as never)[k] + (piece as never)[k] };
    else out.push(piece);
  }
  return out;
}

/** What the stream means: every event's data from the parser, each read in full. */
function fullReading(stream: string): StreamPiece[] {
  const parser = new SseParser();
  const out: StreamPiece[] = [];
  for (const data of [...parser.feed(stream), ...parser.end()]) addEventPiecesFully(data, out);
  return joined(out);
}

/** The client's reading of the stream cut into `reads`: events read in place where they can be. */
function clientReading(reads: string[]): StreamPiece[] {
  const parser = new SseParser();
  const deltas = new TextDeltaReader();
  const out: StreamPiece[] = [];
  for (const text of reads) out.push(...piecesOfRead((events) => parser.feedTo(text, events), deltas));
  out.push(...piecesOfRead((events) => parser.endTo(events), deltas));
  return joined(out);
}

const sse = (...events: string[]) => events.map((data) => `data: ${data}\n\n`).join("");

// Each stream is read whole, cut in two at every place, and one character at a time.
const streams: { name: string; stream: string }[] = [
  {
    name: "an answer with escapes, an empty text, a finish reason and [DONE]",
    stream: sse(
      content("Ciao"),
      content(' "mondo"\n'),
      content(""),
      content("è 😀"),
      content("barra\\"),
      content('\\"\\\\'),
      delta('"content":"\\u00e8\\/"'),
      delta('"content":"fine"', '"stop"'),
      "[DONE]",
    ),
  },
  { name: "CRLF line ends", stream: sse(content("a"), content("b"), content("c")).replaceAll("\n", "\r\n") },
  {
    name: "line ends of both kinds in one event",
    stream: `data: ${content("a")}\r\n\ndata: ${content("b")}\n\r\ndata: ${content("c")}\n\n`,
  },
  { name: "no blank after data:", stream: sse(content("a"), content("b")).replaceAll("data: ", "data:") },
  {
    name: "comments, other fields and a lone CR inside a line",
    stream: `: ping\n\nevent: x\nid: 1\n${sse(content("a"), content("b").replace('"model":"m",', '"model":"m",\r'))}retry: 5\n${sse(content("c"))}`,
  },
  {
    // The last text is not an event of that template: its second line is no "data:" line.
    name: "data in several lines, as a template and amid others",
    stream:
      `data: ${content("aaa").replace('"delta":', '"delta":\ndata: ')}\n\n` +
      sse(content("bbb")) +
      `data: ${content("ddd").replace(',"finish', '\ndata: ,"finish')}\n\n` +
      sse(content("eee")) +
      `data: ${content("aaa").replace('"delta":', '"delta":\ndata: ')}\n\n` +
      `data: ${content("fff").replace('"delta":', '"delta":\n')}\n\n` +
      sse(content("ggg")),
  },
  {
    // The closing text learnt ends in a carriage return, which the next events' line ends hold.
    name: "a closing text that ends in a carriage return",
    stream: `data: ${content("aaa")}\r\r\n\ndata: ${content("bbb")}\r\r\n\ndata: ${content("ccc")}\r\n\n`,
  },
  {
    name: "reasoning, then text, then tool calls and usage",
    stream: sse(
      delta('"reasoning_content":"r1"'),
      delta('"reasoning_content":"r2"'),
      content("t1"),
      content("t2"),
      delta('"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]'),
      content("t3"),
      '{"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":1}}',
    ),
  },
  {
    name: "more events in one read than one run reads",
    stream: sse(...Array.from({ length: 150 }, (_, i) => content(`t${i} `))),
  },
  { name: "the last event without its blank line", stream: sse(content("a")) + `data: ${content("b")}` },
];

describe("reading the events of one read in place", () => {
  it.each(streams)("$name", ({ stream }) => {
    const expected = fullReading(stream);
    expect(expected.length).toBeGreaterThan(0);
    expect(clientReading([stream])).toEqual(expected);
    for (let cut = 1; cut < stream.length; cut++) {
      expect(clientReading([stream.slice(0, cut), stream.slice(cut)]), `cut at ${cut}`).toEqual(expected);
    }
    expect(clientReading([...stream])).toEqual(expected);
  });

  it("hands on the pieces before a failing event, then its error", () => {
    const parser = new SseParser();
    const deltas = new TextDeltaReader();
    const seen: StreamPiece[] = [];
    const stream = sse(content("a"), content("b"), '{"error":{"message":"overloaded"}}', content("c"));
    expect(() => {
      for (const piece of piecesOfRead((events) => parser.feedTo(stream, events), deltas)) seen.push(piece);
    }).toThrow("overloaded");
    expect(seen).toEqual([{ type: "chunk", content: "ab" }]);
  });
});
