// Independent checks with the official `openai` package: the bodies our client builds fit its
// request types, and its own stream reader reads the fake's answers as our client does, so the
// fake speaks what real servers speak.
import OpenAI from "openai";
import type { ChatCompletionCreateParamsStreaming } from "openai/resources/chat/completions";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildChatBody, streamChat } from "../../web/provider/providerClient";
import type { ChatRequest, StreamPiece } from "../../web/provider/providerTypes";
import { createNodeFacade, type NodeFacade } from "../support/node-facade";
import {
  chunk,
  completion,
  eventsReply,
  sseEvent,
  SSE_DONE,
  splitInside,
  startFakeOpenAI,
  streamReply,
  usageChunk,
  type FakeOpenAI,
  type ScriptedReply,
} from "./index";

let fake: FakeOpenAI;
let facade: NodeFacade;
let client: OpenAI;

beforeAll(async () => {
  fake = await startFakeOpenAI();
  facade = createNodeFacade();
  client = new OpenAI({ baseURL: fake.baseUrl, apiKey: "sk-fake", maxRetries: 0 });
});
afterAll(async () => {
  await fake.close();
  facade.dispose();
});

// Every message shape, tools, parameters and an answer format in one request.
const request: ChatRequest = {
  model: "fake-model",
  messages: [
    { role: "system", content: "Sei Pelmora." },
    {
      role: "user",
      content: [
        { type: "text", text: "Guarda" },
        { type: "image_url", image_url: { url: "data:image/png;base64,AA==" } },
      ],
    },
    {
      role: "assistant",
      content: null,
      tool_calls: [{ id: "c1", type: "function", function: { name: "read_file", arguments: "{}" } }],
    },
    { role: "tool", tool_call_id: "c1", content: "testo" },
  ],
  tools: [
    {
      type: "function",
      function: {
        name: "read_file",
        description: "Legge",
        parameters: { type: "object", properties: {}, required: [] },
      },
    },
  ],
  params: { temperature: 0.5 },
  responseFormat: { type: "json_schema", json_schema: { name: "r", schema: { type: "object" }, strict: true } },
};

describe("request bodies", () => {
  it("fit the package's streaming request type", () => {
    // The assignment is the check: it fails to compile when our body drifts from the API.
    const body: ChatCompletionCreateParamsStreaming = buildChatBody({ baseUrl: fake.baseUrl, apiKey: "" }, request);
    expect(body.stream).toBe(true);
  });
});

async function viaPackage(reply: ScriptedReply) {
  fake.reply("/chat/completions", reply);
  const stream = await client.chat.completions.create({
    model: "fake-model",
    messages: [{ role: "user", content: "Ciao" }],
    stream: true,
    stream_options: { include_usage: true },
  });
  let content = "";
  const args: string[] = [];
  let usage: unknown;
  for await (const event of stream) {
    const delta = event.choices[0]?.delta;
    content += delta?.content ?? "";
    for (const call of delta?.tool_calls ?? [])
      args[call.index] = (args[call.index] ?? "") + (call.function?.arguments ?? "");
    if (event.usage) usage = { input: event.usage.prompt_tokens, output: event.usage.completion_tokens };
  }
  return { content, args, usage };
}

async function viaClient(reply: ScriptedReply) {
  fake.reply("/chat/completions", reply);
  let content = "";
  const args: string[] = [];
  let usage: unknown;
  const pieces: StreamPiece[] = [];
  for await (const piece of streamChat(
    facade,
    { baseUrl: fake.baseUrl, apiKey: "" },
    { model: "fake-model", messages: [] },
  )) {
    pieces.push(piece);
    if (piece.type === "chunk") {
      content += piece.content ?? "";
      for (const call of piece.toolCalls ?? []) args[call.index] = (args[call.index] ?? "") + (call.arguments ?? "");
    }
    if (piece.type === "usage") usage = { input: piece.usage.input, output: piece.usage.output };
  }
  return { content, args, usage };
}

describe("the fake's streams read by the package", () => {
  const text = sseEvent(chunk({ role: "assistant", content: "perché " })) + sseEvent(chunk({ content: "😀 sì" }));
  const scripts: { name: string; reply: () => ScriptedReply }[] = [
    {
      name: "characters split between reads, then usage and [DONE]",
      reply: () => streamReply([...splitInside(text, "é", "😀"), sseEvent(usageChunk(7, 3)), SSE_DONE]),
    },
    {
      name: "CRLF framing",
      reply: () =>
        streamReply([text.replaceAll("\n", "\r\n"), sseEvent(usageChunk(7, 3)).replaceAll("\n", "\r\n"), SSE_DONE]),
    },
    {
      name: "tool-call fragments",
      reply: () =>
        eventsReply([
          chunk({ tool_calls: [{ index: 0, id: "c1", type: "function", function: { name: "f", arguments: '{"a"' } }] }),
          chunk({ tool_calls: [{ index: 0, function: { arguments: ":1}" } }] }),
          chunk({ tool_calls: [{ index: 1, id: "c2", type: "function", function: { name: "g", arguments: "{}" } }] }),
          chunk({}, "tool_calls"),
          usageChunk(5, 2),
        ]),
    },
  ];

  it.each(scripts)("$name", async ({ reply }) => {
    const theirs = await viaPackage(reply());
    const ours = await viaClient(reply());
    expect(ours).toEqual(theirs);
    expect(theirs.usage).toBeDefined();
    expect(theirs.content + theirs.args.join("")).not.toBe("");
  });

  it("a whole JSON answer is a valid chat completion for the package", async () => {
    fake.reply("/chat/completions", { body: completion("Fatto.", { prompt: 4, completion: 2 }) });
    const answer = await client.chat.completions.create({
      model: "fake-model",
      messages: [{ role: "user", content: "?" }],
    });
    expect(answer.choices[0].message.content).toBe("Fatto.");
    expect(fake.requests.at(-1)?.json).toMatchObject({ model: "fake-model" });
  });
});
