// The HTML of a Markdown text for the view. Long texts are lexed in a worker (offThread.ts) and
// only parsed and sanitised here, in tasks of bounded time (stepRender.ts); until then the view
// keeps what it showed of the same text so far, or shows the text plain. A result for a text the
// view no longer shows (the message replaced, the chat closed) is dropped. A worker that cannot
// start, fails or takes too long leaves the text to be rendered here, as a short one is.
import { useEffect, useMemo, useRef, useState } from "react";
import { escapeHtml } from "./highlight";
import { lexOffThread, OFF_THREAD_MIN } from "./offThread";
import { renderLexed, renderMarkdown } from "./render";

/** The most of a text shown plain while its tokens are made: laying out more would only delay it. */
const PENDING_LIMIT = 20_000;

interface Rendered {
  text: string;
  html: string;
}

function pendingHtml(text: string): string {
  const shown = text.length > PENDING_LIMIT ? `${text.slice(0, PENDING_LIMIT)}…` : text;
  return `<div class="markdown-pending">${escapeHtml(shown)}</div>`;
}

async function renderOffThread(text: string, signal: AbortSignal): Promise<string | null> {
  try {
    const lexed = await lexOffThread(text, signal);
    return await renderLexed(lexed, signal);
  } catch {
    return signal.aborted ? null : renderMarkdown(text);
  }
}

export function useRenderedHtml(text: string): string {
  const offThread = text.length >= OFF_THREAD_MIN && typeof Worker !== "undefined";
  const inPlace = useMemo(() => (offThread ? null : renderMarkdown(text)), [text, offThread]);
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
      void renderOffThread(wanted, controller.signal).then((html) => {
        if (flight.current?.controller !== controller) return;
        flight.current = null;
        if (html === null) return;
        setRendered({ text: wanted, html });
        const now = latest.current;
        if (now !== wanted && now.startsWith(wanted)) start(now);
      });
    };
    start(text);
  }, [text, offThread]);

  // Whatever is under way is dropped with the view.
  useEffect(() => () => flight.current?.controller.abort(), []);

  let html: string;
  if (inPlace !== null) html = inPlace;
  else if (rendered && text.startsWith(rendered.text)) {
    // The text itself, or the latest drawing of a growing answer.
    shown.current = rendered;
    return rendered.html;
  }
  // A growing answer keeps its last drawing until the longer text is ready.
  else if (shown.current && text.startsWith(shown.current.text)) return shown.current.html;
  else html = pendingHtml(text);
  shown.current = { text, html };
  return html;
}
