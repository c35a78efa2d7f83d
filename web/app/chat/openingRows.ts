// A chat's rows drawn a few at a time when it is opened. Every row in view at once is one task
// (each message rendered as Markdown, its code coloured, sanitised, then laid out): a screenful
// of long answers held the page for hundreds of milliseconds. So the last message is drawn
// first, alone, and the rows above it in view follow in later tasks, as many per task as the
// last task's time allows. The rows drawn are those from a message onwards, kept by its id: a
// long chat's whole record coming in above its last messages, or a message added below, leaves
// them drawn. Once every row in view is drawn and stays so for one more task, the opening is
// over and the list draws whatever scrolls into view at once, as before.

/** How long a task drawing rows should take; the number of rows per task adapts to it. */
export const STEP_MS = 25;

export interface OpeningRows {
  chatId: string;
  /** Rows from this message on are drawn. */
  from: string;
  /** How many more rows the next task draws. */
  step: number;
  /** Every row in view was drawn at the last check. */
  settled: boolean;
  /** The opening is over: every row is drawn. */
  done: boolean;
}

/** The state of a chat just opened: only its last message is drawn (an empty chat holds nothing back). */
export function openingRows(chatId: string, list: readonly { id: string }[]): OpeningRows {
  const last = list.at(-1);
  return { chatId, from: last?.id ?? "", step: 1, settled: false, done: last === undefined };
}

/** The index from which rows are drawn: 0 when all are (the opening over, or its message gone). */
export function drawnFrom(state: OpeningRows, list: readonly { id: string }[]): number {
  if (state.done) return 0;
  for (let i = list.length - 1; i >= 0; i--) if (list[i].id === state.from) return i;
  return 0;
}

/**
 * After a commit: the state for the next task, or null when nothing more is to be done. `shown`
 * are the indices of the rows in view (drawn or not), `tookMs` the time the commit took, or
 * undefined when it drew no new row (a redraw for rows measured says nothing of a row's cost).
 */
export function nextOpeningStep(
  state: OpeningRows,
  list: readonly { id: string }[],
  shown: readonly number[],
  tookMs: number | undefined,
): OpeningRows | null {
  if (state.done) return null;
  const from = drawnFrom(state, list);
  // The opening's message gone (an edit, a rewind) or every row drawn: nothing is held back.
  if (from === 0) return { ...state, done: true };
  const waiting = shown.filter((i) => i < from).sort((a, b) => b - a);
  if (waiting.length === 0) return state.settled ? { ...state, done: true } : { ...state, settled: true };
  let step = state.step;
  if (tookMs !== undefined && tookMs < STEP_MS / 2) step *= 2;
  else if (tookMs !== undefined && tookMs > STEP_MS) step = Math.max(1, step >> 1);
  const last = waiting[Math.min(step, waiting.length) - 1];
  return { ...state, from: list[last].id, step, settled: false };
}
