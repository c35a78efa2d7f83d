// The queue of generic confirmation dialogs: several may wait, only the first is shown, and
// they are answered strictly in the order they were asked.

export interface DialogOptions {
  title?: string;
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
}

export interface DialogEntry extends DialogOptions {
  id: number;
  message: string;
  resolve: (value: boolean) => void;
}

let nextId = 1;
let queue: DialogEntry[] = [];
const listeners = new Set<() => void>();

function changed(): void {
  for (const listener of [...listeners]) listener();
}

/** True when confirmed; false on cancel, Escape or a press on the backdrop. */
export function askConfirm(message: string, options: DialogOptions = {}): Promise<boolean> {
  return new Promise((resolve) => {
    queue = [...queue, { ...options, id: nextId++, message, resolve }];
    changed();
  });
}

/** The dialog on screen, or undefined when none waits. */
export function currentDialog(): DialogEntry | undefined {
  return queue[0];
}

/** Answers the dialog on screen; an id that is not the one shown changes nothing. */
export function answerDialog(id: number, value: boolean): void {
  const entry = queue[0];
  if (entry?.id !== id) return;
  queue = queue.filter((e) => e !== entry);
  entry.resolve(value);
  changed();
}

export function subscribeDialogs(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}
