import { describe, expect, it } from "vitest";
import { detectContextOverflow, isRetryable, ProviderError, ProviderStreamError } from "./providerErrors";
import { parseChunk, parseModelList, parseUsage } from "./providerParse";
import { usesPromptCache } from "./providerClient";

describe("parseModelList", () => {
  it("takes strings, ids or names, context sizes, later duplicates, sorted", () => {
    const list = parseModelList({
      models: [
        "zeta",
        { name: "named", context_window: 8192 },
        { id: 42 },
        { id: "", name: "ignored" },
        { id: "dup", context_length: 1000 },
        { id: "dup", top_provider: { context_length: 2000 }, context_length: 0 },
      ],
    });
    expect(list).toEqual([{ id: "dup", context: 2000 }, { id: "named", context: 8192 }, { id: "zeta" }]);
    expect(parseModelList({ data: [{ id: "a", max_context_length: 5 }], models: ["b"] })).toEqual([
      { id: "a", context: 5 },
    ]);
    expect(parseModelList(null)).toEqual([]);
  });
});

describe("parseChunk and parseUsage", () => {
  it.each([
    { json: { choices: [] }, chunk: undefined },
    { json: { choices: [{ delta: { content: "" } }] }, chunk: { type: "chunk" } },
    {
      json: { choices: [{ delta: { reasoning_content: "", reasoning: "r" } }] },
      chunk: { type: "chunk", reasoning: "r" },
    },
    {
      json: { choices: [{ message: { content: "m" }, finish_reason: "stop" }] },
      chunk: { type: "chunk", content: "m", finishReason: "stop" },
    },
    {
      json: { choices: [{ delta: { tool_calls: [{ function: { name: "a" } }, { index: 5, id: "x" }] } }] },
      chunk: {
        type: "chunk",
        toolCalls: [
          { index: 0, name: "a" },
          { index: 5, id: "x" },
        ],
      },
    },
  ])("chunk of $json", ({ json, chunk }) => {
    expect(parseChunk(json)).toEqual(chunk);
  });

  it.each([
    { usage: undefined, result: undefined },
    { usage: { completion_tokens: 3 }, result: undefined },
    { usage: { prompt_tokens: 10 }, result: { input: 10, output: 0 } },
    {
      usage: { prompt_tokens: 10, completion_tokens: 2, prompt_tokens_details: { cached_tokens: 8 } },
      result: { input: 10, output: 2, cached: 8 },
    },
    {
      usage: { prompt_tokens: 10, completion_tokens: 2, prompt_cache_hit_tokens: 6 },
      result: { input: 10, output: 2, cached: 6 },
    },
  ])("usage of $usage", ({ usage, result }) => {
    expect(parseUsage({ usage })).toEqual(result);
  });
});

describe("detectContextOverflow", () => {
  it.each([
    {
      text: "This model's maximum context length is 8,192 tokens. However, your messages resulted in 9,000 tokens.",
      result: { ratio: 8192 / 9000 },
    },
    {
      text: "request (5000 tokens) exceeds the available context size (4096 tokens), try increasing it",
      result: { ratio: 4096 / 5000 },
    },
    { text: "prompt is too long: 210000 tokens > 200000 maximum", result: { ratio: 200000 / 210000 } },
    {
      text: "Input validation error: 3000 tokens in the messages, context window 2048 tokens",
      result: { ratio: 2048 / 3000 },
    },
    { text: "Your input exceeds the model's max", result: {} },
    { text: "context_length_exceeded: limit 0 tokens", result: {} },
    { text: "Too many tokens: limit 100 tokens, got 50 tokens of input", result: {} },
    { text: "Rate limit exceeded, retry later", result: undefined },
    { text: "Incorrect API key provided", result: undefined },
  ])("$text", ({ text, result }) => {
    expect(detectContextOverflow(text)).toEqual(result);
  });
});

describe("isRetryable and usesPromptCache", () => {
  it("counts transient failures", () => {
    const statuses = [400, 401, 404, 408, 413, 422, 429, 500, 503];
    expect(statuses.filter((s) => isRetryable(new ProviderError("x", s, "")))).toEqual([408, 429, 500, 503]);
    expect(isRetryable(new ProviderStreamError("x", ""))).toBe(true);
    expect(isRetryable(new TypeError("fetch failed"))).toBe(true);
  });

  it.each([
    { baseUrl: " https://openrouter.ai/api/v1 ", model: "anthropic/claude", cache: true },
    { baseUrl: "https://eu.openrouter.ai/api/v1", model: "~anthropic/claude", cache: true },
    { baseUrl: "https://openrouter.ai/api/v1", model: "Anthropic/claude", cache: false },
    { baseUrl: "https://notopenrouter.ai/v1", model: "anthropic/claude", cache: false },
    { baseUrl: "https://api.example.com/v1", model: "anthropic/claude", cache: false },
    { baseUrl: "not a url", model: "anthropic/claude", cache: false },
  ])("$baseUrl $model", ({ baseUrl, model, cache }) => {
    expect(usesPromptCache({ baseUrl }, model)).toBe(cache);
  });
});
