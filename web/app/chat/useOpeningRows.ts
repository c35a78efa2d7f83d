// The message list's side of openingRows.ts: which rows a render draws, and after each commit
// the next step, taken in a task of its own once the Markdown of the rows it draws has been
// rendered, each in a task before it (rowsAhead.ts).
import { useLayoutEffect, useReducer, useRef } from "react";
import { nextTask, runNextTask } from "../../storage/nextTask";
import type { ChatMessage } from "../../storage/records";
import { canRenderAhead, renderMarkdownAhead } from "../markdown";
import { drawnFrom, nextOpeningStep, openingRows, type OpeningRows } from "./openingRows";
import { renderRowsAhead } from "./rowsAhead";

export interface OpeningDrawing {
  /** Rows from this index on are drawn in this render. */
  from: number;
  /** Called by the list with the indices of the rows in view, once per render. */
  shown(indices: readonly number[]): void;
}

export function useOpeningRows(chatId: string, list: readonly ChatMessage[]): OpeningDrawing {
  const state = useRef<OpeningRows | null>(null);
  // Another chat in the list starts an opening of its own, in this very render.
  if (state.current?.chatId !== chatId) state.current = openingRows(chatId, list);
  const started = performance.now();
  const shownNow = useRef<readonly number[]>([]);
  /** The chat and first row the last commit drew. */
  const committed = useRef("");
  /** The state whose next step is already on its way. */
  const pending = useRef<OpeningRows | null>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const current = state.current;

  // A redraw before the step's task (rows measured) leaves the step as the drawing commit set it.
  useLayoutEffect(() => {
    const drawn = `${current.chatId}\n${current.done ? "" : current.from}`;
    const drew = committed.current !== drawn;
    committed.current = drawn;
    if (pending.current === current) return;
    const next = nextOpeningStep(current, list, shownNow.current, drew ? performance.now() - started : undefined);
    if (!next) return;
    pending.current = current;
    // Another chat opened meanwhile has an opening of its own.
    const stale = () => state.current !== current;
    // The rows this step draws (an ending draws none: every row in view is drawn by then).
    const rows = next.done ? [] : list.slice(drawnFrom(next, list), drawnFrom(current, list));
    runNextTask(() => {
      void renderRowsAhead(rows, { ready: canRenderAhead, render: renderMarkdownAhead, nextTask, stale }).then(() => {
        if (stale()) return;
        state.current = next;
        redraw();
      });
    });
  });

  return {
    from: drawnFrom(current, list),
    shown: (indices) => void (shownNow.current = indices),
  };
}
