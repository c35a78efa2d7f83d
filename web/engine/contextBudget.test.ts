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
import { makeToolDefinition } from "../tools/tool";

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
    const definitions = [makeToolDefinition("t", "d", {})];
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

describe("trimRequest past what shortening can save", () => {
  const user = (text: string): ProviderMessage => ({ role: "user", content: text });
  const answer = (text: string): ProviderMessage => ({ role: "assistant", content: text });
  const call = (id: string): ProviderMessage => ({
    role: "assistant",
    content: null,
    tool_calls: [{ id, type: "function", function: { name: "read_file", arguments: "{}" } }],
  });
  const imageNote: ProviderMessage = {
    role: "user",
    content: [
      { type: "text", text: "Immagini restituite dallo strumento inspect_page:" },
      { type: "image_url", image_url: { url: "data:image/png;base64,AAAA" } },
    ],
  };
  const system: ProviderMessage[] = [
    { role: "system", content: "s" },
    { role: "system", content: "## Riassunto della conversazione precedente\nprima" },
  ];
  const turns = (n: number) =>
    Array.from({ length: n }, (_, i) => [
      user(`q${i} ${"x".repeat(2000)}`),
      answer(`a${i} ${"y".repeat(2000)}`),
    ]).flat();
  const steps = (n: number) =>
    Array.from({ length: n }, (_, i) => [call(`c${i}`), tool(`c${i}`, "r".repeat(400))]).flat();
  const label = (m: ProviderMessage) =>
    m.role === "tool"
      ? m.tool_call_id
      : m.role === "assistant" && m.tool_calls
        ? m.tool_calls[0].id
        : typeof m.content === "string"
          ? m.content.split(" ")[0]
          : "img";

  // Each row: the request, the budget as a share of its estimate, what stays, how many entries leave.
  it.each([
    {
      name: "the oldest whole turns leave, the system messages and the current question stay",
      request: [...system, ...turns(10), user("now")],
      share: 0.35,
      kept: ["s", "##", "q7", "a7", "q8", "a8", "q9", "a9", "now"],
      dropped: 14,
    },
    {
      name: "inside one long turn the oldest steps leave, the question and the last step stay",
      request: [...system, user("now"), ...steps(8)],
      share: 0.5,
      kept: ["s", "##", "now", "c5", "c5", "c6", "c6", "c7", "c7"],
      dropped: 10,
    },
    {
      name: "a tool's image message goes with its step, never counts as a question",
      request: [
        ...system,
        ...turns(2),
        user("now"),
        call("c0"),
        tool("c0", "r".repeat(4000)),
        imageNote,
        call("c1"),
        tool("c1", "r"),
      ],
      share: 0.15,
      kept: ["s", "##", "now", "c1", "c1"],
      dropped: 7,
    },
    {
      name: "a request that fits is left whole",
      request: [...system, ...turns(3), user("now")],
      share: 1,
      kept: ["s", "##", "q0", "a0", "q1", "a1", "q2", "a2", "now"],
      dropped: 0,
    },
  ])("$name", ({ request, share, kept, dropped }) => {
    const budget = Math.floor(estimateTokens(request) * share);
    const out = trimRequest(request, budget, 6);
    expect(out.request.map(label)).toEqual(kept);
    expect(out.trimmed).toBe(dropped);
    if (share < 1) expect(estimateTokens(out.request)).toBeLessThanOrEqual(budget);
  });

  it("masks the results of dropped steps, so their reads count as unseen", () => {
    const request = [...system, user("now"), ...steps(8)];
    const { masked } = trimRequest(request, Math.floor(estimateTokens(request) * 0.5), 6);
    expect([...masked].sort()).toEqual(["c0", "c1", "c2", "c3", "c4"]);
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
