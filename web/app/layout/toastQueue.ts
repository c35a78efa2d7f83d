// Short in-page notices at the bottom of the window (a saved setting, a reload): each one
// leaves by itself after a few seconds or when closed.

export type ToastKind = "info" | "error";

export interface Toast {
  id: number;
  text: string;
  kind: ToastKind;
}

export const TOAST_MS = 4_000;

let nextId = 1;
let toasts: Toast[] = [];
const listeners = new Set<() => void>();

function changed(): void {
  for (const listener of [...listeners]) listener();
}

export function showToast(text: string, kind: ToastKind = "info", ms = TOAST_MS): number {
  const toast = { id: nextId++, text, kind };
  toasts = [...toasts, toast];
  changed();
  setTimeout(() => closeToast(toast.id), ms);
  return toast.id;
}

export function closeToast(id: number): void {
  if (!toasts.some((t) => t.id === id)) return;
  toasts = toasts.filter((t) => t.id !== id);
  changed();
}

export function currentToasts(): readonly Toast[] {
  return toasts;
}

export function subscribeToasts(listener: () => void): () => void {
  listeners.add(listener);
  return () => void listeners.delete(listener);
}
