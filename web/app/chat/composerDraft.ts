// The text being written in the composer, with its caret and whether Escape hid the "@"/"/"
// menu. It lives outside React state so that a keystroke redraws only the parts of the
// composer that read it, never the page, its header or the message list.

export interface DraftState {
  readonly text: string;
  readonly caret: number;
  readonly menuHidden: boolean;
}

export class ComposerDraft {
  private state: DraftState = { text: "", caret: 0, menuHidden: false };
  private readonly listeners = new Set<() => void>();

  /** The same object until the next change (a snapshot for useSyncExternalStore). */
  current(): DraftState {
    return this.state;
  }

  get text(): string {
    return this.state.text;
  }

  /** True when nothing but blanks is written. */
  isBlank(): boolean {
    return this.state.text.trim() === "";
  }

  /** New text with the caret at `caret` (at the end when not given); a hidden menu shows again. */
  setText(text: string, caret?: number): void {
    this.update({ text, caret: caret ?? text.length, menuHidden: false });
  }

  setCaret(caret: number): void {
    if (caret !== this.state.caret) this.update({ ...this.state, caret });
  }

  hideMenu(): void {
    if (!this.state.menuHidden) this.update({ ...this.state, menuHidden: true });
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }

  private update(next: DraftState): void {
    this.state = next;
    for (const listener of [...this.listeners]) listener();
  }
}
