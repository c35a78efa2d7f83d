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
