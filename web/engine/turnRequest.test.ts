import { describe, expect, it } from "vitest";
import { HeldRun } from "../backend/continuedBody";
import {
  buildChatBody,
  chatBodyParts,
  chatBodyText,
  continuedBody,
  holdMessages,
  type KeptStarts,
} from "../provider/providerClient";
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

/**
 * The shell's side: the kept starts as bytes, each body joined from one and what follows it
 * (or, with `at`, the rest with the kept text put in at that byte).
 */
function shellJoin(
  kept: Map<string, Uint8Array>,
  start: string | undefined,
  rest: string,
  at = 0,
): Uint8Array | undefined {
  if (start === undefined) return new TextEncoder().encode(rest);
  const head = kept.get(start);
  const tail = new TextEncoder().encode(rest);
  if (!head || at > tail.length) return undefined;
  const whole = new Uint8Array(head.length + tail.length);
  whole.set(tail.subarray(0, at));
  whole.set(head, at);
  whole.set(tail.subarray(at), at + head.length);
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

/** A shell's store of kept texts shared by the windows, and the client that hands it held runs. */
function heldShell(kept: Map<string, Uint8Array>) {
  let stamps = 0;
  const http = {
    keepsBodyStarts: true,
    fetch: async (_: unknown, init?: RequestInit) => {
      const run = init?.body as unknown as HeldRun;
      expect(run).toBeInstanceOf(HeldRun);
      const bytes = new TextEncoder().encode(run.text);
      expect(run.bytes).toBe(bytes.length);
      kept.set(run.stamp, bytes);
      return new Response(null, { status: 204 });
    },
  };
  return { http, stamp: () => `h${stamps++}` };
}

describe("a chat's history handed to the shell ahead of its first send", () => {
  const history = [first, reply, call, result, unanswered, attached, nudged];
  const opened: Send = { system: "S1", messages: history, summary: { text: "Riassunto", upToId: "a1", at } };
  /** The history's request form as the opened chat holds it: no system prompt, no pictures. */
  const held = (send: Send) => toRequestMessages("", send.messages, send.summary, new Map()).slice(1);

  it.each([
    ["the send that repeats it", (s: Send) => s, "m", true],
    ["another model and system prompt", (s: Send) => ({ ...s, system: "Altro € prompt" }), "altro", true],
    [
      "an edited message (a miss: the whole body)",
      (s: Send) => ({ ...s, messages: s.messages.map((m) => (m === nudged ? { ...m, content: "Nuova" } : m)) }),
      "m",
      false,
    ],
    ["a summary made since", (s: Send) => ({ ...s, summary: { text: "Altro", upToId: "a1", at } }), "m", false],
  ])("reaches the provider byte for byte: %s", async (_, change, model, used) => {
    const kept = new Map<string, Uint8Array>();
    const starts: KeptStarts = { list: [] };
    const { http, stamp } = heldShell(kept);
    expect(await holdMessages(http, provider, held(opened), 1, starts, stamp)).toBe(true);
    const base = change(opened);
    const send = { ...base, messages: [...base.messages, user("u9", "e ora?")] };
    const request = toRequestMessages(send.system, send.messages, send.summary, new Map());
    const bodyOf = buildChatBody(provider, { model, messages: request });
    const body = continuedBody(chatBodyParts(bodyOf), starts, () => "dopo");
    expect(body.start !== undefined).toBe(used);
    const bytes = shellJoin(kept, body.start, body.rest, body.at) ?? shellJoin(kept, undefined, body.whole())!;
    expect(new TextDecoder().decode(bytes)).toBe(JSON.stringify(bodyOf));
    if (used) expect(body.rest.length).toBeLessThan(200);
  });

  it("is used only by the window that handed it over, and missed once the shell lost it", async () => {
    const kept = new Map<string, Uint8Array>();
    const [mine, other]: KeptStarts[] = [{ list: [] }, { list: [] }];
    const { http, stamp } = heldShell(kept);
    await holdMessages(http, provider, held(opened), 1, mine, stamp);
    const send = { ...opened, messages: [...history, user("u9", "e ora?")] };
    const bodyOf = () =>
      buildChatBody(provider, {
        model: "m",
        messages: toRequestMessages(send.system, send.messages, send.summary, new Map()),
      });
    expect(continuedBody(chatBodyParts(bodyOf()), other, () => "b").start).toBeUndefined();
    kept.clear(); // the shell restarted, or kept other starts since
    const body = continuedBody(chatBodyParts(bodyOf()), mine, () => "c");
    expect(body.start).toBe("h0");
    expect(shellJoin(kept, body.start, body.rest, body.at)).toBeUndefined();
    expect(body.whole()).toBe(JSON.stringify(bodyOf()));
  });
});
