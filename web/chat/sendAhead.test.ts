import { describe, expect, it } from "vitest";
import { HeldRun } from "../backend/continuedBody";
import { chatTokens, estimateTokens } from "../engine/contextBudget";
import { toRequestMessages } from "../engine/turnRequest";
import type { AppConfig } from "../storage/config";
import type { ChatMessage, ChatRecord } from "../storage/records";
import { prepareSendAhead } from "./sendAhead";

const config = {
  providers: [{ id: "p", name: "P", baseUrl: "http://127.0.0.1:1/v1", apiKey: "" }],
  defaultModel: "p::m",
} as unknown as AppConfig;
const data = { config, models: [], assistants: [], spaces: [] };

function chat(messages: ChatMessage[], extra: Partial<ChatRecord> = {}): ChatRecord {
  return { id: "c", title: "C", messages, createdAt: 1, updatedAt: 1, ...extra };
}
const history: ChatMessage[] = [
  { id: "u1", role: "user", content: 'Ciao "mondo" € 😀', createdAt: 1 },
  {
    id: "a1",
    role: "assistant",
    content: "",
    model: "m",
    createdAt: 2,
    toolCalls: [{ id: "k", name: "x", arguments: "" }],
  },
  { id: "t1", role: "tool", toolCallId: "k", toolName: "x", content: "fatto\n", createdAt: 3 },
  { id: "a2", role: "assistant", content: "Risposta", model: "m", createdAt: 4, nudge: "Verifica." },
  {
    id: "u2",
    role: "user",
    content: "ok",
    createdAt: 5,
    attachments: [{ name: "a.md", size: 1, readable: true, content: "#" }],
  },
];

/** The shell's client: what it was asked to keep. */
function shell() {
  const held: HeldRun[] = [];
  return {
    held,
    http: {
      keepsBodyStarts: true,
      fetch: async (_: unknown, init?: RequestInit) => {
        held.push(init?.body as unknown as HeldRun);
        return new Response(null, { status: 204 });
      },
    },
  };
}
const nextTask = () => new Promise<void>((done) => setTimeout(done, 0));

describe("the first send's work done once a chat is open", () => {
  it.each([
    ["a plain history", chat(history)],
    ["a summarised one", chat(history, { summary: { text: "Riassunto", upToId: "a1", at: 9 } })],
    [
      "a long one, its work spread over several tasks",
      chat(
        Array.from({ length: 4_500 }, (_, i) => ({ ...history[i % history.length], id: `m${i}` }) as ChatMessage),
        { summary: { text: "Riassunto", upToId: "m1000", at: 9 } },
      ),
    ],
  ])("keeps estimates equal to the plain estimator's and hands over the history: %s", async (_, record) => {
    const { held, http } = shell();
    expect(await prepareSendAhead(record, data, { http, nextTask, stale: () => false })).toBe(true);
    // The estimates kept meanwhile are what fresh copies of every message give.
    const copies = structuredClone(record.messages);
    expect(chatTokens(record.messages)).toBe(Math.ceil(JSON.stringify(copies).length / 4));
    const request = toRequestMessages("S", record.messages, record.summary, new Map());
    const fresh = toRequestMessages("S", copies, record.summary, new Map());
    expect(estimateTokens(request)).toBe(Math.ceil(JSON.stringify(fresh).length / 4));
    // The shell holds the messages after the system prompt, as a send's body holds them.
    expect(held).toHaveLength(1);
    const texts = fresh.slice(1).map((m) => JSON.stringify(m));
    expect(held[0].text).toBe(texts.join(","));
    expect(held[0].bytes).toBe(new TextEncoder().encode(held[0].text).length);
  });

  it.each([
    [
      "a history with pictures",
      chat([
        {
          id: "u",
          role: "user",
          content: "?",
          createdAt: 1,
          images: [{ file: "i.png", name: "i.png", mime: "image/png" }],
        },
      ]),
      () => false,
    ],
    ["a chat no longer wanted", chat(history), () => true],
    ["no model", chat(history, { model: "nessuno::x" }), () => false],
  ])("hands nothing over for %s", async (_, record, stale) => {
    const { held, http } = shell();
    expect(await prepareSendAhead(record, data, { http, nextTask, stale })).toBe(false);
    expect(held).toHaveLength(0);
  });
});
