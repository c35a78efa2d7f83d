// @vitest-environment jsdom
// A text rendered ahead of its view is drawn from that rendering, once: the view renders nothing
// itself, and a later view of the same text renders it afresh.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, vi } from "vitest";
import { MarkdownView } from "./MarkdownView";
import { renderAhead } from "./useRenderedHtml";

const rendering = vi.hoisted(() => ({ calls: [] as string[] }));
vi.mock("./render", async (original) => {
  const real = await original<typeof import("./render")>();
  return {
    ...real,
    renderMarkdown: (text: string) => {
      rendering.calls.push(text);
      return real.renderMarkdown(text);
    },
  };
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

async function drawn(text: string): Promise<string> {
  const container = document.createElement("div");
  const root = createRoot(container);
  await act(async () => root.render(<MarkdownView text={text} />));
  const html = container.querySelector(".markdown")!.innerHTML;
  act(() => root.unmount());
  return html;
}

describe("Markdown rendered ahead of its view", () => {
  it("is what the view draws, rendered once; drawn again, the text is rendered afresh", async () => {
    const text = "Testo **forte**\n\n```js\nconst a = 1;\n```";
    const plain = await drawn(text);
    rendering.calls.length = 0;
    renderAhead(text);
    expect(rendering.calls).toEqual([text]);
    expect(await drawn(text)).toBe(plain);
    expect(rendering.calls).toEqual([text]);
    expect(await drawn(text)).toBe(plain);
    expect(rendering.calls).toEqual([text, text]);
  });

  it("leaves a text long enough for the worker to the view", () => {
    rendering.calls.length = 0;
    renderAhead("parola ".repeat(20_000));
    expect(rendering.calls).toEqual([]);
  });
});
