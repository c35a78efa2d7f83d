// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { LONG_PARAGRAPH } from "./longParagraphs";
import { fillLongTexts } from "./longTexts";
import { createMarked, lexForPage, lexMarkdown, mathBlockStart } from "./markedSetup";
import { htmlOfLexed, renderLexed, renderMarkdown, sanitizeHtml } from "./render";
import type { RenderedHtml } from "./stepRender";

// Lexed as the worker lexes (its own Marked, without a highlighter), carried as a message
// carries it, then parsed and sanitised on the page: the HTML must be what rendering in place
// gives.
const workerMarked = createMarked(() => {
  throw new Error("the worker never highlights");
});
const viaWorker = (text: string) => sanitizeHtml(htmlOfLexed(structuredClone(lexMarkdown(workerMarked, text))));
// The tokens as the worker hands them over (long plain paragraphs as text), parsed and
// sanitised in steps, each as small as it can be: one block per step, a piece cut wherever one
// may be.
const inSteps = async (text: string) =>
  (await renderLexed(structuredClone(lexForPage(workerMarked, text)).lexed, new AbortController().signal, {
    stepMs: 0,
    pieceChars: 0,
  }))!;
/** What the page holds once the HTML is in and the long texts in their places. */
function placed({ html, longTexts }: RenderedHtml): string {
  const box = document.createElement("div");
  box.innerHTML = html;
  fillLongTexts(box, longTexts);
  return box.innerHTML;
}

describe("tokens lexed apart, parsed and sanitised at once or in steps", () => {
  it.each([
    [
      "code blocks, coloured and by detection",
      "```python\ndef f(): pass\n```\n\n```\nSELECT * FROM t WHERE a = 1;\n```",
    ],
    ["mermaid block", "```mermaid\ngraph TD; A-->B\n```"],
    [
      "inline and display formulas",
      "area $\\pi r^2$ e \\( a+b \\)\n\nla formula:\n\\[ E=mc^2 \\]\nfine\n\n$$\nx^2\n$$",
    ],
    ["formula error", "$\\frac{1$"],
    ["table", "| a | b |\n|:--|--:|\n| **1** | `2` |"],
    [
      "links, by reference and bare",
      '[sito][r] e https://example.test/x e <https://a.test>\n\n[r]: https://example.test/r "T"',
    ],
    ["unbroken run", `${"x".repeat(5_000)}\n\n${"ab_".repeat(2_000)}`],
    ["heading over an underline", "Titolo\n===\n\ntesto\n---"],
    ["stripped markup", '<script>alert(1)</script><img src=x onerror="alert(1)"><a href="javascript:alert(1)">a</a>'],
    ["lists and quotes", "- [x] fatto\n- uno\n  1. due\n\n> citato *qui*"],
    [
      "code, a diagram and formulas between paragraphs",
      "uno\n\n```js\nlet a = 1;\n```\n\ndue\n\n```mermaid\ngraph TD; A-->B\n```\n\ntre $x^2$\n\n$$\ny\n$$\n\nquattro",
    ],
    [
      "a table between paragraphs, a line break written as markup",
      "uno\n\n| a | b |\n|---|---|\n| x<br>y | 2 |\n\ndue",
    ],
    [
      "notes by reference, defined blocks away",
      "testo[^1] e [sito][r]\n\naltro\n\n[^1]: la nota\n\nancora [^1]\n\n[r]: https://example.test/r",
    ],
    ["an element opened in one block, closed blocks later", 'uno\n\n<div class="x">\n\n**dentro**\n\n</div>\n\nfuori'],
    ["emphasis left open in markup", "uno\n\na <b>forte\n\ndue\n\ntre"],
    ["a comment left open", "uno\n\n<!-- nascosto\n\ndue\n\ntre"],
    ["a raw-text element left open", "uno\n\n<textarea>\n\ndue\n\ntre"],
    ["a table left open", "uno\n\n<table><tr><td>\n\ndue\n\ntre"],
    ["a frame set after text", "uno\n\ndue\n\n<frameset><frame src=x></frameset>\n\ntre"],
    ["head elements after text", "uno\n\n<title>t</title><meta charset=x><style>p{}</style>\n\ndue"],
    ["markup first, then text", "<b>aperto\n\nuno\n\ndue"],
    ["unbroken runs between paragraphs", `uno\n\n${"x".repeat(3_000)}\n\ndue\n\n${"ab_".repeat(1_000)}`],
  ])("%s", async (_name, text) => {
    const expected = renderMarkdown(text);
    expect(viaWorker(text)).toBe(expected);
    expect((await inSteps(text)).html).toBe(expected);
  });

  const long = (words: string) => words.repeat(Math.ceil(LONG_PARAGRAPH / words.length));
  it.each([
    ["a paragraph of plain text, with quotes and signs", `uno\n\n${long("parola \"q\" 'a' < b > c & d ")}\n\ndue`, 1],
    ["two, around a table", `${long("uno ")}\n\n| a |\n|---|\n| 1 |\n\n${long("due ")}`, 2],
    ["one just under the bound", `uno\n\n${long("parola ").slice(0, LONG_PARAGRAPH - 1)}`, 0],
    ["with emphasis", `${long("parola ")} **forte**`, 0],
    ["with a formula", `${long("parola ")} $x^2$`, 0],
    ["with a bare link", `${long("parola ")} https://example.test/x`, 0],
    ["with lines", `${long("parola ")}\nriga`, 0],
    ["with an escape", `${long("parola ")} \\*`, 0],
    ["with a character reference", `${long("parola ")} &copy; &#65; &amp;`, 0],
    ["after markup of the text's own", `<b>aperto\n\n${long("parola ")}\n\ndue`, 0],
    ["after markup, then a second one", `${long("uno ")}\n\n<div>\n\n${long("due ")}`, 1],
  ])("a long paragraph: %s", async (_name, text, places) => {
    const steps = await inSteps(text);
    expect(steps.longTexts).toHaveLength(places);
    // A text in its place is not in the HTML as well.
    for (const { text: inPlace } of steps.longTexts) expect(steps.html).not.toContain(inPlace.slice(0, 100));
    expect(placed(steps)).toBe(placed({ html: renderMarkdown(text), longTexts: [] }));
  });

  it("keeps reference links through the clone", () => {
    const lexed = structuredClone(lexMarkdown(workerMarked, "[a][r]\n\n[r]: https://example.test/r"));
    expect(lexed.links).toMatchObject({ r: { href: "https://example.test/r" } });
  });
});

describe("mathBlockStart", () => {
  it.each([
    ["a formula block under a line of text", "testo\n$$\nx\n$$\n", 6],
    ["none", "testo\n$x$\n", undefined],
    // Past the paragraph's end the block is found anyway; looking further would read the
    // rest of the text again for every paragraph.
    ["after a blank line", "testo\n\naltro\n$$\nx\n$$\n", undefined],
    ["after a line of spaces", "testo\n \t\naltro\n$$\nx\n$$\n", undefined],
  ])("%s", (_name, src, at) => {
    expect(mathBlockStart(src)).toBe(at);
  });

  it("finds formulas after many paragraphs as before", () => {
    const text = `${"parola parola\n\n".repeat(50)}fine:\n$$\nx^2\n$$\n\n${"altro\n\n".repeat(50)}`;
    expect(viaWorker(text)).toBe(renderMarkdown(text));
    expect(renderMarkdown(text)).toContain("katex-display");
  });
});
