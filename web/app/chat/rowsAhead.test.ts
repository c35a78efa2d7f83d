import { describe, expect, it } from "vitest";
import type { ChatMessage } from "../../storage/records";
import { renderRowsAhead, rowMarkdownTexts } from "./rowsAhead";

const user = (id: string, content: string, extra: object = {}): ChatMessage =>
  ({ id, role: "user", content, createdAt: 1, ...extra }) as ChatMessage;
const answer = (id: string, content: string, extra: object = {}): ChatMessage =>
  ({ id, role: "assistant", content, model: "m", createdAt: 1, ...extra }) as ChatMessage;

describe("the Markdown a row draws", () => {
  it.each([
    ["a question", user("u", "Ciao **tu**"), ["Ciao **tu**"]],
    ["a loop's line (drawn plain)", user("u", "Ancora", { loop: 2 }), []],
    ["an answer", answer("a", "# Titolo"), ["# Titolo"]],
    ["an answer that only calls tools", answer("a", ""), []],
    [
      "a structured answer, as its JSON block",
      answer("a", '{"a":1}', { structured: true }),
      ['```json\n{\n  "a": 1\n}\n```'],
    ],
    [
      "a tool's result (drawn with its call)",
      { id: "t", role: "tool", toolCallId: "c", content: "x", createdAt: 1 } as ChatMessage,
      [],
    ],
  ])("%s", (_, message, texts) => expect(rowMarkdownTexts(message)).toEqual(texts));
});

/** Services that log each task and each text rendered, in order. */
function services(over: { ready?: () => boolean; stale?: () => boolean } = {}) {
  const log: string[] = [];
  return {
    log,
    ready: over.ready ?? (() => true),
    render: (text: string) => void log.push(text),
    nextTask: async () => void log.push("task"),
    stale: over.stale ?? (() => false),
  };
}

describe("rendering rows ahead of their drawing", () => {
  const rows = [user("u1", "uno"), answer("c1", ""), answer("a1", "due")];

  it("renders each message in a task of its own and settles in a task after the last", async () => {
    const s = services();
    await renderRowsAhead(rows, s);
    expect(s.log).toEqual(["task", "uno", "task", "due", "task"]);
  });

  it("does nothing, and takes no task, when nothing is to be rendered or the view is not in", async () => {
    const none = services();
    await renderRowsAhead([answer("c1", "")], none);
    const notIn = services({ ready: () => false });
    await renderRowsAhead(rows, notIn);
    expect([none.log, notIn.log]).toEqual([[], []]);
  });

  it("stops once the drawing is called off", async () => {
    let calls = 0;
    const s = services({ stale: () => ++calls > 1 });
    await renderRowsAhead(rows, s);
    expect(s.log).toEqual(["task", "uno", "task"]);
  });
});
