import { describe, expect, it } from "vitest";
import { awkProgramActs } from "./awkProgram";

describe("what an awk program does beyond printing", () => {
  it.each([
    ['{ print > "out" }', true],
    ['{ print $1, $2 >> "out" }', true],
    ['{ printf("%s\\n", $1) > "out" }', true],
    ["{ print > $2 }", true],
    ['{ print | "sort" }', true],
    ['"date" | getline d', true],
    ['{ print |& "cmd" }', true],
    ['BEGIN { system ("ls") }', true],
    ['@include "lib.awk"', true],
    ['{ print "unterminated > x }', true],
    ['{ print > "/dev/stderr" }', false],
    ['{ print >> "/dev/stdout" }', false],
    ["$3 > 100 { print $1 }", false],
    ["{ print ($1 > $2) }", false],
    ['$1 == "a" || $2 == "b"', false],
    ["$1 ~ /a|b>c/ { n++ }", false],
    ['{ print "a > b | c" }', false],
    ["{ x = $1 / 2 } x > 3 { print x }", false],
    ["# system(x) | y > z\n{ print }", false],
    ['{ getline line < "in.txt"; print line }', false],
  ])("%j → %s", (code, acts) => {
    expect(awkProgramActs(code)).toBe(acts);
  });
});
