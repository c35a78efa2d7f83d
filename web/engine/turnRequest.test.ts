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
import { estimateTokens } from "./contextBudget";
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

describe("a history turned into request messages after the one before it", () => {
  const late = answer("b1", "provo", { toolCalls: [{ id: "k1", name: "read_file", arguments: "{}" }] });
  const lateResult = tool("r1", "k1", "arrivato");
  const again = tool("r2", "k1", "ancora");
  const early = tool("r0", "k2", "prima della chiamata");
  const earlyCall = answer("b2", "", { toolCalls: [{ id: "k2", name: "read_file", arguments: "{}" }] });
  const pictures = tool("t9", "c1", "visto", {
    images: [{ file: "images/x/1.png", name: "1.png", mime: "image/png" }],
  });
  const u = (n: number) => user(`q${n}`, `domanda ${n}`);
  const plain = tool("t3", "c1", "contenuto");
  const base = [first, reply, call, plain];
  // Each row: histories sent one after another, as a chat's turns and steps send them.
  it.each<[string, ChatMessage[][]]>([
    ["messages added", [[first], [first, reply, u(1)], [first, reply, u(1), call, result, u(2)]]],
    [
      "a call answered only by a later message",
      [
        [...base, late],
        [...base, late, lateResult, u(1)],
      ],
    ],
    [
      "a call answered twice",
      [
        [...base, late, lateResult],
        [...base, late, lateResult, again, u(1)],
      ],
    ],
    [
      "an answer before its call",
      [
        [...base, early, u(1)],
        [...base, early, u(1), earlyCall, u(2)],
      ],
    ],
    [
      "a call whose answer goes away",
      [
        [...base, late, lateResult, u(1)],
        [...base, late, u(1), u(2)],
      ],
    ],
    [
      "pictures",
      [
        [first, call, pictures],
        [first, call, pictures, reply, u(1)],
        [first, call, pictures, u(2)],
      ],
    ],
    [
      "an edited message",
      [
        [...base, u(1), reply],
        [first, { ...reply, content: "altro" }, call, plain, u(1)],
      ],
    ],
    [
      "an unanswered call",
      [
        [...base, unanswered],
        [...base, unanswered, u(1)],
        [...base, unanswered, u(1), u(2)],
      ],
    ],
  ])("gives what a fresh conversion gives: %s", (_, histories) => {
    const got = histories.map((history) => JSON.stringify(toRequestMessages("S", history, undefined, urls)));
    const want = histories.map((history) =>
      JSON.stringify(toRequestMessages("S", structuredClone(history), undefined, urls)),
    );
    expect(got).toEqual(want);
  });

  it("takes nothing over from a history with pictures read anew", () => {
    const histories = [
      [...base, pictures],
      [...base, pictures, u(1)],
    ];
    const got = [
      toRequestMessages("S", histories[0], undefined, urls),
      toRequestMessages("S", histories[1], undefined, new Map()),
    ];
    expect(JSON.stringify(got[1])).toBe(
      JSON.stringify(toRequestMessages("S", structuredClone(histories[1]), undefined, new Map())),
    );
  });

  it("goes on from the summarised history too", () => {
    const summary = { text: "Riassunto", upToId: "a1", at };
    const histories = [[...base], [...base, u(1)], [...base, u(1), reply]];
    const got = histories.map((h) => JSON.stringify(toRequestMessages("S", h, summary, urls)));
    expect(got).toEqual(
      histories.map((h) => JSON.stringify(toRequestMessages("S", structuredClone(h), summary, urls))),
    );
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
  let pieces = 0;
  const http = {
    keepsBodyStarts: true,
    fetch: async (_: unknown, init?: RequestInit) => {
      const run = init?.body as unknown as HeldRun;
      expect(run).toBeInstanceOf(HeldRun);
      pieces++;
      // A piece that continues the run goes after what is kept of it; a lost start is a miss.
      const before = run.continues ? kept.get(run.stamp) : new Uint8Array(0);
      if (!before) return new Response("", { status: 200 });
      const piece = new TextEncoder().encode(run.text);
      const bytes = new Uint8Array(before.length + piece.length);
      bytes.set(before);
      bytes.set(piece, before.length);
      expect(run.bytes).toBe(bytes.length);
      kept.set(run.stamp, bytes);
      return new Response(null, { status: 204 });
    },
  };
  return { http, stamp: () => `h${stamps++}`, pieces: () => pieces };
}

describe("a chat's history handed to the shell ahead of its first send", () => {
  const history = [first, reply, call, result, unanswered, attached, nudged];
  const opened: Send = { system: "S1", messages: history, summary: { text: "Riassunto", upToId: "a1", at } };
  /** The history's request form as the opened chat holds it: an empty system prompt, no pictures. */
  const held = (send: Send) => toRequestMessages("", send.messages, send.summary, new Map());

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
    expect(await holdMessages(http, provider, held(opened), 1, undefined, starts, stamp)).toBe(true);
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

  it("goes over in pieces, each continuing the one before, and is missed when the shell loses it meanwhile", async () => {
    // Three messages of 150,000 characters: a piece each.
    const big = [0, 1, 2].map((i) => user(`g${i}`, `${i} ${"à".repeat(150_000)}`));
    const kept = new Map<string, Uint8Array>();
    const starts: KeptStarts = { list: [] };
    const { http, stamp, pieces } = heldShell(kept);
    expect(
      await holdMessages(http, provider, toRequestMessages("", big, undefined, new Map()), 1, undefined, starts, stamp),
    ).toBe(true);
    expect(pieces()).toBe(3);
    const bodyOf = buildChatBody(provider, {
      model: "m",
      messages: toRequestMessages("S", [...big, user("g3", "e ora?")], undefined, new Map()),
    });
    const body = continuedBody(chatBodyParts(bodyOf), starts, () => "dopo");
    expect(body.start).toBe("h0");
    expect(new TextDecoder().decode(shellJoin(kept, body.start, body.rest, body.at))).toBe(JSON.stringify(bodyOf));

    // The shell loses the first piece before the second comes: the run is not used.
    const alone: KeptStarts = { list: [] };
    const forgetful = new Map<string, Uint8Array>();
    const shell2 = heldShell(forgetful);
    let calls = 0;
    const dropping = {
      ...shell2.http,
      fetch: async (url: unknown, init?: RequestInit) => {
        if (calls++ === 1) forgetful.clear();
        return shell2.http.fetch(url, init);
      },
    };
    expect(
      await holdMessages(
        dropping,
        provider,
        toRequestMessages("", big, undefined, new Map()),
        1,
        undefined,
        alone,
        shell2.stamp,
      ),
    ).toBe(false);
    expect(alone.list).toEqual([]);

    // A send begins after the first piece: the rest is not handed over, and the run not used.
    const stopped = heldShell(new Map());
    const request = toRequestMessages("", big, undefined, new Map());
    const stop = () => stopped.pieces() > 0;
    expect(await holdMessages(stopped.http, provider, request, 1, stop, alone, stopped.stamp)).toBe(false);
    expect([stopped.pieces(), alone.list.length]).toEqual([1, 0]);
  });

  it("is used only by the window that handed it over, and missed once the shell lost it", async () => {
    const kept = new Map<string, Uint8Array>();
    const [mine, other]: KeptStarts[] = [{ list: [] }, { list: [] }];
    const { http, stamp } = heldShell(kept);
    await holdMessages(http, provider, held(opened), 1, undefined, mine, stamp);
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

describe("estimates and texts of long requests, each going on from the one before", () => {
  const long = Array.from({ length: 80 }, (_, i) => (i % 2 ? answer(`x${i}`, `r ${i} è`) : user(`y${i}`, `d ${i}`)));
  const summary = { text: "Riassunto", upToId: "x1", at };
  // Each send after the one before it: prompts, summaries, edits and shorter histories.
  const sends: Send[] = [
    { system: "S1", messages: long },
    { system: "S1", messages: [...long, user("n1", "e poi?")] },
    { system: "S2 più lungo", messages: [...long, user("n1", "e poi?"), reply] },
    { system: "S2", messages: [...long.slice(0, 70), answer("x70", "cambiata"), ...long.slice(71)] },
    { system: "S2", messages: long, summary },
    { system: "S2", messages: [...long, call, result], summary },
    { system: "S2", messages: long.slice(0, 65) },
    { system: "S2", messages: [long[1], ...long] },
  ];
  it("are those of the whole request made afresh", () => {
    for (const send of sends) {
      const request = toRequestMessages(send.system, send.messages, send.summary, urls);
      const plain = structuredClone(request);
      expect(estimateTokens(request)).toBe(
        Math.ceil(JSON.stringify(plain).replaceAll("data:image/png;base64,AAAA", "").length / 4) +
          1000 * (JSON.stringify(plain).match(/data:image/g)?.length ?? 0),
      );
      expect(sent(send, urls)).toBe(fresh(send, urls));
    }
  });
});
