// A long paragraph of plain text goes into the page as text, never as markup: turning a
// million characters into escaped HTML, sanitising that and parsing it again costs the page's
// thread tens of milliseconds in one task, for a paragraph whose only element is the <p>. The
// lexing worker hands such a paragraph over as its text alone; the HTML gets an empty <p> with
// a class of its own in its place, and the view puts the text into it once the HTML is in the
// page. A paragraph is plain when all its inline tokens are text that Marked writes out escaped
// and the HTML parser reads back as the same characters; anything else stays markup.
import type { Token } from "marked";
import { LONG_PARAGRAPH } from "./longParagraphs";

/** Type of the token that stands for a long plain paragraph. */
export const LONG_TEXT = "longText";

/** A long plain paragraph as the worker hands it over. */
export interface LongTextToken {
  type: typeof LONG_TEXT;
  raw: "";
  text: string;
}

/** A long paragraph's place in the HTML (the class of its empty <p>) and its text. */
export interface LongText {
  className: string;
  text: string;
}

/** What Marked leaves unescaped after "&" (a character reference the HTML parser would read). */
const REFERENCE = /&(?:#\d{1,7}|#[Xx][a-fA-F0-9]{1,6}|\w+);/;

/**
 * The text of a top-level paragraph of `LONG_PARAGRAPH` characters or more made of plain text
 * alone (no markup, formula, link, line break, escape or character reference), or null.
 */
export function plainParagraphText(token: Token): string | null {
  if (token.type !== "paragraph" || !Array.isArray(token.tokens) || token.raw.length < LONG_PARAGRAPH) return null;
  const parts: string[] = [];
  for (const inline of token.tokens as Token[]) {
    if (inline.type !== "text" || inline.escaped || inline.tokens) return null;
    parts.push(inline.text);
  }
  const text = parts.join("");
  // The HTML parser drops NUL and reads CR as a line feed: such text is left to it.
  if (text.length < LONG_PARAGRAPH || REFERENCE.test(text) || /[\0\r]/.test(text)) return null;
  return text;
}

/** The tokens with each long plain paragraph replaced by its text (a `LongTextToken`). */
export function withLongTexts(tokens: Token[]): Token[] {
  return tokens.map((token) => {
    const text = plainParagraphText(token);
    return text === null ? token : ({ type: LONG_TEXT, raw: "", text } satisfies LongTextToken as Token);
  });
}

/** The paragraph's HTML as Marked writes it (quotes left as they are: they read back the same). */
export function longTextHtml(text: string): string {
  return `<p>${text.replaceAll("&", "&amp;").replaceAll("<", "&lt;").replaceAll(">", "&gt;")}</p>\n`;
}

/** The empty paragraph that holds a long text's place, found by its class. */
export function longTextPlace(className: string): string {
  return `<p class="${className}"></p>\n`;
}

/**
 * Puts each long text into its place under `root` (the first element of its class) as the
 * paragraph's one text node, and takes the class off. A place not found (the sanitising dropped
 * it) gets nothing.
 */
export function fillLongTexts(root: HTMLElement, texts: readonly LongText[]): void {
  for (const { className, text } of texts) {
    const place = root.getElementsByClassName(className)[0];
    if (!place) continue;
    place.removeAttribute("class");
    place.textContent = text;
  }
}
