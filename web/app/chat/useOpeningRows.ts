// The message list's side of openingRows.ts: which rows a render draws, and after each commit
// the next step, taken in a task of its own.
import { useLayoutEffect, useReducer, useRef } from "react";
import { runNextTask } from "../../storage/nextTask";
import { drawnFrom, nextOpeningStep, openingRows, type OpeningRows } from "./openingRows";

export interface OpeningDrawing {
  /** Rows from this index on are drawn in this render. */
  from: number;
  /** Called by the list with the indices of the rows in view, once per render. */
  shown(indices: readonly number[]): void;
}

export function useOpeningRows(chatId: string, list: readonly { id: string }[]): OpeningDrawing {
  const state = useRef<OpeningRows | null>(null);
  // Another chat in the list starts an opening of its own, in this very render.
  if (state.current?.chatId !== chatId) state.current = openingRows(chatId, list);
  const started = performance.now();
  const shownNow = useRef<readonly number[]>([]);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const current = state.current;

  useLayoutEffect(() => {
    const next = nextOpeningStep(current, list, shownNow.current, performance.now() - started);
    if (!next) return;
    let live = true;
    runNextTask(() => {
      if (!live || state.current !== current) return;
      state.current = next;
      redraw();
    });
    return () => void (live = false);
  });

  return {
    from: drawnFrom(current, list),
    shown: (indices) => void (shownNow.current = indices),
  };
}
