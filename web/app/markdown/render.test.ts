// @vitest-environment jsdom
import katex from "katex";
import { describe, expect, it } from "vitest";
import { highlightCode } from "./highlight";
import {
  convertMathDelimiters,
  highlightJsonSource,
  highlightMarkdownSource,
  renderMarkdown,
  sanitizeHtml,
} from "./render";

function rendered(text: string): HTMLElement {
  const box = document.createElement("div");
  box.innerHTML = renderMarkdown(text);
  return box;
}

describe("renderMarkdown", () => {
  it.each([
    ["heading", "# Titolo", "h1", "Titolo"],
    ["list", "- uno\n- due", "ul > li:nth-child(2)", "due"],
    ["ordered list", "1. a\n2. b", "ol > li", "a"],
    ["table", "| a | b |\n|---|---|\n| 1 | 2 |", "table tbody td:nth-child(2)", "2"],
    ["single line break kept", "uno\ndue", "p > br", ""],
    ["strikethrough (GFM)", "~~via~~", "del", "via"],
    ["link", "[sito](https://example.test/a)", 'a[href="https://example.test/a"]', "sito"],
    [
      "code block in its language",
      "```python\ndef f(): pass\n```",
      "pre > code.hljs.language-python .hljs-keyword",
      "def",
    ],
    ["code block without language", "```\nplain text\n```", "pre > code.hljs", "plain text"],
    [
      "mermaid block kept as text",
      "```mermaid\ngraph TD; A-->B\n```",
      "pre > code.hljs.language-mermaid",
      "graph TD; A-->B",
    ],
    ["inline formula", "area $\\pi r^2$ qui", "p > .katex math", "πr2"],
    ["display formula", "$$\nx^2\n$$", ".katex-display math[display=block]", "x2"],
    ["display formula inside a line", "vale $$y$$ sempre", "p .katex-display", "y"],
    ["\\( \\) outside code", "vale \\( a+b \\) qui", "p > .katex", "a+b"],
    ["\\[ \\] under a line of text", "la formula:\n\\[ E=mc^2 \\]\nfine", ".katex-display", "E=mc2"],
    ["formula error shown in place", "$\\frac{1$", ".katex-error", "\\frac{1"],
  ])("%s", (_name, text, selector, content) => {
    const node = rendered(text).querySelector(selector);
    expect(node, selector).not.toBeNull();
    expect(node!.textContent).toContain(content);
  });

  it("keeps the code of a block without its last line break, and the language escaped", () => {
    const box = rendered('```a"b<x\nx\n\n```');
    const code = box.querySelector("pre > code")!;
    expect(code.getAttribute("class")).toBe('hljs language-a"b<x');
    expect(code.textContent).toBe("x\n\n");
  });

  it("leaves \\( \\) inside code spans and fenced blocks as written", () => {
    const source = "`\\(x\\)` e\n```\n\\[y\\]\n```\ne \\(z\\)";
    expect(convertMathDelimiters(source)).toBe("`\\(x\\)` e\n```\n\\[y\\]\n```\ne $z$");
    const box = rendered(source);
    expect(box.querySelector("p > code")!.textContent).toBe("\\(x\\)");
    expect(box.querySelector("pre")!.textContent).toContain("\\[y\\]");
    expect(box.querySelectorAll(".katex")).toHaveLength(1);
  });

  it("keeps an unterminated code fence from hiding math after it from the converter", () => {
    expect(convertMathDelimiters("```\n\\(a\\)")).toBe("```\n\\(a\\)");
    expect(convertMathDelimiters("\\[\n  a \n\\]")).toBe("\n$$\na\n$$\n");
  });
});

describe("sanitising", () => {
  it.each([
    ["script", "<script>alert(1)</script>ok", "script"],
    ["event handler", '<img src="x.png" onerror="alert(1)">', "[onerror]"],
    ["javascript: link", '<a href="javascript:alert(1)">x</a>', '[href^="javascript"]'],
    ["javascript: Markdown link", "[x](javascript:alert(1))", '[href^="javascript"]'],
    ["iframe", '<iframe src="https://example.test"></iframe>', "iframe"],
    [
      "form and button",
      '<form action="https://example.test"><button formaction="x">b</button><input></form>',
      "form, button, [action], [formaction]",
    ],
    ["style element", "<style>.approval-dialog{display:none}</style>", "style"],
    [
      "other form controls",
      "<textarea>t</textarea><select><option>o</option></select><dialog open>d</dialog>",
      "textarea, select, option, dialog",
    ],
    ["image map", '<map name="m"><area href="https://x.test"></map>', "map, area"],
    [
      "svg script",
      "<svg><script>alert(1)</script><a href='javascript:alert(1)'><text>t</text></a></svg>",
      "script, [href^='javascript']",
    ],
    ["object and embed", '<object data="x"></object><embed src="x">', "object, embed"],
    [
      "popover and its openers",
      '<div popover id="p">x</div><input type="button" popovertarget="p"><span popovertargetaction="show">y</span>',
      "[popover], input, [popovertarget], [popovertargetaction], [id]",
    ],
    [
      "invoker commands",
      '<span commandfor="d" command="show-modal" interestfor="d">z</span>',
      "[commandfor], [command], [interestfor]",
    ],
    ["media with controls", '<video controls src="v.mp4"></video><audio controls src="a.ogg"></audio>', "video, audio"],
    [
      "focus and keyboard takers",
      '<p autofocus tabindex="1" accesskey="k" contenteditable="true" draggable="true">x</p>',
      "[autofocus], [tabindex], [accesskey], [contenteditable], [draggable]",
    ],
    [
      "label, meter and progress",
      '<label for="x">l</label><meter value="1"></meter><progress></progress>',
      "label, meter, progress",
    ],
    [
      "data, ARIA and role attributes",
      '<p data-x="1" aria-label="a" role="dialog" aria-modal="true">x</p>',
      "[data-x], [aria-label], [role], [aria-modal]",
    ],
    [
      "svg outside the drawing shapes",
      "<svg><foreignObject><p>x</p></foreignObject><use href='#a'/><animate/></svg>",
      "foreignObject, use, animate",
    ],
    ["a link on a formula", '<math><mi href="https://x.test">x</mi></math>', "[href]"],
    ["a source on anything but an image", '<span src="https://x.test/y.png">x</span>', "[src]"],
  ])("%s is removed", (_name, text, selector) => {
    expect(rendered(text).querySelector(selector)).toBeNull();
  });

  it.each([
    ["fixed", "position: fixed; inset: 0; color: red", "inset: 0px; color: red"],
    ["fixed, written with an escape", "position: f\\ixed; top: 0", "top: 0px"],
    ["sticky", "position:sticky;top:0", "top: 0px"],
    ["only a position", "position: fixed", null],
    ["relative stays", "position: relative; top: -1em", "position: relative; top: -1em"],
  ])("a style's %s position", (_name, style, kept) => {
    const box = rendered(`<div style="${style}">x</div>`);
    const div = box.querySelector("div")!;
    if (kept === null) expect(div.hasAttribute("style")).toBe(false);
    else expect(div.style.cssText.replace(/;$/, "")).toBe(kept);
  });

  it("keeps everything formulas draw", () => {
    for (const formula of [
      "\\frac{a}{b}",
      "\\sqrt[3]{x^2+1}",
      "\\overrightarrow{AB} \\widehat{xyz}",
      "\\color{red}{x} \\colorbox{yellow}{y}",
      "\\begin{array}{|c|c|}\\hline a & b \\\\ \\hline\\end{array}",
      "\\underbrace{abc}_{n} \\xrightarrow{f}",
      "\\cancel{x} \\boxed{y} \\sum_{i=0}^n i",
    ]) {
      const html = katex.renderToString(formula, { throwOnError: false, displayMode: true });
      const parsed = document.createElement("div");
      parsed.innerHTML = html;
      expect(sanitizeHtml(html), formula).toBe(parsed.innerHTML);
    }
  });

  it("keeps inline math markup and the profiles' ordinary elements", () => {
    const box = rendered("<details><summary>più</summary>testo</details>\n\n$a$ <kbd>Ctrl</kbd>");
    expect(box.querySelector("details > summary")).not.toBeNull();
    expect(box.querySelector("kbd")).not.toBeNull();
    expect(box.querySelector("math")).not.toBeNull();
  });
});

describe("highlightCode", () => {
  it("uses a known language, the extra ones included", () => {
    expect(highlightCode("FROM debian:12", "dockerfile")).toContain("hljs-keyword");
    expect(highlightCode("Get-ChildItem -Path C:\\", "powershell")).toContain("hljs-built_in");
  });

  it("detects the language of unnamed code, and only escapes a weak guess", () => {
    const go = 'package main\n\nimport "fmt"\n\nfunc main() {\n\tfmt.Println("ciao")\n}\n';
    expect(highlightCode(go, "nonsense")).toContain('<span class="hljs-keyword">func</span>');
    // Detection's best guess here (css) scores below 5, so no colours.
    const python = "import os\n\ndef main():\n    print(os.name < 'x')\n";
    expect(highlightCode(python, "")).toBe("import os\n\ndef main():\n    print(os.name &lt; 'x')\n");
  });

  it("only escapes code longer than 20,000 characters without a language", () => {
    const big = "const x = 1; // <ok>\n".repeat(1250);
    expect(big.length).toBe(26_250);
    const html = highlightCode(big, "");
    expect(html).not.toContain("<span");
    expect(html.startsWith("const x = 1; // &lt;ok&gt;\n")).toBe(true);
  });
});

describe("source highlighting", () => {
  it("highlightJsonSource re-indents JSON and refuses other text", () => {
    const html = highlightJsonSource('{"a":[1,"<b>"]}')!;
    const box = document.createElement("div");
    box.innerHTML = html;
    expect(box.textContent).toBe('{\n  "a": [\n    1,\n    "<b>"\n  ]\n}');
    expect(box.querySelector("b")).toBeNull();
    expect(box.querySelector(".hljs-attr")!.textContent).toBe('"a"');
    expect(highlightJsonSource("{a: 1}")).toBeNull();
  });

  it("highlightMarkdownSource colours fenced blocks in their language and keeps the text", () => {
    const source = '# Titolo\n```json\n{"k": 1}\n```  \ntesto <i>\n```ts\nlet a = 1\n';
    const box = document.createElement("div");
    box.innerHTML = highlightMarkdownSource(source)!;
    expect(box.textContent).toBe(source);
    expect(box.querySelector("i")).toBeNull();
    expect(box.querySelector(".hljs-attr")!.textContent).toBe('"k"');
    expect([...box.querySelectorAll(".hljs-keyword")].map((n) => n.textContent)).toContain("let");
    expect(highlightMarkdownSource("testo\n```\nsenza lingua\n```")).toBeNull();
  });
});
