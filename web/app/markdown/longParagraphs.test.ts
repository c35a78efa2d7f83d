// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { renderMarkdown } from "./render";
import { LONG_PARAGRAPH, PIECE_CLASS, layOutInPieces, lineCuts, roughCuts } from "./longParagraphs";

/**
 * The top of each character as a greedy line breaker lays the text out, `width` characters to a
 * line: a line breaks at white space, and a word longer than a line is broken anywhere.
 */
function laidOut(text: string, width: number, lineHeight = 20): (offset: number) => number {
  const line: number[] = [];
  let row = 0;
  let column = 0;
  for (const match of text.matchAll(/(\S+)(\s*)/g)) {
    const [, word, space] = match;
    if (column > 0 && column + word.length > width) {
      row++;
      column = 0;
    }
    for (let i = 0; i < word.length; i++) {
      if (column === width) {
        row++;
        column = 0;
      }
      line[match.index + i] = row;
      column++;
    }
    for (let i = 0; i < space.length; i++) line[match.index + word.length + i] = row;
    column += space.length;
  }
  return (offset) => {
    if (/\s/.test(text[offset])) throw new Error(`asked the top of white space at ${offset}`);
    return line[offset] * lineHeight;
  };
}

/** Lines of the text, each laid out on its own from the start of a line. */
function linesOf(text: string, width: number): string[] {
  const top = laidOut(text, width);
  const lines: string[] = [];
  let current = "";
  let row = 0;
  for (let i = 0; i < text.length; i++) {
    if (!/\s/.test(text[i]) && top(i) / 20 !== row) {
      lines.push(current.trimEnd());
      current = "";
      row = top(i) / 20;
    }
    current += text[i];
  }
  return [...lines, current.trimEnd()];
}

describe("a long paragraph's cuts", () => {
  const words = ["a", "prova", "parola", "lunghissima", "e", "poi", "ancora", "qualcosa"];
  const prose = Array.from({ length: 3_000 }, (_, i) => words[(i * 7) % words.length]).join(" ");

  it.each([
    ["prose", prose, 37],
    ["prose, a wide line", prose, 120],
    ["runs of spaces and line feeds", prose.replaceAll(" e ", "  e\n"), 41],
    ["words longer than a line", prose.replaceAll("qualcosa", "x".repeat(95)), 40],
    ["text with no white space", "日本語".repeat(3_000), 33],
  ])("%s: each cut is where a line starts, and the pieces' lines are the paragraph's", (_name, text, width) => {
    const top = laidOut(text, width);
    const cuts = lineCuts(text, top, 1_000);
    expect(cuts.length).toBeGreaterThan(3);
    let from = 0;
    const pieces: string[] = [];
    for (const cut of cuts) {
      // Not far past the size asked for: the next line start.
      expect(cut.offset - from).toBeGreaterThanOrEqual(1_000 - width);
      expect(cut.offset - from).toBeLessThan(1_000 + 2 * width);
      expect(cut.below).toBe(top(cut.offset) - top(0));
      pieces.push(text.slice(from, cut.offset));
      from = cut.offset;
    }
    pieces.push(text.slice(from));
    expect(pieces.join("")).toBe(text);
    expect(pieces.flatMap((piece) => linesOf(piece, width))).toEqual(linesOf(text, width));
  });

  it("has no cut in a stretch of one line, or one starting with white space", () => {
    expect(lineCuts("poche parole", laidOut("poche parole", 80), 4)).toEqual([]);
    expect(lineCuts(" parola".repeat(100), () => 0, 10)).toEqual([]);
  });

  it("cuts text not measured yet where words start, or anywhere but inside a pair", () => {
    const text = prose.slice(0, 5_000);
    const cuts = roughCuts(text, 0, text.length, 1_000);
    expect(cuts.length).toBe(4);
    for (const at of cuts) expect(text[at - 1] === " " && text[at] !== " ").toBe(true);
    const emoji = "\u{1f600}".repeat(2_000);
    for (const at of roughCuts(emoji, 0, emoji.length, 1_001)) expect(at % 2).toBe(0);
  });

  it("leaves a paragraph it cannot measure (nothing laid out here) whole", () => {
    const box = document.createElement("div");
    document.body.append(box);
    const long = "parola ".repeat(LONG_PARAGRAPH / 6).trim();
    box.innerHTML = renderMarkdown(`prima\n\n${long}\n\nfine`);
    const stop = layOutInPieces(box);
    stop();
    expect(box.querySelectorAll(`.${PIECE_CLASS}`).length).toBe(0);
    expect(box.querySelectorAll("p")[1].textContent).toBe(long);
    box.remove();
  });
});
