// What the model has seen of each file in this turn: whole texts, and the lines shown by
// partial reads, so that a rewrite is allowed only over a text the model knows.

/** "\" → "/", empty and "." segments dropped, lower case; ".." stays, no trimming. */
export function seenPathKey(path: string): string {
  return path
    .replace(/\\/g, "/")
    .split("/")
    .filter((part) => part !== "" && part !== ".")
    .join("/")
    .toLowerCase();
}

export class SeenFiles {
  readonly whole = new Map<string, string>();
  readonly parts = new Map<string, { text: string; lines: Set<number> }>();

  get(path: string): string | undefined {
    return this.whole.get(seenPathKey(path));
  }

  set(path: string, text: string): void {
    const key = seenPathKey(path);
    this.parts.delete(key);
    this.whole.set(key, text);
  }

  read(path: string, text: string, first: number, count: number): void {
    const key = seenPathKey(path);
    const known = this.parts.get(key);
    const entry = known && known.text === text ? known : { text, lines: new Set<number>() };
    for (let n = first; n < first + count; n++) entry.lines.add(n);
    this.parts.set(key, entry);
    if (entry.lines.size >= text.split("\n").length) this.set(path, text);
  }

  forget(path: string): void {
    const key = seenPathKey(path);
    this.whole.delete(key);
    this.parts.delete(key);
  }
}

export function isCrlfText(text: string): boolean {
  return text.includes("\r\n") && !/(^|[^\r])\n/.test(text);
}

export function toCrlf(text: string): string {
  return text.replace(/\r?\n/g, "\r\n");
}
