import { describe, expect, it } from "vitest";
import { TextDeltaReader } from "./providerDelta";
import { addEventPiecesFully } from "./providerEvents";
import type { StreamPiece } from "./providerTypes";

/** What the full reading makes of an event: its pieces, or "throws". */
function fully(data: string): StreamPiece[] | "throws" {
  const out: StreamPiece[] = [];
  try {
    addEventPiecesFully(data, out);
  } catch {
    return "throws";
  }
  return out;
}

/** An event of the usual shape around the given choice text. */
const event = (choice: string, top = "") =>
  `{"id":"c1","object":"chat.completion.chunk","created":1,"model":"m",${top}"choices":[${choice}]}`;
const delta = (body: string, finish = "null") => event(`{"index":0,"delta":{${body}},"finish_reason":${finish}}`);

/** Whether the reader's plain text of the event is taken; when it is, it must be the full reading's one piece. */
function plainAgrees(reader: TextDeltaReader, data: string): boolean {
  const text = reader.plainText(data);
  if (text === undefined) return false;
  expect([{ type: "chunk", [reader.plainKind]: text }], data).toEqual(fully(data));
  return true;
}

// Each case feeds its events in order to one reader: `quick` tells, per event, whether the quick
// reader must take it; whatever it takes must equal the full reading.
const cases: { name: string; events: string[]; quick: boolean[] }[] = [
  { name: "plain text", events: [delta('"content":"ciao"')], quick: [true] },
  { name: "escapes", events: [delta(String.raw`"content":"riga\n\"citata\" \\ \/ \t \b\f\r \u00e8"`)], quick: [true] },
  {
    name: "unicode, raw and escaped",
    events: [delta(String.raw`"content":"è 😀 \ud83d\ude00 \u20AC"`)],
    quick: [true],
  },
  { name: "empty text gives an empty chunk", events: [delta('"role":"assistant","content":""')], quick: [true] },
  {
    name: "finish reason with an empty delta",
    events: [delta("", '"stop"'), delta('"content":"x"', '""')],
    quick: [true, true],
  },
  {
    name: "reasoning under either name",
    events: [
      delta('"content":null,"reasoning_content":"penso"'),
      delta('"reasoning":"anche"'),
      delta('"reasoning_content":"","reasoning":"poi"'),
      delta('"reasoning_content":"prima","reasoning":"dopo"'),
      delta('"content":"testo","reasoning":"e pensiero"'),
    ],
    quick: [true, true, true, true, true],
  },
  {
    name: "skipped fields of any JSON shape",
    events: [
      delta('"content":"a","tool_calls":null', '"length"').replace(
        '"index":0',
        '"index":0,"logprobs":{"content":[{"token":"a","logprob":-0.5E+2,"b":[1,2.25e-3,true,false,null,{}]}],"x":[]}',
      ),
      event(
        '{"delta":{"content":"b"}},{"delta":{"content":"second choice ignored"}}',
        '"usage":null,"error":null,"system_fingerprint":"fp",',
      ),
      ' \t\r\n{ "choices" : [ { "delta" : { "content" : "spazi" } } ] } '.trim() + " \n",
    ],
    quick: [true, true, true],
  },
  {
    name: "shapes left to the full reading",
    events: [
      delta('"tool_calls":[{"index":0,"id":"call_1","function":{"name":"read","arguments":"{\\"p"}}]'),
      event('{"delta":{},"finish_reason":"stop"}', '"usage":{"prompt_tokens":10,"completion_tokens":2},'),
      event('{"delta":{"content":"x"}}', '"error":{"message":"overloaded"},'),
      event('{"delta":{"content":"x"}}', '"error":"boom",'),
      event('{"message":{"content":"intero"},"finish_reason":"stop"}'),
      delta('"content":"a","content":"b"'),
      delta('"con\\u0074ent":"nascosto"'),
      event('{"delta":{"content":"a"}}').replace('"choices"', '"choices":[],"choices"'),
      delta('"content":5'),
      delta('"content":"x"', "1"),
      event(""),
      event("null"),
      "[DONE]",
      ` ${delta('"content":"x"')}`,
      delta('"content":"x"').replace('"created":1', '"created":01'),
    ],
    quick: Array(15).fill(false),
  },
  {
    name: "text that is not JSON",
    events: [
      delta('"content":"troncato"').slice(0, -2),
      `${delta('"content":"x"')}x`,
      delta('"content":"x",'),
      delta('"content":"tab\tcrudo"'),
      delta(String.raw`"content":"\x"`),
      delta(String.raw`"content":"\u12"`),
      delta('"content":"x"').replace('"id":"c1"', String.raw`"id":"c\x"`),
    ],
    quick: Array(7).fill(false),
  },
  {
    name: "one answer: the template and the events that break it",
    events: [
      delta('"content":"uno"'),
      delta('"content":"due"'),
      delta(String.raw`"content":"a capo\n e \"virgolette\""`),
      delta('"content":""'),
      delta('"content":"fine"', '"stop"'),
      delta('"content":"tab\tcrudo"'),
      delta('"content":"x"').slice(0, -1),
      delta('"content":"x"') + "}",
      delta('"content":"ancora"'),
      delta('"content":"x","content":"y"'),
      delta('"content":"ok"'),
    ],
    quick: [true, true, true, true, true, false, false, false, true, false, true],
  },
  {
    name: "one answer: reasoning first, then text",
    events: [
      delta('"content":null,"reasoning_content":"r1"'),
      delta('"content":null,"reasoning_content":"r2"'),
      delta('"content":null,"reasoning_content":""'),
      delta('"content":"t1","reasoning_content":null'),
      delta('"content":"t2","reasoning_content":null'),
    ],
    quick: [true, true, true, true, true],
  },
];

describe("TextDeltaReader", () => {
  it("gives the plain text of events like the last one read, and only where the text is the whole piece", () => {
    const reader = new TextDeltaReader();
    expect(reader.plainText(delta('"content":"a"'))).toBeUndefined();
    reader.read(delta('"content":"a"'));
    expect(reader.plainText(delta('"content":"b"'))).toBe("b");
    expect(reader.plainKind).toBe("content");
    expect(reader.plainText(delta('"content":""'))).toBeUndefined();
    reader.read(delta('"reasoning":"r"'));
    expect(reader.plainText(delta('"reasoning":"s"'))).toBe("s");
    expect(reader.plainKind).toBe("reasoning");
    for (const template of [delta('"content":"a","reasoning":"x"'), delta('"content":"a"', '"stop"')]) {
      reader.read(template);
      expect(reader.plainText(template.replace('"a"', '"b"'))).toBeUndefined();
    }
  });

  it.each(cases)("$name", ({ events, quick }) => {
    const reader = new TextDeltaReader();
    const taken = events.map((data) => {
      if (plainAgrees(reader, data)) return true;
      const chunk = reader.read(data);
      if (chunk) expect([chunk], data).toEqual(fully(data));
      return chunk !== undefined;
    });
    expect(taken).toEqual(quick);
  });

  // Random edits of well-formed events, read by a reader that holds their template and by a fresh
  // one: whatever the quick reader takes must be what the full reading gives.
  it("agrees with the full reading on damaged events", () => {
    const bases = [
      delta(String.raw`"content":"ciao \"a\" \u00e8"`),
      delta('"content":null,"reasoning_content":"r","reasoning":"s"', '"stop"'),
      event('{"index":0,"delta":{"content":"x"},"logprobs":{"a":[1,-2.5e3,true]}}', '"usage":null,'),
    ];
    const alphabet = '{}[],:"\\ \t\nu0123456789-+.eE abcnrtfl';
    let seed = 7;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    let taken = 0;
    for (let round = 0; round < 3000; round++) {
      const base = bases[round % bases.length];
      let data = base;
      for (let edits = 1 + random(2); edits > 0; edits--) {
        const at = random(data.length + 1);
        const ch = alphabet[random(alphabet.length)];
        const kind = random(3);
        data = data.slice(0, at) + (kind === 0 ? "" : ch) + data.slice(kind === 1 ? at : at + 1);
      }
      const primed = new TextDeltaReader();
      primed.read(base);
      for (const reader of [primed, new TextDeltaReader()]) {
        if (plainAgrees(reader, data)) {
          taken++;
          continue;
        }
        const chunk = reader.read(data);
        if (chunk === undefined) continue;
        taken++;
        expect([chunk], data).toEqual(fully(data));
      }
    }
    expect(taken).toBeGreaterThan(100);
  });
});
