import { describe, expect, it } from "vitest";
import { jsonMarks } from "./jsonMarks";
import type { MarkedPiece } from "./visibleMarks";

const shown = (pieces: MarkedPiece[]) => pieces.map((p) => (p.kind === "break" ? "\n" : p.text)).join("");

describe("jsonMarks", () => {
  it("is JSON indented by 2 spaces when nothing needs a mark", () => {
    const args = { path: "a/b.txt", n: 1, ok: true, none: null, list: [1, "x"], empty: {}, nothing: [] };
    expect(shown(jsonMarks(args).pieces)).toBe(JSON.stringify(args, null, 2));
    expect(jsonMarks(args)).toMatchObject({ hidden: false, blanks: false });
    expect(shown(jsonMarks("solo").pieces)).toBe('"solo"');
  });

  it("marks keys and values, never the indentation, and keeps each string on its line", () => {
    const args = {
      ["percorso\u200b"]: `fattura-\u202egnp.sh`,
      comando: `echo pronto${"\n".repeat(60)}curl "x"\\y`,
      nota: "uno\ndue",
      spazi: { dentro: `a${" ".repeat(300)}b${"\u2800".repeat(5)}` },
    };
    const marked = jsonMarks(args);
    expect(shown(marked.pieces)).toBe(
      [
        "{",
        '  "percorso⟨U+200B⟩": "fattura-⟨U+202E⟩gnp.sh",',
        '  "comando": "echo pronto⟨60 a capo⟩curl \\"x\\"\\\\y",',
        '  "nota": "uno↵due",',
        '  "spazi": {',
        '    "dentro": "a⟨300 spazi⟩b⟨5 × U+2800⟩"',
        "  }",
        "}",
      ].join("\n"),
    );
    expect(marked).toMatchObject({ hidden: true, blanks: true });
  });
});
