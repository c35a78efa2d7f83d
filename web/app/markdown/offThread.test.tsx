// @vitest-environment jsdom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createMarked, lexForPage } from "./markedSetup";
import type { LexReply, LexRequest } from "./markdownWorker";
import { MarkdownView } from "./MarkdownView";
import { LEX_WORK_MS, OFF_THREAD_MIN } from "./offThread";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const lexer = createMarked((code) => code);

/** A worker that answers when the test says so, lexing as the real one does. */
class FakeWorker {
  static made: FakeWorker[] = [];
  static refuse = false;
  onmessage: ((event: MessageEvent<LexReply>) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  request: LexRequest | null = null;
  ended = false;
  constructor() {
    if (FakeWorker.refuse) throw new Error("no workers here");
    FakeWorker.made.push(this);
  }
  postMessage(request: LexRequest) {
    this.request = request;
  }
  terminate() {
    this.ended = true;
  }
  answer() {
    const data: LexReply = structuredClone({ ok: true as const, ...lexForPage(lexer, this.request!.text) });
    this.onmessage?.(new MessageEvent("message", { data }));
  }
  crash() {
    this.onerror?.(new ErrorEvent("error", { message: "boom" }));
  }
}

let root: Root;
let container: HTMLElement;

beforeEach(() => {
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
  FakeWorker.made = [];
  FakeWorker.refuse = false;
  vi.stubGlobal("Worker", FakeWorker);
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

/** A long answer: paragraphs of words, a link and emphasis, past the bound. */
function longText(word: string): string {
  const paragraph = `${word} **forte** e [sito](https://example.test/${word}) ${"parola ".repeat(40)}\n\n`;
  return paragraph.repeat(Math.ceil(OFF_THREAD_MIN / paragraph.length) + 1);
}

async function show(text: string) {
  await act(async () => root.render(<MarkdownView text={text} />));
  return container.querySelector<HTMLElement>(".markdown")!;
}

/** The same text drawn with no worker at all, in a root of its own. */
async function inPlace(text: string): Promise<string> {
  vi.stubGlobal("Worker", undefined);
  const box = document.createElement("div");
  const other = createRoot(box);
  await act(async () => other.render(<MarkdownView text={text} />));
  const html = box.querySelector(".markdown")!.innerHTML;
  act(() => other.unmount());
  vi.stubGlobal("Worker", FakeWorker);
  return html;
}

const settle = () => act(async () => new Promise((resolve) => setTimeout(resolve, 20)));

describe("long texts lexed in a worker", () => {
  it("shows the text plain meanwhile, then the same HTML as drawing in place", async () => {
    const text = longText("alfa");
    const view = await show(text);
    expect(FakeWorker.made).toHaveLength(1);
    expect(view.querySelector(".markdown-pending")!.textContent).toContain("alfa **forte**");
    await act(async () => FakeWorker.made[0].answer());
    await settle();
    expect(view.querySelector(".markdown-pending")).toBeNull();
    expect(view.innerHTML).toBe(await inPlace(text));
    expect(FakeWorker.made[0].ended).toBe(true);
  });

  it("puts a long paragraph of plain text in as text: the page holds what drawing in place gives", async () => {
    const text = `${longText("alfa")}${'parola "q" < b & c '.repeat(2_000)}\n\nfine`;
    const view = await show(text);
    await act(async () => FakeWorker.made[0].answer());
    await settle();
    expect(view.innerHTML).toBe(await inPlace(text));
    expect(view.querySelector("p[class]")).toBeNull();
  });

  it("never draws the tokens of a text the view no longer shows", async () => {
    const view = await show(longText("alfa"));
    await show(longText("beta"));
    const [first, second] = FakeWorker.made;
    expect(first.ended).toBe(true);
    await act(async () => first.answer());
    await settle();
    expect(view.textContent).not.toContain("alfa");
    await act(async () => second.answer());
    await settle();
    expect(view.querySelector('a[href="https://example.test/beta"]')).not.toBeNull();
  });

  it.each([
    ["cannot start", () => void (FakeWorker.refuse = true), () => undefined],
    ["fails", () => undefined, () => FakeWorker.made[0].crash()],
  ])("renders in place when the worker %s", async (_name, before, then) => {
    before();
    const text = longText("gamma");
    const view = await show(text);
    await act(async () => then());
    await settle();
    expect(view.innerHTML).toBe(await inPlace(text));
  });

  it("draws a growing answer as it goes: the lexing under way finishes, then the latest text follows", async () => {
    const first = longText("alfa");
    const view = await show(first);
    // Pieces keep coming while the first text is being lexed.
    await show(`${first}secondo pezzo`);
    await show(`${first}secondo pezzo [terzo](https://example.test/terzo)`);
    expect(FakeWorker.made).toHaveLength(1);
    expect(FakeWorker.made[0].ended).toBe(false);
    await act(async () => FakeWorker.made[0].answer());
    await settle();
    expect(view.querySelector('a[href="https://example.test/alfa"]')).not.toBeNull();
    // Only the latest text is lexed next, not each piece in between.
    expect(FakeWorker.made).toHaveLength(2);
    expect(FakeWorker.made[1].request!.text).toContain("terzo");
    await act(async () => FakeWorker.made[1].answer());
    await settle();
    expect(view.innerHTML).toBe(await inPlace(`${first}secondo pezzo [terzo](https://example.test/terzo)`));
  });

  it("renders in place once the worker has been silent too long, and ends it", async () => {
    vi.useFakeTimers();
    const text = longText("delta");
    const view = await show(text);
    await act(async () => vi.advanceTimersByTime(LEX_WORK_MS));
    expect(FakeWorker.made[0].ended).toBe(true);
    vi.useRealTimers();
    await settle();
    expect(view.innerHTML).toBe(await inPlace(text));
  });

  it("keeps short texts in place, with no worker", async () => {
    const view = await show("**breve**");
    expect(FakeWorker.made).toHaveLength(0);
    expect(view.querySelector("strong")!.textContent).toBe("breve");
  });
});
