import { describe, expect, it } from "vitest";
import { edScript, exCommands, exScript } from "./exCommands";
import type { Started } from "./startedCommands";

/** What the commands start, in short: the shell lines they run, or "destructive", or "unreadable". */
function summary(started: Started[]): string[] {
  return started.map((s) => (s.kind === "script" ? `sh: ${s.text.text}` : s.kind));
}

describe("vim's ex commands", () => {
  it.each([
    ["!ls -l", ["sh: ls -l"]],
    [":  !ls", ["sh: ls"]],
    ["1,$!sort", ["sh: sort"]],
    ["/pat/!sort", ["sh: sort"]],
    ["r !date", ["sh: date"]],
    ["r!date", ["sh: date"]],
    ["w !wc -l", ["sh: wc -l"]],
    ["g/x/!echo %", ["sh: echo file"]],
    ["silent! !ls | wc", ["sh: ls | wc"]],
    ["!echo !!", ["unreadable"]],
    ["%s/a/b/g | wq", []],
    ["%s/a/\\=system('ls')/", ["unreadable"]],
    ["w", []],
    ["wq!", []],
    ["w other.txt", ["destructive"]],
    ["w! other.txt", ["destructive"]],
    ["set expandtab ts=4 | wq", []],
    ["set shell=/bin/evil", ["unreadable"]],
    ["call delete('x')", ["unreadable"]],
    ["normal dd", ["unreadable"]],
    ["exe '!ls'", ["unreadable"]],
    ["put =system('ls')", ["unreadable"]],
    ["e +!ls other.txt", ["unreadable"]],
    ["10", []],
    ["q", []],
  ])("%j → %j", (line, expected) => {
    expect(summary(exCommands(line))).toEqual(expected);
  });

  it("reads an ex script line by line and stops at what it cannot read", () => {
    expect(summary(exScript("%s/a/b/\n!ls\nq\n"))).toEqual(["sh: ls"]);
    expect(summary(exScript("append\n!rm -rf x\n.\n"))).toEqual(["unreadable"]);
  });
});

describe("ed's commands", () => {
  it.each([
    ["!ls\nq\n", ["sh: ls"]],
    ["r !date\nw\nq\n", ["sh: date"]],
    ["w !wc -l\nq\n", ["sh: wc -l"]],
    ["e !ls\n", ["sh: ls"]],
    [",s/a/b/g\nw\nq\n", []],
    ["w other.txt\nq\n", ["destructive"]],
    ["wq other.txt\n", ["destructive"]],
    ["f other.txt\nw\n", ["destructive"]],
    ["a\n!rm -rf victim\n.\nw\nq\n", []],
    ["s/a/b\\\n!rm -rf victim\nw\n", []],
    ["g/x/!ls\n", ["sh: ls"]],
    ["G/x/\n", ["unreadable"]],
    ["1,$d\nw\n", []],
  ])("%j → %j", (script, expected) => {
    expect(summary(edScript(script))).toEqual(expected);
  });
});
