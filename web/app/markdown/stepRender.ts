// Tokens lexed elsewhere turned into sanitised HTML a little at a time: a long answer's parsing,
// highlighting and sanitising would otherwise hold the page's thread for hundreds of
// milliseconds. The top-level blocks are parsed in runs that stop once a step's time is spent,
// and the HTML is sanitised in pieces cut between blocks, each piece in a task of its own.
//
// The pieces put together must be what sanitising the whole HTML at once gives. The HTML that
// Marked writes for its own blocks is balanced and leaves the HTML parser as it found it, so a
// cut between two such blocks changes nothing. Markup written in the text itself may not be
// (an element left open, a comment, a raw-text element, a start tag that reads the parser's
// earlier state): from the first such block on, the rest is sanitised as one piece. A cut is
// made only before a block with no markup of the text's own that has text of its own, so the
// piece starts in the document's body and has set what earlier text would have set.
//
// A long plain paragraph the worker handed over as text (longTexts.ts) becomes an empty <p> that
// holds its place, while no markup of the text's own comes before it (after such markup the
// place could be read as something else): the view puts the text in. After it, the paragraph is
// written out as Marked writes it.
import type { Token } from "marked";
import { LONG_TEXT, longTextHtml, longTextPlace, type LongText, type LongTextToken } from "./longTexts";
import type { LexedMarkdown } from "./markedSetup";

/** About how long one step of the work may take before the page's thread is let go. */
export const STEP_MS = 30;

/** What the steps need: turning tokens into HTML, sanitising it, a clock and a way to wait. */
export interface StepServices {
  /** Unsanitised HTML of top-level tokens (highlighting included). */
  parse(tokens: Token[], links: LexedMarkdown["links"]): string;
  /** The markup written in the text itself within the tokens, nested ones included. */
  rawHtml(tokens: Token[]): string[];
  sanitize(html: string): string;
  now(): number;
  nextTask(): Promise<void>;
}

/** Markup of the text's own that never changes the parser's state for what follows it. */
const INERT = /^<br\s*\/?>$/i;

/**
 * The least HTML sanitised at once: each call parses a document of its own, which a piece per
 * paragraph would pay thousands of times.
 */
export const PIECE_CHARS = 16 * 1024;

/** Whether the HTML of a block has text outside its tags (Marked escapes ">" in attributes). */
function hasText(html: string): boolean {
  return /(?:^|>)[^<]*[^\s<]/.test(html);
}

/** Sanitised HTML, and the long texts that go into the places it holds for them. */
export interface RenderedHtml {
  html: string;
  longTexts: LongText[];
}

/**
 * The sanitised HTML of the tokens, made in tasks of about `stepMs`, the same as sanitising
 * their whole HTML at once once the long texts are in their places; null once the signal aborts
 * (checked between steps).
 */
export async function renderLexedInSteps(
  lexed: LexedMarkdown,
  signal: AbortSignal,
  services: StepServices,
  stepMs = STEP_MS,
  pieceChars = PIECE_CHARS,
): Promise<RenderedHtml | null> {
  const { tokens, links } = lexed;
  const longTexts: LongText[] = [];
  /** Tells this rendering's places from any class the text itself may write. */
  const key = Math.random().toString(36).slice(2);
  const step = async () => {
    await services.nextTask();
    return !signal.aborted;
  };
  let done = "";
  /** HTML of the blocks since the last cut, not sanitised yet. */
  let piece = "";
  /** Pieces cut off and waiting to be sanitised. */
  const cut: string[] = [];
  /** No markup of the text's own (other than inert) before the block at hand. */
  let clean = true;
  let next = 0;
  while (next < tokens.length) {
    let started = services.now();
    do {
      const token = tokens[next++];
      let own = false;
      let html: string;
      if (token.type === LONG_TEXT) {
        const { text } = token as unknown as LongTextToken;
        if (clean) {
          const className = `long-text-${key}-${longTexts.length}`;
          longTexts.push({ className, text });
          html = longTextPlace(className);
        } else html = longTextHtml(text);
      } else {
        own = services.rawHtml([token]).some((markup) => !INERT.test(markup.trim()));
        html = services.parse([token], links);
      }
      if (clean && !own && piece !== "" && piece.length >= pieceChars && html.startsWith("<") && hasText(html)) {
        cut.push(piece);
        piece = "";
      }
      if (own) clean = false;
      piece += html;
    } while (next < tokens.length && services.now() - started < stepMs);
    while (cut.length > 0) {
      if (!(await step())) return null;
      started = services.now();
      do done += services.sanitize(cut.shift()!);
      while (cut.length > 0 && services.now() - started < stepMs);
    }
    if (!(await step())) return null;
  }
  return { html: done + services.sanitize(piece), longTexts };
}
