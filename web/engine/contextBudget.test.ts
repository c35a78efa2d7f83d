import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeOpenAI, textReply, type FakeOpenAI } from "../../tests/fake-openai";
import type { ChatMessage, ChatRecord, UserMessage } from "../storage/records";
import {
  compactChat,
  contextUsage,
  estimateTokens,
  findCompactionCut,
  overflowBudget,
  requestBudget,
  shouldCompact,
  trimRequest,
} from "./contextBudget";
import type { ProviderMessage } from "../provider/providerTypes";
import { makeToolSpec } from "../tools/tool";

const MARK = "\n[… accorciato per spazio: se serve, ripeti la lettura]\n";
const tool = (id: string, content: string): ProviderMessage => ({ role: "tool", tool_call_id: id, content });

describe("estimate and budget", () => {
  it("counts characters ÷ 4 and every inline image as 1,000 tokens", () => {
    const big = `data:image/png;base64,${"A".repeat(50_000)}`;
    const message: ProviderMessage = {
      role: "user",
      content: [
        { type: "text", text: "hi" },
        { type: "image_url", image_url: { url: big } },
        { type: "image_url", image_url: { url: big } },
      ],
    };
    const withoutImages = JSON.stringify([message]).replaceAll(big, "");
    expect(estimateTokens([message])).toBe(Math.ceil(withoutImages.length / 4) + 2000);
    const definitions = [makeToolSpec("t", "d", {})];
    expect(requestBudget(undefined, Infinity, definitions)).toBe(Infinity);
    expect(requestBudget(1000, Infinity, definitions)).toBe(850 - Math.ceil(JSON.stringify(definitions).length / 4));
    expect(requestBudget(1000, 500, [])).toBe(500);
    expect([overflowBudget(1000, undefined), overflowBudget(1000, 0.95), overflowBudget(1000, 0.5)]).toEqual([
      630, 810, 450,
    ]);
  });
});

describe("trimRequest", () => {
  const results = (n: number, size: number) => Array.from({ length: n }, (_, i) => tool(`c${i}`, "r".repeat(size)));

  it("touches nothing with fewer tool results than protected", () => {
    const request = results(5, 5000);
    expect(trimRequest(request, 10, 6)).toMatchObject({ trimmed: 0, request });
  });

  it("shortens the oldest results before the protected ones, only while over budget", () => {
    const request: ProviderMessage[] = [{ role: "system", content: "s" }, ...results(9, 4000)];
    const budget = estimateTokens(request) - 1500;
    const { request: out, trimmed, masked } = trimRequest(request, budget, 6);
    expect(trimmed).toBe(2);
    expect([...masked]).toEqual(["c0", "c1"]);
    expect((out[1] as { content: string }).content).toBe("r".repeat(150) + MARK + "r".repeat(150));
    expect(out[3]).toBe(request[3]);
    expect((request[1] as { content: string }).content).toHaveLength(4000);
    const all = trimRequest(request, 0, 2);
    expect(all.trimmed).toBe(7);
  });

  it("keeps 600-character entries and rewrites long call arguments", () => {
    const args = JSON.stringify({ path: "a", content: "x".repeat(700), n: 1 });
    const request: ProviderMessage[] = [
      tool("a", "y".repeat(600)),
      {
        role: "assistant",
        content: null,
        tool_calls: [
          { id: "w", type: "function", function: { name: "write_file", arguments: args } },
          { id: "v", type: "function", function: { name: "x", arguments: "not json".repeat(100) } },
        ],
      },
      ...results(6, 10),
    ];
    const { request: out, trimmed } = trimRequest(request, 0, 6);
    expect(trimmed).toBe(1);
    expect(out[0]).toBe(request[0]);
    const calls = (out[1] as { tool_calls: { function: { arguments: string } }[] }).tool_calls;
    expect(JSON.parse(calls[0].function.arguments)).toEqual({
      path: "a",
      content: "x".repeat(150) + MARK + "x".repeat(150),
      n: 1,
    });
    expect(calls[1].function.arguments).toBe("{}");
  });
});

describe("trimRequest at a 4,096-token window", () => {
  const budget = requestBudget(4096, Infinity, []);
  const user = (text: string): ProviderMessage => ({ role: "user", content: text });
  const sized = (sizes: number[]) => sizes.map((size, i) => tool(`c${i}`, "r".repeat(size)));
  const shortened = (out: ProviderMessage[]) =>
    out.flatMap((m) => (m.role === "tool" && m.content.includes(MARK) ? [m.tool_call_id] : []));

  // Each row: the request, the protected count, which results are shortened. Shortening only
  // ever touches old tool results; what it cannot save goes out over budget, every message kept.
  it.each([
    { name: "five results far over budget: none", request: sized([4000, 4000, 4000, 4000, 4000]), shorten: [] },
    {
      name: "seven results: only those before the sixth-last",
      request: sized([4000, 4000, 4000, 4000, 4000, 4000, 4000]),
      shorten: ["c0"],
    },
    {
      name: "oldest first, and only while over budget",
      request: [
        ...sized([20_000, 20_000, 8_000]),
        ...sized([9, 9, 9, 9, 9, 9]).map((m, i) => ({ ...m, tool_call_id: `k${i}` })),
      ],
      shorten: ["c0", "c1"],
      fits: true,
    },
    {
      name: "600 characters stay, 601 are shortened",
      request: [
        ...sized([600, 601]),
        user("x".repeat(20_000)),
        ...sized([9, 9, 9, 9, 9, 9]).map((m, i) => ({ ...m, tool_call_id: `k${i}` })),
      ],
      shorten: ["c1"],
    },
    {
      name: "after an overflow answer only the last two are protected",
      request: sized([4000, 4000, 4000, 4000, 4000, 4000, 4000]),
      protect: 2,
      shorten: ["c0", "c1", "c2", "c3"],
      fits: true,
    },
  ])("$name", ({ request, protect, shorten, fits }) => {
    const questions = [user("prima"), ...request, user("ultima")];
    const out = trimRequest(questions, budget, protect ?? 6);
    expect(shortened(out.request)).toEqual(shorten);
    expect(out.trimmed).toBe(shorten.length);
    expect([...out.masked]).toEqual(shorten);
    expect(out.request).toHaveLength(questions.length);
    expect(out.request.filter((m) => m.role === "user")).toEqual(questions.filter((m) => m.role === "user"));
    expect(estimateTokens(out.request) <= budget).toBe(fits ?? false);
  });

  it("counts two inline images as 2,000 tokens whatever their size", () => {
    const image = (bytes: number) => ({
      type: "image_url" as const,
      image_url: { url: `data:image/png;base64,${"A".repeat(bytes)}` },
    });
    const small: ProviderMessage = { role: "user", content: [image(10), image(10)] };
    const large: ProviderMessage = { role: "user", content: [image(500_000), image(10)] };
    expect(estimateTokens([small])).toBe(estimateTokens([large]));
    expect(estimateTokens([small]) - estimateTokens([{ role: "user", content: [] }])).toBeGreaterThanOrEqual(2000);
  });
});

describe("compaction", () => {
  const user = (id: string): UserMessage => ({ id, role: "user", content: `u${id}`, createdAt: 0 });
  const answer = (id: string, extra: object = {}): ChatMessage => ({
    id,
    role: "assistant",
    content: `a${id}`,
    model: "m",
    createdAt: 10,
    ...extra,
  });

  it("finds where to cut", () => {
    const six = [user("1"), answer("2"), user("3"), answer("4"), user("5"), answer("6")];
    expect(findCompactionCut(six)).toBe(-1);
    expect(findCompactionCut([...six, user("7"), answer("8")])).toBe(1);
    expect(
      findCompactionCut([
        user("0"),
        answer("1"),
        answer("2"),
        user("3"),
        answer("4"),
        answer("5"),
        answer("6"),
        answer("7"),
      ]),
    ).toBe(-1);
  });

  it("hides the context figure behind a newer summary", () => {
    const chat = { messages: [user("1"), answer("2", { usage: { input: 1, output: 1, context: 900 } })] } as ChatRecord;
    expect(contextUsage(chat, 1000)).toEqual({ used: 900, ratio: 0.9 });
    expect(contextUsage(chat, 0)).toBeUndefined();
    expect(contextUsage({ ...chat, summary: { text: "s", upToId: "1", at: 11 } }, 1000)).toBeUndefined();
  });

  it("compacts before a turn from the answer's figure, or from an estimate when no answer gave one", () => {
    const long = (id: string) => ({ ...user(id), content: "x".repeat(400) });
    const eight = [long("1"), answer("2"), long("3"), answer("4"), long("5"), answer("6"), long("7"), answer("8")];
    const chat = (messages: ChatMessage[], extra: Partial<ChatRecord> = {}) => ({ messages, ...extra }) as ChatRecord;
    const cases: [string, ChatRecord, boolean][] = [
      ["estimate over 85 % of the window", chat(eight), true],
      [
        "estimate of the part after the summary under it",
        chat(eight, { summary: { text: "s", upToId: "5", at: 11 } }),
        false,
      ],
      [
        "a low figure of the last answer wins over the estimate",
        chat([...eight.slice(0, 7), answer("8", { usage: { input: 1, output: 1, context: 10 } })]),
        false,
      ],
      ["no cut, however long", chat(eight.slice(0, 6)), false],
      [
        "no cut past the summary: nothing new to compact",
        chat(
          eight.map((m) => ({ ...m, content: "x".repeat(900) })),
          { summary: { text: "s", upToId: "2", at: 11 } },
        ),
        false,
      ],
    ];
    for (const [name, record, expected] of cases) expect(shouldCompact(record, 400), name).toBe(expected);
  });

  describe("through the provider", () => {
    let fake: FakeOpenAI;
    beforeAll(async () => (fake = await startFakeOpenAI()));
    afterAll(() => fake.close());

    const chat: ChatRecord = {
      id: "c",
      title: "t",
      createdAt: 0,
      updatedAt: 0,
      messages: [
        { ...user("1"), attachments: [{ name: "a.txt", size: 1, readable: true, content: "x" }] },
        answer("2", { toolCalls: [{ id: "k", name: "read_file", arguments: '{"path":"a"}' }] }),
        { id: "3", role: "tool", toolCallId: "k", toolName: "read_file", content: "z".repeat(1600), createdAt: 0 },
        user("4"),
        answer("5"),
        user("6"),
        answer("7"),
        user("8"),
        answer("9"),
      ],
    };

    it("summarises the older messages and stores the summary trimmed", async () => {
      fake.reply("/chat/completions", textReply(["  Riassunto ", "breve  "]));
      const provider = { baseUrl: fake.baseUrl, apiKey: "" };
      const out = await compactChat({ fetch }, chat, provider, "m");
      expect(out.summary).toMatchObject({ text: "Riassunto breve", upToId: "3" });
      const sent = fake.requests.at(-1)?.json as { messages: { role: string; content: string }[]; tools?: unknown };
      expect(sent.tools).toBeUndefined();
      expect(sent.messages[0].content).toMatch(/^Riassumi la conversazione seguente/);
      expect(sent.messages[1].content).toBe(
        'UTENTE: u1 [file allegati: a.txt]\n\nASSISTENTE: a2\n[strumenti: read_file({"path":"a"})]\n\n' +
          `RISULTATO read_file: ${"z".repeat(750)}\n[…]\n${"z".repeat(750)}`,
      );
      await expect(compactChat({ fetch }, out, provider, "m")).rejects.toThrow(
        "Non ci sono nuovi messaggi da compattare.",
      );
      fake.reply("/chat/completions", textReply(["   "]));
      await expect(compactChat({ fetch }, chat, provider, "m")).rejects.toThrow(
        "Il modello non ha restituito un riassunto.",
      );
      await expect(
        compactChat({ fetch }, { ...chat, messages: chat.messages.slice(0, 6) }, provider, "m"),
      ).rejects.toThrow("La conversazione è ancora troppo corta per essere compattata.");
    });
  });
});
