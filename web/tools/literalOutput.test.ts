import { describe, expect, it } from "vitest";
import { literalOutput } from "./literalOutput";

const words = (...texts: string[]) => texts.map((text) => ({ text, known: true, risky: false }));

describe("what a literal echo or printf writes", () => {
  it.each([
    [["echo", "a", "b"], "a b\n"],
    [["echo", "-n", "a"], "a"],
    [["echo", "a\\nb"], "a\\nb\n"],
    [["echo", "-e", "a\\nb"], "a\nb\n"],
    [["echo", "-ne", "a\\tb\\c", "x"], "a\tb"],
    [["echo", "-e", "\\0101"], undefined],
    [["printf", "!ls\\nq\\n"], "!ls\nq\n"],
    [["printf", "%s\\n", "a", "b", "c"], "a\nb\nc\n"],
    [["printf", "%s=%d;", "x", "1", "y"], "x=1;y=0;"],
    [["printf", "%s", "a\\nb"], "a\\nb"],
    [["printf", "%b", "a\\nb"], "a\nb"],
    [["printf", "100%%"], "100%"],
    [["printf", "%x", "255"], undefined],
    [["printf", "%d", "ten"], undefined],
    [["printf", "-v", "x", "y"], undefined],
    [["cat", "x"], undefined],
  ])("%j → %j", (given, text) => {
    expect(literalOutput(words(...given))?.text).toBe(text);
  });

  it("knows nothing of a word made at run time", () => {
    expect(literalOutput([...words("echo"), { text: "", known: false, risky: true }])).toBeUndefined();
  });
});
