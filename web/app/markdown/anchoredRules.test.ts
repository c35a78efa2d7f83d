import { Lexer, Marked, type Rules } from "marked";
import { describe, expect, it } from "vitest";
import { ANCHORED_BLOCK_RULES, ANCHORED_INLINE_RULES, anchoredRules } from "./anchoredRules";
import { createMarked } from "./markedSetup";

const plain = new Marked({ gfm: true, breaks: true });
const anchored = new Marked({ gfm: true, breaks: true }, anchoredRules());

describe("rules tried at the head of the text only", () => {
  // Each rule at the head, inside containers, after other blocks, and its marks in mid-line
  // (where only the head may match).
  it.each([
    ["rules", "uno\n\n---\n\n***\n___\n- - -\n\ndue\n* * *\ntre ---"],
    ["a rule under a line of text", "titolo\n---\n\naltro\n***"],
    ["quotes", "> uno\ncontinua\n> > due\n\n>\n\ntesto > non citato\n\n   > rientrato"],
    ["a quote holding a list, a rule and code", "> - a\n> - b\n>\n> ---\n> ```js\n> x\n> ```"],
    [
      "markup blocks",
      '<div>\n*no*\n</div>\n\n<!-- nota -->\n\n<?x?>\n\n<!DOCTYPE html>\n\n<![CDATA[x]]>\n\n<pre>\n\nuno\n</pre>\n\n<custom-tag a="1">\n\ntesto <div> dentro',
    ],
    ["markup after a paragraph", "testo\n<div>x</div>\n\ntesto\n<span>x</span>"],
    [
      "tables",
      "| a | b |\n|:-|-:|\n| 1 | 2 |\n3 | 4\n\na | b\n--|--\n\ntesto\n| c |\n|---|\n| d |\n\n| a |\n|---|---|",
    ],
    [
      "bare links",
      "vedi www.example.test/a, https://example.test/x?y=(1) e mailto:a@b.test o a.b@example.test.\n\nhttp://x.test) fine",
    ],
    ["a link inside a link", "[https://example.test](https://example.test/y) e <https://a.test>"],
    ["list items with rules and quotes", "- uno\n  ---\n- > due\n- <div>tre</div>\n\n1. | a |\n   |---|\n   | b |"],
    ["none at all", `${"parola ".repeat(50)}\n\n`.repeat(20)],
  ])("%s: the same tokens", (_name, text) => {
    expect(anchored.lexer(text)).toEqual(plain.lexer(text));
  });

  it("lexes with sticky copies, leaving the shared rules as they were", () => {
    const seen: Record<string, boolean> = {};
    const markdown = createMarked((code) => code).use({
      tokenizer: {
        paragraph() {
          const rules: Rules = this.rules;
          for (const name of ANCHORED_BLOCK_RULES) seen[name] = rules.block[name].sticky;
          for (const name of ANCHORED_INLINE_RULES) seen[name] = rules.inline[name].sticky;
          return false;
        },
      },
    });
    markdown.lexer("uno\n\ndue");
    const names = [...ANCHORED_BLOCK_RULES, ...ANCHORED_INLINE_RULES];
    expect(seen).toEqual(Object.fromEntries(names.map((name) => [name, true])));
    for (const name of ANCHORED_BLOCK_RULES) expect(Lexer.rules.block.gfm[name].sticky).toBe(false);
    expect(Lexer.rules.inline.breaks.url.sticky).toBe(false);
  });

  it("finds a match again after a match (the sticky position starts over)", () => {
    const text = "---\n\n---\n\n> a\n\n> b\n\nwww.a.test www.b.test";
    expect(anchored.lexer(text)).toEqual(plain.lexer(text));
    expect(anchored.lexer(text)).toEqual(plain.lexer(text));
  });
});
