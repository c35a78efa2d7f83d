// The HTML of a Markdown text for the view. Long texts are lexed in a worker (offThread.ts) and
// only parsed and sanitised here, in tasks of bounded time (stepRender.ts); until then the view
// keeps what it showed of the same text so far, or shows the text plain. A result for a text the
// view no longer shows (the message replaced, the chat closed) is dropped. A worker that cannot
// start, fails or takes too long leaves the text to be rendered here, as a short one is.
// Whether the text has long unbroken runs comes with its HTML: for a long text the worker finds
// it, since a scan of a million characters is a task of its own on the page's thread.
import { useEffect, useMemo, useRef, useState } from "react";
import { escapeHtml } from "./highlight";
import { hasLongRun } from "./longRuns";
import type { LongText } from "./longTexts";
import { lexOffThread, OFF_THREAD_MIN } from "./offThread";
import { renderLexed, renderMarkdown } from "./render";

/**
 * The most of a text shown plain while its tokens are made, about two screens of a wide window:
 * laying out more would only delay it (20,000 characters took tens of milliseconds to lay out,
 * in the task that draws a chat just opened).
 */
const PENDING_LIMIT = 6_000;

/** What the view shows of a text: sanitised HTML, the long texts for its places (longTexts.ts). */
export interface ShownHtml {
  html: string;
  longTexts: LongText[];
  /** Whether what is shown holds a long unbroken run. */
  longRun: boolean;
}

interface Rendered extends ShownHtml {
  text: string;
}

function pending(text: string): ShownHtml {
  const shown = text.length > PENDING_LIMIT ? `${text.slice(0, PENDING_LIMIT)}…` : text;
  return {
    html: `<div class="markdown-pending">${escapeHtml(shown)}</div>`,
    longTexts: [],
    longRun: hasLongRun(shown),
  };
}

function inPlace(text: string): ShownHtml {
  return { html: renderMarkdown(text), longTexts: [], longRun: hasLongRun(text) };
}

/** Texts rendered before a view draws them, each taken by the first view that does. */
const ahead = new Map<string, ShownHtml>();
/** Enough for a screenful of rows; the oldest goes first. */
const AHEAD_KEPT = 32;

/**
 * Renders a text a view is about to draw (a row of a chat being opened), in a task of the
 * caller's before the one that draws it: Markdown, the first colouring of a language (which
 * compiles its grammar) and the sanitising then stay out of the drawing task. A text long
 * enough to be lexed in a worker is left to the view.
 */
export function renderAhead(text: string): void {
  if (text.length >= OFF_THREAD_MIN || ahead.has(text)) return;
  ahead.set(text, inPlace(text));
  for (const key of ahead.keys()) if (ahead.size > AHEAD_KEPT) ahead.delete(key);
}

function shownInPlace(text: string): ShownHtml {
  const kept = ahead.get(text);
  if (!kept) return inPlace(text);
  ahead.delete(text);
  return kept;
}

async function renderOffThread(text: string, signal: AbortSignal): Promise<ShownHtml | null> {
  try {
    const { lexed, longRun } = await lexOffThread(text, signal);
    const rendered = await renderLexed(lexed, signal);
    return rendered && { ...rendered, longRun };
  } catch {
    return signal.aborted ? null : inPlace(text);
  }
}

export function useRenderedHtml(text: string): ShownHtml {
  const offThread = text.length >= OFF_THREAD_MIN && typeof Worker !== "undefined";
  const here = useMemo(() => (offThread ? null : shownInPlace(text)), [text, offThread]);
  const [rendered, setRendered] = useState<Rendered | null>(null);
  const shown = useRef<Rendered | null>(null);
  const latest = useRef(text);
  latest.current = text;
  /** The text being lexed now; at most one at a time. */
  const flight = useRef<{ text: string; controller: AbortController } | null>(null);

  useEffect(() => {
    const running = flight.current;
    if (!offThread) {
      running?.controller.abort();
      flight.current = null;
      return;
    }
    // A growing answer lets the lexing under way finish and be drawn; the latest text follows
    // it. Starting again with every piece would draw nothing while pieces come faster.
    if (running && text.startsWith(running.text)) return;
    running?.controller.abort();
    const start = (wanted: string) => {
      const controller = new AbortController();
      flight.current = { text: wanted, controller };
      void renderOffThread(wanted, controller.signal).then((shown) => {
        if (flight.current?.controller !== controller) return;
        flight.current = null;
        if (shown === null) return;
        setRendered({ ...shown, text: wanted });
        const now = latest.current;
        if (now !== wanted && now.startsWith(wanted)) start(now);
      });
    };
    start(text);
  }, [text, offThread]);

  // Whatever is under way is dropped with the view.
  useEffect(() => () => flight.current?.controller.abort(), []);

  let html: ShownHtml;
  if (here !== null) html = here;
  else if (rendered && text.startsWith(rendered.text)) {
    // The text itself, or the latest drawing of a growing answer.
    shown.current = rendered;
    return rendered;
  }
  // A growing answer keeps its last drawing until the longer text is ready.
  else if (shown.current && text.startsWith(shown.current.text)) return shown.current;
  else html = pending(text);
  shown.current = { ...html, text };
  return html;
}
