// The provider client against the fake provider over real HTTP, through the facade's fetch.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  chunk,
  completion,
  errorReply,
  eventsReply,
  failures,
  splitInside,
  sseEvent,
  SSE_DONE,
  startFakeOpenAI,
  streamReply,
  textReply,
  usageChunk,
  type FakeOpenAI,
} from "../../tests/fake-openai";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { messages } from "../texts/index";
import {
  ANSWER_WAIT_MS,
  chatBodyText,
  fetchModelIds,
  fetchModels,
  STREAM_IDLE_MS,
  streamChat,
  type ChatBody,
} from "./providerClient";
import { isRetryable, ProviderError, ProviderStreamError } from "./providerErrors";
import type { ChatRequest, StreamPiece } from "./providerTypes";

let fake: FakeOpenAI;
let facade: NodeFacade;
let provider: { baseUrl: string; apiKey: string };

beforeAll(async () => {
  fake = await startFakeOpenAI();
  facade = createNodeFacade();
});
afterAll(async () => {
  await fake.close();
  facade.dispose();
});
beforeEach(() => {
  fake.requests.length = 0;
  provider = { baseUrl: fake.baseUrl, apiKey: "" };
});

const hello: ChatRequest = { model: "fake-model", messages: [{ role: "user", content: "Ciao" }] };

async function collect(request: ChatRequest = hello, signal?: AbortSignal): Promise<StreamPiece[]> {
  const pieces: StreamPiece[] = [];
  for await (const piece of streamChat(facade, provider, request, signal)) pieces.push(piece);
  return pieces;
}

function joinedText(pieces: StreamPiece[]): StreamPiece[] {
  const out: StreamPiece[] = [];
  for (const piece of pieces) {
    const last = out[out.length - 1];
    const kind = (p: StreamPiece) =>
      p.type === "chunk" && !p.toolCalls && !p.finishReason
        ? p.content === undefined
          ? "reasoning"
          : p.reasoning === undefined
            ? "content"
            : ""
        : "";
    const k = kind(piece);
    if (k && last && kind(last) === k && last.type === "chunk" && piece.type === "chunk")
      out[out.length - 1] = { type: "chunk", [k]: last[k]! + piece[k]! };
    else out.push(piece);
  }
  return out;
}

function text(pieces: StreamPiece[]): string {
  return pieces.map((p) => (p.type === "chunk" ? (p.content ?? "") : "")).join("");
}

async function failure(request: ChatRequest = hello): Promise<unknown> {
  return collect(request).then(
    () => expect.unreachable("the stream should fail"),
    (err: unknown) => err,
  );
}

describe("streamed answers", () => {
  const json = (content: string) => JSON.stringify(chunk({ content }));
  const framing: { name: string; chunks: (string | Uint8Array)[]; text: string }[] = [
    {
      name: "an event split across reads",
      chunks: [
        `data: ${json("Cia").slice(0, 20)}`,
        `${json("Cia").slice(20)}\n`,
        "\n",
        sseEvent(chunk({ content: "o" })),
        SSE_DONE,
      ],
      text: "Ciao",
    },
    {
      name: "multi-byte characters split between reads",
      chunks: splitInside(sseEvent(chunk({ content: "perché 😀 è" })) + SSE_DONE, "é", "😀", "è"),
      text: "perché 😀 è",
    },
    {
      name: "CRLF line ends",
      chunks: [`data: ${json("a")}\r\n\r\n`, `data: ${json("b")}\r\n\r\ndata: [DONE]\r\n\r\n`],
      text: "ab",
    },
    {
      name: "no final blank line and no [DONE] after the finish reason",
      chunks: [sseEvent(chunk({ content: "a" })), `data: ${JSON.stringify(chunk({ content: "b" }, "stop"))}\n`],
      text: "ab",
    },
    {
      name: "data that is not JSON is skipped",
      chunks: ["data: keep-alive\n\n", ": comment\n\n", sseEvent(chunk({ content: "a" })), SSE_DONE],
      text: "a",
    },
  ];

  it.each(framing)("$name", async ({ chunks, text: expected }) => {
    fake.reply("/chat/completions", streamReply(chunks));
    expect(text(await collect())).toBe(expected);
  });

  it("cuts the multi-byte case inside characters indeed", () => {
    const pieces = splitInside("a é 😀", "é", "😀");
    const strict = new TextDecoder("utf-8", { fatal: true });
    expect(
      pieces.map((p) => {
        try {
          strict.decode(p);
          return true;
        } catch {
          return false;
        }
      }),
    ).toEqual([false, false, false]);
  });

  it("yields routed, reasoning under both names, tool-call fragments, finish reason and usage in order", async () => {
    fake.reply(
      "/chat/completions",
      eventsReply(
        [
          chunk({ role: "assistant", reasoning_content: "Penso" }),
          chunk({ reasoning: " ancora" }),
          chunk({ reasoning_content: "", reasoning: "!" }),
          chunk({
            tool_calls: [{ index: 0, id: "call_1", type: "function", function: { name: "read_file", arguments: "" } }],
          }),
          chunk({ tool_calls: [{ index: 0, function: { arguments: '{"path":' } }] }),
          chunk({ tool_calls: [{ function: { arguments: '"a.txt"}' } }] }),
          chunk({}, "tool_calls"),
          usageChunk(100, 20, 64),
        ],
        { headers: { "x-routed-via": "  anthropic/claude\t via \t\t Bedrock  " } },
      ),
    );
    // Text pieces of events that arrive in one read may come joined; compare them joined.
    expect(joinedText(await collect())).toEqual([
      { type: "routed", routedVia: "anthropic/claude via Bedrock" },
      { type: "chunk", reasoning: "Penso ancora!" },
      { type: "chunk", toolCalls: [{ index: 0, id: "call_1", name: "read_file", arguments: "" }] },
      { type: "chunk", toolCalls: [{ index: 0, arguments: '{"path":' }] },
      { type: "chunk", toolCalls: [{ index: 0, arguments: '"a.txt"}' }] },
      { type: "chunk", finishReason: "tool_calls" },
      { type: "usage", usage: { input: 100, output: 20, cached: 64 } },
    ]);
  });

  it("joins the text of events that arrive in one read, keeping other pieces apart", async () => {
    const events = [
      chunk({ content: "a" }),
      chunk({ content: "b" }),
      chunk({ reasoning: "r" }),
      chunk({ content: "c" }, "stop"),
      usageChunk(1, 2),
    ];
    fake.reply("/chat/completions", streamReply([events.map(sseEvent).join("") + SSE_DONE]));
    expect(await collect()).toEqual([
      { type: "chunk", content: "ab" },
      { type: "chunk", reasoning: "r" },
      { type: "chunk", content: "c", finishReason: "stop" },
      { type: "usage", usage: { input: 1, output: 2 } },
    ]);
  });

  it("reads a JSON answer given instead of a stream", async () => {
    fake.reply("/chat/completions", { body: completion("Tutto qui.", { prompt: 9, completion: 3 }) });
    expect(await collect()).toEqual([
      { type: "chunk", content: "Tutto qui.", finishReason: "stop" },
      { type: "usage", usage: { input: 9, output: 3 } },
    ]);
  });

  it("ends with a stream error after the pieces already given", async () => {
    const cases = [
      { error: { message: "overloaded", type: "server_error" }, message: "overloaded" },
      { error: "boom", message: "Errore dal provider" },
    ];
    for (const { error, message } of cases) {
      const event = JSON.stringify({ error });
      fake.reply("/chat/completions", streamReply([sseEvent(chunk({ content: "a" })), `data: ${event}\n\n`, SSE_DONE]));
      const seen: StreamPiece[] = [];
      const err = await (async () => {
        for await (const piece of streamChat(facade, provider, hello)) seen.push(piece);
      })().catch((e: unknown) => e);
      expect(text(seen)).toBe("a");
      expect(err).toBeInstanceOf(ProviderStreamError);
      expect(err).toMatchObject({ message, raw: event });
      expect(isRetryable(err)).toBe(true);
    }
  });
});

describe("requests", () => {
  it("addresses the same endpoint whatever blanks and slashes surround the base URL, and sends only the two headers", async () => {
    provider = { baseUrl: `  ${fake.baseUrl}///  `, apiKey: "  sk-test  " };
    fake.reply("/chat/completions", textReply(["ok"]));
    await collect();
    provider = { baseUrl: fake.baseUrl, apiKey: "   " };
    fake.reply("/chat/completions", textReply(["ok"]));
    await collect();
    const [withKey, withoutKey] = fake.requests;
    expect(withKey.path).toBe("/chat/completions");
    expect(withKey.headers.authorization).toBe("Bearer sk-test");
    expect(withKey.headers["content-type"]).toBe("application/json");
    expect(withoutKey.headers.authorization).toBeUndefined();
  });

  it("builds the body with parameters first, the answer format, and no empty tool list", async () => {
    const format = {
      type: "json_schema" as const,
      json_schema: { name: "r", schema: { type: "object" }, strict: true },
    };
    fake.reply("/chat/completions", textReply(["{}"]), textReply(["ok"]));
    await collect({ ...hello, tools: [], params: { temperature: 0.2, top_k: 40 }, responseFormat: format });
    const tool = {
      type: "function" as const,
      function: { name: "f", description: "d", parameters: { type: "object", properties: {}, required: [] } },
    };
    await collect({ ...hello, tools: [tool] });
    const [first, second] = fake.requests;
    expect(first.body).toBe(
      JSON.stringify({
        temperature: 0.2,
        top_k: 40,
        model: "fake-model",
        messages: hello.messages,
        stream: true,
        stream_options: { include_usage: true },
        response_format: format,
      }),
    );
    expect(Object.keys(second.json as object)).toEqual(["model", "messages", "tools", "stream", "stream_options"]);
  });

  it("writes the body as JSON.stringify does, also once its messages' texts are kept", () => {
    const kept: ChatBody["messages"] = [
      { role: "system", content: "s" },
      { role: "user", content: 'a "b"\n€ 😀' },
      {
        role: "assistant",
        content: null,
        tool_calls: [{ id: "c", type: "function", function: { name: "f", arguments: "{}" } }],
      },
    ];
    const bodies: ChatBody[] = [
      { model: "m", messages: [], stream: true },
      { model: "m", messages: kept, stream: true, stream_options: { include_usage: true } },
      {
        ...{ temperature: 0.2, nothing: undefined },
        model: "m",
        messages: kept,
        tools: undefined,
        stream: true,
      } as ChatBody,
      { model: "m", messages: [...kept, { role: "user", content: "altro" }], stream: true },
    ];
    for (const body of bodies) expect(chatBodyText(body)).toBe(JSON.stringify(body));
  });
});

describe("failures", () => {
  const body = (s: string) => s;
  const cases: {
    name: string;
    replies: Parameters<FakeOpenAI["reply"]>[1][];
    request?: ChatRequest;
    status: number;
    message: string;
    retryable: boolean;
  }[] = [
    {
      name: "401 with the key hint",
      replies: [failures.unauthorized()],
      status: 401,
      message: "Errore 401: Incorrect API key provided: sk-fake.. Controlla la chiave API.",
      retryable: false,
    },
    {
      name: "404 with the address hint",
      replies: [failures.notFound()],
      status: 404,
      message:
        "Errore 404: The model `nope` does not exist or you do not have access to it.. Controlla l'URL base del provider e il nome del modello.",
      retryable: false,
    },
    {
      name: "422 twice, with the format and parameter hints",
      replies: [failures.unprocessable(), failures.unprocessable()],
      request: { ...hello, params: { top_k: 3 }, responseFormat: { type: "json_schema", json_schema: { name: "x" } } },
      status: 422,
      message: `Errore 422: ${JSON.stringify(failures.unprocessable().body)}.${messages.schema.rejected}${messages.params.rejected}`,
      retryable: false,
    },
    {
      name: "400 overflow: the overflow text replaces the hints",
      replies: [failures.overflow(), failures.overflow()],
      request: { ...hello, params: { top_k: 3 }, responseFormat: { type: "json_schema", json_schema: { name: "x" } } },
      status: 400,
      message: `Errore 400: ${(failures.overflow().body as { error: { message: string } }).error.message}.${messages.context.overflow}`,
      retryable: false,
    },
    {
      name: "413 HTML page: the page's start is the detail",
      replies: [failures.payloadTooLarge()],
      status: 413,
      message: `Errore 413: ${body(failures.payloadTooLarge().body)}.`,
      retryable: false,
    },
    {
      name: "empty body: the status text",
      replies: [{ status: 502, statusText: "Bad Gateway" }],
      status: 502,
      message: "Errore 502: Bad Gateway.",
      retryable: true,
    },
    {
      name: "503 is transient",
      replies: [failures.overloaded()],
      status: 503,
      message: "Errore 503: The server is overloaded, please try again later..",
      retryable: true,
    },
    {
      name: "top-level message",
      replies: [{ status: 429, body: { message: "slow down" } }],
      status: 429,
      message: "Errore 429: slow down.",
      retryable: true,
    },
  ];

  it.each(cases)("$name", async ({ replies, request, status, message, retryable }) => {
    fake.reply("/chat/completions", ...replies);
    const err = await failure(request);
    expect(err).toBeInstanceOf(ProviderError);
    expect(err).toMatchObject({ status, message });
    expect(isRetryable(err)).toBe(retryable);
    expect(fake.requests).toHaveLength(replies.length);
  });

  it("keeps the raw body, or the status text when there is none", async () => {
    fake.reply("/chat/completions", failures.payloadTooLarge(), { status: 500, statusText: "Internal Server Error" });
    expect(await failure()).toMatchObject({ raw: failures.payloadTooLarge().body });
    expect(await failure()).toMatchObject({ raw: "Internal Server Error" });
  });

  it("resends once after a 400, without the streaming options, and streams the second answer", async () => {
    fake.reply("/chat/completions", failures.badRequest(), textReply(["Ci", "ao"]));
    expect(text(await collect())).toBe("Ciao");
    const [first, second] = fake.requests.map((r) => r.json as Record<string, unknown>);
    expect(first.stream_options).toEqual({ include_usage: true });
    expect(second).not.toHaveProperty("stream_options");
    expect(second.stream).toBe(true);
  });

  it("passes the fetch's own error on for an unreachable provider", async () => {
    provider = { baseUrl: "http://127.0.0.1:1/v1", apiKey: "" };
    const err = await failure();
    expect(err).not.toBeInstanceOf(ProviderError);
    expect(isRetryable(err)).toBe(true);
  });
});

describe("cancellation", () => {
  const slow = () =>
    streamReply([sseEvent(chunk({ content: "uno" })), sseEvent(chunk({ content: "due" }))], {
      hang: true,
      pauseMs: 20,
    });

  it("aborting the signal ends the sequence with the abort and closes the connection", async () => {
    fake.reply("/chat/completions", slow());
    const controller = new AbortController();
    const seen: string[] = [];
    const err = await (async () => {
      for await (const piece of streamChat(facade, provider, hello, controller.signal)) {
        if (piece.type === "chunk" && piece.content) seen.push(piece.content);
        controller.abort();
      }
    })().catch((e: unknown) => e);
    expect(seen.join("")).toMatch(/^uno/);
    expect((err as Error).name).toBe("AbortError");
    await fake.waitForDisconnect(1);
  });

  it("leaving the loop early cancels the answer's body", async () => {
    fake.reply("/chat/completions", slow());
    for await (const piece of streamChat(facade, provider, hello)) {
      if (piece.type === "chunk") break;
    }
    await fake.waitForDisconnect(2);
  });
});

describe("a provider that goes quiet", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  // The pieces that arrive before the provider goes quiet, then what ends the sequence.
  async function untilQuiet(arrivals: number): Promise<{ pieces: StreamPiece[]; err: unknown }> {
    const pieces: StreamPiece[] = [];
    const stream = streamChat(facade, provider, hello);
    for (let i = 0; i < arrivals; i++) {
      const next = await stream.next();
      if (!next.done) pieces.push(next.value);
    }
    // Only the wait that follows runs on the fake clock: the provider sent all it will send.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const ending = stream.next().then(
      () => undefined,
      (e: unknown) => e,
    );
    await vi.advanceTimersByTimeAsync(STREAM_IDLE_MS - 1_000);
    const early = await Promise.race([ending, Promise.resolve("waiting")]);
    await vi.advanceTimersByTimeAsync(ANSWER_WAIT_MS);
    const err = await ending;
    expect(early).toBe("waiting");
    return { pieces, err };
  }

  it("gives up a stream that stays quiet mid-answer or mid tool call, keeping what came, and lets the peer go", async () => {
    for (const [event, seen] of [
      [chunk({ content: "Mezza risp" }), { type: "chunk", content: "Mezza risp" }],
      [
        chunk({ tool_calls: [{ index: 0, id: "c1", function: { name: "read_file", arguments: '{"pa' } }] }),
        { type: "chunk", toolCalls: [{ index: 0, id: "c1", name: "read_file", arguments: '{"pa' }] },
      ],
    ] as const) {
      fake.reply("/chat/completions", streamReply([sseEvent(event)], { hang: true }));
      const { pieces, err } = await untilQuiet(1);
      vi.useRealTimers();
      expect(pieces).toEqual([seen]);
      expect(err).toBeInstanceOf(ProviderStreamError);
      expect((err as Error).message).toBe(messages.limits.providerQuiet(STREAM_IDLE_MS / 1000));
      expect(isRetryable(err)).toBe(true);
    }
    await fake.waitForDisconnect(2);
  });

  // An error answer's body is read under the same bound as an answer: one that stalls still
  // ends as the error of its status.
  it("gives up the body of an error answer that stalls", async () => {
    fake.reply("/chat/completions", { status: 503, chunks: ['{"error": {"mess'], hang: true });
    const { err } = await untilQuiet(0);
    vi.useRealTimers();
    expect(err).toBeInstanceOf(ProviderError);
    expect((err as ProviderError).status).toBe(503);
    expect(isRetryable(err)).toBe(true);
    await fake.waitForDisconnect(3);
  });

  it("gives up a provider that never begins its answer", async () => {
    fake.reply("/chat/completions", { silent: true });
    const { pieces, err } = await untilQuiet(0);
    vi.useRealTimers();
    expect(pieces).toEqual([]);
    expect((err as Error).message).toBe(messages.limits.providerNoAnswer(ANSWER_WAIT_MS / 1000));
    expect(isRetryable(err)).toBe(true);
    await fake.waitForDisconnect(3);
  });
});

describe("where an answer ends", () => {
  /** The pieces that came and the error that ended the sequence, if any. */
  async function outcome(): Promise<{ pieces: StreamPiece[]; err: unknown }> {
    const pieces: StreamPiece[] = [];
    const err = await (async () => {
      for await (const piece of streamChat(facade, provider, hello)) pieces.push(piece);
    })().then(
      () => undefined,
      (e: unknown) => e,
    );
    return { pieces, err };
  }

  const mezza = sseEvent(chunk({ content: "Mezza" }));
  const usage = sseEvent({ ...chunk({ content: " risposta" }), usage: { prompt_tokens: 3, completion_tokens: 2 } });
  const quoted = sseEvent(chunk({ content: 'scrivi "data: [DONE]" e poi [DONE]' }));

  // The transport says a body was cut (here Node's fetch, in the program the shell's client):
  // whatever the events said before, the answer is a retryable cut after the pieces that came.
  it.each([
    ["a connection closed inside a chunked body", [mezza], "close"],
    ["a reset", [mezza], "reset"],
    ["usage in every event, then a cut", [mezza, usage], "close"],
    ["a [DONE] quoted inside an event's text, then a cut", [mezza, quoted], "close"],
  ] as const)("%s is a cut", async (_what, chunks, cut) => {
    fake.reply("/chat/completions", streamReply([...chunks], { cut, pauseMs: 50 }));
    const { pieces, err } = await outcome();
    expect(text(pieces).startsWith("Mezza")).toBe(true);
    expect(err).toBeInstanceOf(ProviderStreamError);
    expect((err as Error).message).toMatch(/^La risposta del provider si è interrotta prima della fine/);
    expect(isRetryable(err)).toBe(true);
  });

  // A body that ended whole is the whole answer, markers or none; the answer also ends at its
  // "[DONE]", and nothing after it is read or waited for.
  it.each([
    ["a body that ends whole with no finish reason, usage or [DONE]", [mezza], {}],
    ["a body that ends whole inside an unfinished last event", [mezza, 'data: {"choices":[{"del'], {}],
    ["[DONE] then a long comment", [mezza, SSE_DONE, `: ${"x".repeat(500)}\n\n`], {}],
    ["[DONE] then the body held open", [mezza, SSE_DONE], { hang: true }],
    ["[DONE] then pings on a body held open", [mezza, SSE_DONE, ": ping\n\n", ": ping\n\n"], { hang: true }],
    [
      "[DONE] then an error event and a cut",
      [mezza, SSE_DONE + sseEvent({ error: { message: "no" } })],
      { cut: "close" },
    ],
  ] as const)("%s is whole", async (_what, chunks, extra) => {
    fake.reply("/chat/completions", streamReply([...chunks], { ...extra, pauseMs: 20 }));
    const { pieces, err } = await outcome();
    expect(err).toBeUndefined();
    expect(text(pieces)).toBe("Mezza");
    expect(fake.requests).toHaveLength(1);
    // A body held open after "[DONE]" is let go.
    if ("hang" in extra) await fake.waitForDisconnect(1);
  });

  it("a 200 whose JSON is only an error object is that error", async () => {
    fake.reply("/chat/completions", { body: { error: { message: "quota esaurita", code: 429 } } });
    const err: unknown = await collect().catch((e: unknown) => e);
    expect(err).toBeInstanceOf(ProviderStreamError);
    expect((err as Error).message).toBe("quota esaurita");
    fake.reply("/models", { body: { error: "chiave scaduta" } });
    await expect(fetchModels(facade, provider)).rejects.toThrow("chiave scaduta");
  });
});

describe("model lists", () => {
  it("lists and sorts the models of /models through the same address and headers", async () => {
    fake.models = [{ id: "zeta", context_length: 4096 }, { id: "alfa" }, "beta"];
    provider = { baseUrl: `${fake.baseUrl}/`, apiKey: "k" };
    expect(await fetchModels(facade, provider)).toEqual([
      { id: "alfa" },
      { id: "beta" },
      { id: "zeta", context: 4096 },
    ]);
    expect(await fetchModelIds(facade, provider)).toEqual(["alfa", "beta", "zeta"]);
    expect(fake.requests[0]).toMatchObject({ method: "GET", path: "/models", headers: { authorization: "Bearer k" } });
  });

  it("fails with the provider error, or with the JSON reader's error for a body that is not JSON", async () => {
    fake.reply("/models", failures.unauthorized(), {
      body: "<html>proxy</html>",
      headers: { "content-type": "text/html" },
    });
    await expect(fetchModels(facade, provider)).rejects.toMatchObject({ status: 401 });
    await expect(fetchModels(facade, provider)).rejects.toBeInstanceOf(SyntaxError);
  });

  it("sends errorReply bodies in the OpenAI error shape", () => {
    expect(errorReply(400, "x").body).toEqual({
      error: { message: "x", type: "invalid_request_error", param: null, code: null },
    });
  });
});
