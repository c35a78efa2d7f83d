// The "@" menu's index ranks as rankByQuery does, whether the paths came in one batch or many.
import { describe, expect, it } from "vitest";
import { rankByQuery } from "./composerTokens";
import { mentionIndex } from "./mentionIndex";

/**
 * Paths of a small project, with case, repeats of a word, non-ASCII (a capital that lowers
 * longer, a sigma that lowers as a final one at a name's end), and a name with a line feed.
 */
const PATHS = [
  "src/main.ts",
  "src/Mod.ts",
  "README.md",
  "docs/modulo/Mod-notes.md",
  "src/mod/mod.test.ts",
  "tests/a-model.e2e.ts",
  "Città/perché.txt",
  "İstanbul/ışık.md",
  "emoji/😀face.png",
  "strano\nnome.md",
  "ΦΩΣ",
  "ΣΟΦΙΑ.md",
  "m/o/d.txt",
  "zz/ultimo.md",
];

const QUERIES = [
  "",
  "m",
  "mod",
  "MOD",
  "md",
  "s/m",
  "mdt",
  "ts",
  "perché",
  "i̇st",
  "😀f",
  "nome",
  "ς",
  "σο",
  "o\nn",
  "d\nd",
  "zzz",
  "u",
];

function batched(paths: readonly string[], size: number) {
  const index = mentionIndex();
  for (let at = 0; at < paths.length; at += size) index.add(paths.slice(at, at + size));
  return index;
}

describe("the @ menu's index", () => {
  it.each([1, 3, PATHS.length])("ranks as rankByQuery in batches of %i, for every limit", (size) => {
    for (const query of QUERIES)
      for (const limit of [1, 2, 5, 40]) {
        const expected = rankByQuery(PATHS, query, (path) => path, limit);
        expect(batched(PATHS, size).rank(query, limit), `«${query}», ${limit}`).toEqual(expected);
      }
  });

  it("adds each batch to the ranking kept for a word, and hands the same list while it holds", () => {
    const index = mentionIndex();
    const seen: (readonly string[])[] = [];
    for (let at = 0; at < PATHS.length; at += 2) {
      index.add(PATHS.slice(at, at + 2));
      seen.push(index.rank("mod", 3));
      expect(seen.at(-1)).toEqual(rankByQuery(PATHS.slice(0, at + 2), "mod", (path) => path, 3));
    }
    expect(index.rank("mod", 3)).toBe(seen.at(-1));
    // The list stays the same object while a batch changes nothing in it.
    expect(seen[3]).toBe(seen[4]);
  });

  it("counts the paths that hold a word from a place on", () => {
    const index = batched(PATHS, 4);
    expect(index.holding("MOD", 99, 0)).toBe(4);
    expect(index.holding("mod", 2, 0)).toBe(2);
    expect(index.holding("mod", 99, 4)).toBe(2);
    expect(index.holding("", 99, PATHS.length - 2)).toBe(2);
  });

  it("ranks many thousands of paths as rankByQuery does", () => {
    const paths: string[] = [];
    for (let i = 0; i < 20_000; i++) paths.push(`d${i % 10}/file${String(i).padStart(6, "0")}.txt`);
    paths.push("zz-ultimo.md");
    const index = batched(paths, 5_000);
    for (const query of ["d3/file", "zz-ultimo.md", "file0199", "d9f9", "txt", "0"])
      expect(index.rank(query, 40), query).toEqual(rankByQuery(paths, query, (path) => path, 40));
  });
});
