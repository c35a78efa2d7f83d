// Markdown to safe HTML: marked with GitHub-flavoured syntax, highlighted code blocks and
// KaTeX formulas, then DOMPurify. Everything an answer, note or skill body shows goes
// through `renderMarkdown`; nothing rendered here reaches the page unsanitised.
import DOMPurify from "dompurify";
import { ANSWER_POLICY, checkAttribute, loosenStyle } from "./answerPolicy";
import { escapeHtml, highlightCode } from "./highlight";
import { nextTask } from "../../storage/nextTask";
import { convertMathDelimiters, createMarked, parseLexed, rawHtmlOf, type LexedMarkdown } from "./markedSetup";
import { renderLexedInSteps, type RenderedHtml, type StepServices } from "./stepRender";

export { convertMathDelimiters } from "./markedSetup";

// Diagrams are drawn from the block's text later; colouring would only get in the way.
const markdown = createMarked((code, language) =>
  language === "mermaid" ? escapeHtml(code) : highlightCode(code, language),
);

// An instance of its own: its hooks must not reach the other sanitising (diagrams) of the page.
const purifier = DOMPurify();
purifier.addHook("uponSanitizeAttribute", (node, data) => checkAttribute(node, data));
purifier.addHook("afterSanitizeAttributes", (node) => loosenStyle(node));

/** Sanitised HTML. */
export function sanitizeHtml(html: string): string {
  return purifier.sanitize(html, ANSWER_POLICY);
}

/**
 * Sanitised HTML of a Markdown text. Long unbroken runs get their break opportunities once the
 * HTML is in the page (`addBreakOpportunities`): as markup, their many <wbr> would be written
 * out and parsed again for nothing.
 */
export function renderMarkdown(text: string): string {
  return sanitizeHtml(markdown.parse(convertMathDelimiters(text), { async: false }));
}

/**
 * Unsanitised HTML of tokens lexed elsewhere (the lexing worker); with `sanitizeHtml` after it,
 * the same as `renderMarkdown` of the text.
 */
export function htmlOfLexed(lexed: LexedMarkdown): string {
  return parseLexed(markdown, lexed);
}

/**
 * Sanitised HTML of tokens lexed elsewhere, made in tasks of bounded time (stepRender.ts): the
 * same as `renderMarkdown` of the text once the long texts are in their places; null once the
 * signal aborts.
 */
export function renderLexed(
  lexed: LexedMarkdown,
  signal: AbortSignal,
  sizes?: { stepMs: number; pieceChars: number },
): Promise<RenderedHtml | null> {
  const services: StepServices = {
    parse: (tokens, links) => parseLexed(markdown, { tokens, links }),
    rawHtml: (tokens) => rawHtmlOf(markdown, tokens),
    sanitize: sanitizeHtml,
    now: () => performance.now(),
    nextTask,
  };
  return renderLexedInSteps(lexed, signal, services, sizes?.stepMs, sizes?.pieceChars);
}

/** The text re-indented and coloured as JSON, or null when it is not JSON. */
export function highlightJsonSource(text: string): string | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  return sanitizeHtml(highlightCode(JSON.stringify(parsed, null, 2), "json"));
}

interface FencedBlock {
  /** Offsets in the text: opening line, code, closing line (empty at the end of the text). */
  open: [number, number];
  code: [number, number];
  close: [number, number];
  language: string;
}

function fencedBlocks(text: string): FencedBlock[] {
  const lines: [number, number][] = [];
  for (let start = 0; start <= text.length;) {
    const nl = text.indexOf("\n", start);
    const end = nl < 0 ? text.length : nl + 1;
    lines.push([start, end]);
    if (nl < 0) break;
    start = end;
  }
  const lineText = ([s, e]: [number, number]) => text.slice(s, e).replace(/\r?\n$/, "");
  const blocks: FencedBlock[] = [];
  for (let i = 0; i < lines.length; i++) {
    const opening = /^```([^\s`]+)[ \t]*$/.exec(lineText(lines[i]));
    if (!opening) continue;
    let j = i + 1;
    while (j < lines.length && !/^```[ \t]*$/.test(lineText(lines[j]))) j++;
    const codeStart = lines[i][1];
    const codeEnd = j < lines.length ? lines[j][0] : text.length;
    const close: [number, number] = j < lines.length ? lines[j] : [text.length, text.length];
    blocks.push({ open: lines[i], code: [codeStart, codeEnd], close, language: opening[1] });
    i = j;
  }
  return blocks;
}

/** Markdown source with its fenced blocks coloured in their own languages, or null without any. */
export function highlightMarkdownSource(text: string): string | null {
  const blocks = fencedBlocks(text);
  if (blocks.length === 0) return null;
  const slice = ([s, e]: [number, number]) => text.slice(s, e);
  let html = "";
  let rest = 0;
  for (const block of blocks) {
    html += highlightCode(text.slice(rest, block.open[0]), "markdown");
    html += escapeHtml(slice(block.open));
    html += highlightCode(slice(block.code), block.language);
    html += escapeHtml(slice(block.close));
    rest = block.close[1];
  }
  html += highlightCode(text.slice(rest), "markdown");
  return sanitizeHtml(html);
}
