// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LATER_ATTRIBUTE, layOutBlocksLater } from "./laterBlocks";
import { PIECE_CLASS } from "./longParagraphs";

/** An answer's box: `above` blocks, a paragraph in pieces, a last block. */
function answerBox(above: string[]): HTMLElement {
  const root = document.createElement("div");
  root.className = "markdown";
  root.innerHTML = `${above.join("")}<p><span class="${PIECE_CLASS}">testo</span><span class="${PIECE_CLASS}">lungo</span></p><p>Fine</p>`;
  document.body.append(root);
  return root;
}

const held = (root: HTMLElement) => [...root.children].map((block) => getComputedStyle(block).display === "none");

describe("blocks above a long paragraph laid out later", () => {
  let clock = 0;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    clock = 0;
    vi.spyOn(performance, "now").mockImplementation(() => clock);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    document.body.replaceChildren();
    document.head.replaceChildren();
  });

  it("holds them out of the layout until a frame is drawn, then lets them in from the top a step's time at a time", () => {
    const root = answerBox(["<h1>Titolo</h1>", "<pre><code>x</code></pre>", "<p>$x$</p>", "<table></table>"]);
    const html = root.innerHTML;
    // Each block's first layout takes 12 ms: a task lets in two (the second passes 20 ms).
    vi.spyOn(root, "getBoundingClientRect").mockImplementation(() => {
      clock += 12;
      return new DOMRect();
    });
    layOutBlocksLater(root);
    expect(held(root)).toEqual([true, true, true, true, false, false]);
    expect(root.innerHTML).toBe(html);
    vi.advanceTimersToNextFrame();
    expect(held(root)).toEqual([true, true, true, true, false, false]);
    vi.advanceTimersToNextTimer();
    expect(held(root)).toEqual([false, false, true, true, false, false]);
    vi.advanceTimersToNextTimer();
    expect(held(root)).toEqual([false, false, false, false, false, false]);
    // Nothing of the holding is left: the box's attribute, its rule.
    expect(root.hasAttribute(LATER_ATTRIBUTE)).toBe(false);
    expect(document.head.querySelector("style")).toBeNull();
    expect(root.innerHTML).toBe(html);
  });

  it("lets every block in at once when stopped, and holds none of another box", () => {
    const root = answerBox(["<h1>Titolo</h1>", "<p>$x$</p>"]);
    const other = answerBox(["<h1>Altro</h1>"]);
    const stop = layOutBlocksLater(root);
    expect(held(root)).toEqual([true, true, false, false]);
    expect(held(other)).toEqual([false, false, false]);
    stop();
    expect(held(root)).toEqual([false, false, false, false]);
    expect(document.head.querySelector("style")).toBeNull();
    vi.runAllTimers();
    expect(root.hasAttribute(LATER_ATTRIBUTE)).toBe(false);
  });

  it.each([
    ["no block above the paragraph", []],
    [
      "a diagram above it (drawn by measuring it)",
      ['<pre><code class="language-mermaid">graph TD; A-->B</code></pre>'],
    ],
  ])("holds nothing with %s", (_, above) => {
    const root = answerBox(above);
    layOutBlocksLater(root);
    expect(held(root).some(Boolean)).toBe(false);
    expect(root.hasAttribute(LATER_ATTRIBUTE)).toBe(false);
  });

  it("holds nothing without a paragraph in pieces", () => {
    const root = document.createElement("div");
    root.innerHTML = "<h1>Titolo</h1><p>breve</p>";
    document.body.append(root);
    layOutBlocksLater(root);
    expect(held(root)).toEqual([false, false]);
  });
});
