import { describe, expect, it } from "vitest";
import { completeComposerToken, composerToken, parseMentions, rankByQuery } from "./composerTokens";

describe("ranking", () => {
  const paths = ["src/app.ts", "README.md", "src/api/apple.ts", "docs/a-p-p.md", "test/zzz.ts", "lib/app.ts"];

  it("puts substrings first (earlier, then shorter), then in-order characters by span", () => {
    expect(rankByQuery(paths, "APP", (p) => p)).toEqual([
      "src/app.ts", // at 4, length 10
      "lib/app.ts", // the same score: list order
      "src/api/apple.ts", // at 8
      "docs/a-p-p.md", // characters in order, span 4
    ]);
    expect(rankByQuery(paths, "", (p) => p, 2)).toEqual(["src/app.ts", "README.md"]);
    expect(rankByQuery(paths, "apple", (p) => p, 1)).toEqual(["src/api/apple.ts"]);
    expect(rankByQuery(paths, "qq", (p) => p)).toEqual([]);
  });

  it("keeps the best of a long list as a whole sort would, ties in list order", () => {
    const many = Array.from({ length: 3000 }, (_, i) => `d${i % 7}/f${(i * 7919) % 1000}${i % 3 ? ".ts" : "/x.md"}`);
    const sorted = (query: string, limit: number) => {
      const q = query.toLowerCase();
      const scored = many.flatMap((path, index) => {
        const k = path.toLowerCase();
        const at = k.indexOf(q);
        if (at >= 0) return [{ path, index, score: at + (k.length - q.length) / 100 }];
        let first = -1;
        let last = -1;
        for (const ch of q) {
          last = k.indexOf(ch, last + 1);
          if (last < 0) return [];
          if (first < 0) first = last;
        }
        return [{ path, index, score: 1000 + (last - first) }];
      });
      scored.sort((a, b) => a.score - b.score || a.index - b.index);
      return scored.slice(0, limit).map((s) => s.path);
    };
    for (const query of ["f1", "d3/f", "x.md", "d6f9", "3x", "7", "zz"])
      for (const limit of [1, 40, 5000])
        expect(rankByQuery(many, query, (p) => p, limit)).toEqual(sorted(query, limit));
  });
});

describe("composer tokens", () => {
  it.each([
    ["leggi @src/a", 12, { kind: "@", query: "src/a", start: 6 }],
    ["@", 1, { kind: "@", query: "", start: 0 }],
    ["  /rev", 6, { kind: "/", query: "rev", start: 2 }],
    ["ciao\n/rev", 9, null],
    ["ciao /rev", 9, null],
    ["leggi @src/a altro", 18, null],
    ["mail@x", 6, null],
  ])("%j at %d", (text, caret, expected) => {
    expect(composerToken(text, caret)).toEqual(expected);
  });

  it("replaces the token and the rest of its word, with one space after the choice", () => {
    expect(completeComposerToken("leggi @sr/vecchio poi", 9, 6, "@src/a.ts")).toEqual({
      text: "leggi @src/a.ts poi",
      caret: 16,
    });
    expect(completeComposerToken("/re", 3, 0, "/review")).toEqual({ text: "/review ", caret: 8 });
  });

  it("finds each mentioned path once, without trailing punctuation", () => {
    expect(parseMentions("@a.ts, poi (vedi @b/c.md). mail@x.it @a.ts @d?! @@ @e@f")).toEqual([
      "a.ts",
      "b/c.md",
      "d",
      "e",
    ]);
  });
});
