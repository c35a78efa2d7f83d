import { describe, expect, it } from "vitest";
import { buildChatBody, chatBodyParts, chatBodyText, continuedBody, type KeptStarts } from "../provider/providerClient";
import type { ChatMessage } from "../storage/records";
import { toRequestMessages } from "./turnRequest";
import type { ChatSummaryRef } from "./turnTypes";

const provider = { baseUrl: "http://127.0.0.1:1/v1", apiKey: "" };
const at = 1_700_000_000_000;
const user = (id: string, content: string, extra: object = {}): ChatMessage => ({
  id,
  role: "user",
  content,
  createdAt: at,
  ...extra,
});
const answer = (id: string, content: string, extra: object = {}): ChatMessage => ({
  id,
  role: "assistant",
  content,
  model: "m",
  createdAt: at,
  ...extra,
});
const tool = (id: string, callId: string, content: string, extra: object = {}): ChatMessage => ({
  id,
  role: "tool",
  toolCallId: callId,
  toolName: "read_file",
  content,
  createdAt: at,
  ...extra,
});

interface Send {
  system: string;
  messages: ChatMessage[];
  summary?: ChatSummaryRef;
}

/** The request text as a send makes it: request forms and texts kept from earlier sends. */
function sent({ system, messages, summary }: Send, urls = new Map<string, string>()): string {
  const request = toRequestMessages(system, messages, summary, urls);
  return chatBodyText(buildChatBody(provider, { model: "m", messages: request }));
}

/** The same request from fresh copies of every message, with nothing kept: JSON.stringify of the body. */
function fresh({ system, messages, summary }: Send, urls = new Map<string, string>()): string {
  const copies = structuredClone(messages);
  return JSON.stringify(
    buildChatBody(provider, { model: "m", messages: toRequestMessages(system, copies, summary, urls) }),
  );
}

const urls = new Map([["images/x/1.png", "data:image/png;base64,AAAA"]]);
const first = user("u1", 'Ciao "mondo"\n€ 😀');
const reply = answer("a1", "Risposta");
const call = answer("a2", "", { toolCalls: [{ id: "c1", name: "read_file", arguments: '{"path":"a.txt"}' }] });
const result = tool("t1", "c1", "contenuto", {
  images: [{ file: "images/x/1.png", name: "1.png", mime: "image/png" }],
});
const unanswered = answer("a3", "vado", { toolCalls: [{ id: "c2", name: "read_file", arguments: "" }] });
const attached = user("u2", "guarda", { attachments: [{ name: "b.md", size: 3, readable: true, content: "# b" }] });
const nudged = answer("a4", "fatto", { nudge: "Controlla i test." });
// Each send goes on from the list before it, as a chat's turns do; some change a message.
const sends: Send[] = [
  { system: "S1", messages: [first] },
  { system: "S1", messages: [first, reply, user("u3", "e poi?")] },
  { system: "S1", messages: [first, { ...reply, content: "Risposta corretta" }, user("u3", "e poi?")] },
  { system: "S2", messages: [first, reply, call, result, unanswered, attached] },
  { system: "S2", messages: [first, reply, call, result, unanswered, attached, nudged, user("u4", "ok")] },
  {
    system: "S2",
    messages: [first, reply, call, result, attached, nudged],
    summary: { text: "Riassunto", upToId: "a1", at },
  },
  { system: "S3", messages: [{ ...first, content: "Ciao di nuovo" }, reply, call, result] },
];

describe("the request text of successive sends in one chat", () => {
  it("is the JSON of a freshly built body after edits, attachments, tool calls and prompt changes", () => {
    for (const send of sends) {
      expect(sent(send, urls)).toBe(fresh(send, urls));
      // Sent again unchanged, from what the first send kept.
      expect(sent(send, urls)).toBe(fresh(send, urls));
    }
  });
});

/** The shell's side: the kept starts as bytes, each body joined from one and what follows it. */
function shellJoin(kept: Map<string, Uint8Array>, start: string | undefined, rest: string): Uint8Array | undefined {
  if (start === undefined) return new TextEncoder().encode(rest);
  const head = kept.get(start);
  if (!head) return undefined;
  const tail = new TextEncoder().encode(rest);
  const whole = new Uint8Array(head.length + tail.length);
  whole.set(head);
  whole.set(tail, head.length);
  return whole;
}

describe("a request handed to the shell as the rest after a kept start", () => {
  it.each([
    ["the shell holding every start", () => false],
    ["the shell losing its starts now and then (a restart, eviction)", (i: number) => i % 3 === 2],
  ])("reaches the provider byte for byte: %s", (_, forget) => {
    const kept = new Map<string, Uint8Array>();
    const starts: KeptStarts = { list: [] };
    let stamps = 0;
    let continued = 0;
    // Every send twice, the second unchanged, as a retried or repeated request is.
    const all = sends.flatMap((send) => [send, send]);
    all.forEach((send, i) => {
      if (forget(i)) kept.clear();
      const request = toRequestMessages(send.system, send.messages, send.summary, urls);
      const body = continuedBody(
        chatBodyParts(buildChatBody(provider, { model: "m", messages: request })),
        starts,
        () => `s${stamps++}`,
      );
      // A start the shell does not hold is a miss: the whole body goes instead.
      const bytes = shellJoin(kept, body.start, body.rest) ?? shellJoin(kept, undefined, body.whole())!;
      if (body.start !== undefined && kept.has(body.start)) continued++;
      expect(new TextDecoder().decode(bytes)).toBe(fresh(send, urls));
      expect(body.whole()).toBe(fresh(send, urls));
      // What the shell keeps ends where the messages' closing bracket begins.
      const start = bytes.slice(0, body.keep.bytes);
      expect(new TextDecoder().decode(bytes.slice(body.keep.bytes))).toMatch(/^\]/);
      kept.set(body.keep.stamp, start);
    });
    expect(continued).toBeGreaterThan(all.length / 3);
  });
});
