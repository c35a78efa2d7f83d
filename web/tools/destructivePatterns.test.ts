import { describe, expect, it } from "vitest";
import { DESTRUCTIVE_PATTERNS, isDestructiveCommand, normaliseCommand } from "./destructivePatterns";
import { linearRegex } from "./linearRegex";
import { FLOOR } from "../../tests/support/floorLines";

describe("destructive patterns", () => {
  it.each([
    ["git reset --hard HEAD", true],
    ["GIT RESET --HARD", false],
    ["RM -RF build", true],
    ["rm '-rf' build", true],
    ["rm^ -rf x", true],
    ["echo rm -rf x", true],
    ["format c:", true],
    ["FORMAT C:", true],
    ["formatter c:", false],
    ["git restore --staged a.txt", false],
    ["git restore --staged --worktree a.txt", true],
    ["git restore a.txt", true],
    ["r\\m -rf x", true],
    ["r\\\nm -rf x", true],
    ["rm\u00a0-rf x", true],
    ["npm test", false],
  ])("%j → %s", (line, expected) => {
    expect(isDestructiveCommand(line)).toBe(expected);
  });

  // One line for each of the fixed patterns that no other pattern matches: removing or
  // breaking any one of them fails its own row.
  it.each(FLOOR.map((line, i) => [i + 1, line] as const))("pattern %i alone matches %j", (index, line) => {
    const matching = DESTRUCTIVE_PATTERNS.flatMap((p, i) => (p.test(normaliseCommand(line)) ? [i + 1] : []));
    expect(matching).toEqual([index]);
    expect(isDestructiveCommand(line)).toBe(true);
  });

  it("the fixed list has its 28 patterns", () => {
    expect(DESTRUCTIVE_PATTERNS).toHaveLength(28);
    expect(FLOOR).toHaveLength(28);
  });

  it("normalises as the shell joins and the patterns expect", () => {
    expect(normaliseCommand(" 'r'\"m\"  \t-rf^ `x` \\\n y \\q\n z ")).toBe("rm -rf x y q\n z");
  });

  // The steps as first written, one copy of the text each: the quicker form must give the same text.
  it("normalises as the plain chain of replacements does", () => {
    const chain = (text: string) =>
      text
        .replace(/\\\r?\n/g, "")
        .replace(/\\(?=[A-Za-z])/g, "")
        .replace(/["'^`]/g, "")
        .replace(/[ \t]+/g, " ")
        .trim();
    const pieces = ["\\", "\n", "\r", "a", "Z", "'", '"', "^", "`", " ", "\t", "\u00a0", "\u2028", "-", "é"];
    let state = 11;
    const next = () => {
      state = (state * 1103515245 + 12345) & 0x7fffffff;
      return state / 0x80000000;
    };
    for (let n = 0; n < 20_000; n++) {
      const text = Array.from(
        { length: Math.floor(next() * 12) },
        () => pieces[Math.floor(next() * pieces.length)],
      ).join("");
      expect(normaliseCommand(text), JSON.stringify(text)).toBe(chain(text));
    }
  });

  // The linear search must say what the page's own engine says, on texts made of the pieces
  // the patterns look for (short, so the backtracking engine answers quickly).
  it("the linear search agrees with the page's engine", () => {
    const pieces = [
      "rm",
      "RM",
      "git",
      "reset",
      "--hard",
      "restore",
      "--staged",
      "--worktree",
      "push",
      "-f",
      "+m",
      ":x",
      "-rf",
      "-R",
      "find",
      "-delete",
      "-exec",
      "del",
      "/s",
      "/Q",
      "format",
      "c:",
      "dd",
      "of=",
      "chmod",
      "777",
      "docker",
      "compose",
      "down",
      "-v",
      "volume",
      "prune",
      "drop",
      "table",
      "delete",
      "from",
      "t.x",
      "kubectl",
      "branch",
      "-D",
      "stash",
      "clear",
      "checkout",
      ".",
      "--",
      "mkfs.ext4",
      "reg",
      " ",
      " ",
      " ",
      "\n",
      ";",
      "&",
      "|",
      "(",
      "{",
      "/",
      "\\",
      "x",
      "é",
      "\u00a0",
      "_",
      "-",
    ];
    let state = 7;
    const next = () => {
      state = (state * 1103515245 + 12345) & 0x7fffffff;
      return state / 0x80000000;
    };
    const linear = DESTRUCTIVE_PATTERNS.map((p) => {
      const source = p.source.includes("(?!")
        ? p.source.replace(/\(\?!--staged\\s\(\?!\[\^;&\|\\n\]\*--worktree\)\)$/, "")
        : p.source;
      return { p, compiled: linearRegex(source, p.flags), restore: source !== p.source };
    });
    for (let n = 0; n < 1500; n++) {
      const length = 1 + Math.floor(next() * 9);
      const text = Array.from({ length }, () => pieces[Math.floor(next() * pieces.length)]).join(
        next() < 0.5 ? " " : "",
      );
      // The search as used (with the written-out lookahead) against the definition.
      expect(isDestructiveCommand(text), JSON.stringify(text)).toBe(
        DESTRUCTIVE_PATTERNS.some((p) => p.test(normaliseCommand(text))),
      );
      for (const { p, compiled, restore } of linear) {
        if (!restore) expect(compiled.test(text), `${p} on ${JSON.stringify(text)}`).toBe(p.test(text));
      }
    }
  }, 180_000);

  it("a long line that would take the backtracking engine minutes is answered", () => {
    expect(isDestructiveCommand("git reset x ".repeat(9_000))).toBe(false);
    expect(isDestructiveCommand("git reset x ".repeat(9_000) + "--hard")).toBe(true);
  });
});
