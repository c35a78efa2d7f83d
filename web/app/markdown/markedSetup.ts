// The Marked configuration, in one place for the page and for the lexing worker: both must read
// a text into the same tokens. Highlighting runs as a token hook after lexing, so the worker,
// which only lexes, never calls it.
import { Marked, type MarkedExtension, type Token, type TokensList } from "marked";
import { markedHighlight } from "marked-highlight";
import markedKatex from "marked-katex-extension";
import { anchoredRules } from "./anchoredRules";
import { hasLongRun, setextGuard } from "./longRuns";
import { withLongTexts } from "./longTexts";

export type CodeHighlighter = (code: string, language: string) => string;

export function createMarked(highlight: CodeHighlighter): Marked {
  return new Marked(
    { gfm: true, breaks: true },
    markedHighlight({ emptyLangClass: "hljs", langPrefix: "hljs language-", highlight }),
    katexExtension(),
    setextGuard,
    anchoredRules(),
  );
}

/** Same shape as the extension's own block rule: a "$" or "$$" line, formula lines, the closing line. */
const MATH_BLOCK = /^(\${1,2})\n((?:\\[^]|[^\\])+?)\n\1(?:\n|$)/;

const BLANK_LINE = /\n[ \t]*\n/;

/**
 * Where a formula block starts in the paragraph at the head of `src` (the rest of the text, as
 * the block lexer sees it). The search stops at the paragraph's end, which no paragraph crosses:
 * the lexer asks once per paragraph, and a search to the text's end would read it again each time.
 */
export function mathBlockStart(src: string): number | undefined {
  const blank = src.search(BLANK_LINE);
  const paragraph = blank < 0 ? src : src.slice(0, blank + 1);
  for (let at = paragraph.indexOf("\n$"); at >= 0; at = paragraph.indexOf("\n$", at + 1)) {
    if (MATH_BLOCK.test(src.slice(at + 1))) return at + 1;
  }
  return undefined;
}

function katexExtension(): MarkedExtension {
  // trust stays off (KaTeX's default): \href, \url and \htmlClass are refused.
  const extension = markedKatex({ throwOnError: false, nonStandard: true, trust: false });
  // Without a start hook a formula block right under a line of text is swallowed by that
  // paragraph, so "text \[x\] text" would show the dollars instead of the formula.
  const block = extension.extensions?.find((e) => e.name === "blockKatex");
  if (block && "tokenizer" in block) {
    block.start = mathBlockStart;
  }
  return extension;
}

/** Outside code, \[…\] and \(…\) become the dollar forms that the KaTeX extension reads. */
export function convertMathDelimiters(text: string): string {
  return text.replace(
    /```[\s\S]*?(?:```|$(?![\s\S]))|`[^`\n]*`|\\\[([\s\S]*?)\\\]|\\\(([\s\S]*?)\\\)/g,
    (whole, display: string | undefined, inline: string | undefined) => {
      if (display !== undefined) return `\n$$\n${display.trim()}\n$$\n`;
      if (inline !== undefined) return `$${inline.trim()}$`;
      return whole;
    },
  );
}

/**
 * A text's tokens as plain data that survives structured cloning: the list's reference links
 * travel beside it, since a clone may drop properties set on an array.
 */
export interface LexedMarkdown {
  tokens: Token[];
  links: TokensList["links"];
}

/**
 * The first half of `Marked.parse`: the text's tokens, before any token hook has run. (None of
 * the extensions sets Marked's processing hooks; the render tests would show one that did.)
 */
export function lexMarkdown(markdown: Marked, text: string): LexedMarkdown {
  const list = markdown.lexer(convertMathDelimiters(text));
  return { tokens: [...list], links: { ...list.links } };
}

/** What the lexing worker hands the page: the tokens, long plain paragraphs as text alone. */
export interface LexedForPage {
  lexed: LexedMarkdown;
  /** Whether the text holds a long unbroken run (see longRuns.ts), worked out here too. */
  longRun: boolean;
}

/** The worker's work on a text: its tokens for the page, and whether it has long runs. */
export function lexForPage(markdown: Marked, text: string): LexedForPage {
  const { tokens, links } = lexMarkdown(markdown, text);
  return { lexed: { tokens: withLongTexts(tokens), links }, longRun: hasLongRun(text) };
}

/** The second half of `Marked.parse`: token hooks (highlighting), then the HTML. */
export function parseLexed(markdown: Marked, lexed: LexedMarkdown): string {
  const tokens = Object.assign([...lexed.tokens], { links: lexed.links }) as TokensList;
  const { walkTokens } = markdown.defaults;
  if (walkTokens) markdown.walkTokens(tokens, walkTokens);
  return markdown.parser(tokens);
}

/** The markup written in the text itself within the tokens, nested ones included. */
export function rawHtmlOf(markdown: Marked, tokens: Token[]): string[] {
  const found: string[] = [];
  markdown.walkTokens(tokens, (token) => {
    if (token.type === "html") found.push(token.text);
  });
  return found;
}
