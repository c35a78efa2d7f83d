import { describe, expect, it, vi } from "vitest";
import { createShellInternals, installShellInternals, type EventHandler } from "./shellInternals";

const settings = { token: "abc", version: "1.2.3", headless: false };

// Hands over a batch written as [event, record] or [event, record, "lines\njoined"] the way
// native code does: each run of lines as its count, its lines in the text beside the records.
function deliver(shell: ReturnType<typeof createShellInternals>, batch: unknown[][]): void {
  let lines = "";
  const records = batch.map(([event, record, text]) => {
    if (typeof text !== "string") return [event, record];
    const run = text.split("\n");
    lines += run.map((line) => `${line}\n`).join("");
    return [event, record, run.length];
  });
  shell.__deliver(JSON.stringify(records), lines);
}

describe("the shell's internals object", () => {
  it("is set once on the window, frozen, and cannot be replaced or deleted", () => {
    const win: Record<string, unknown> = {};
    installShellInternals(win, settings);
    const shell = win.__PELMORA__ as ReturnType<typeof createShellInternals>;
    expect(shell).toMatchObject(settings);
    expect(Object.isFrozen(shell)).toBe(true);
    expect(() => {
      win.__PELMORA__ = {};
    }).toThrow(TypeError);
    expect(() => delete win.__PELMORA__).toThrow(TypeError);
    expect(() => installShellInternals(win, settings)).toThrow(TypeError);
    expect(win.__PELMORA__).toBe(shell);
    expect(() => {
      (shell as { headless: boolean }).headless = true;
    }).toThrow(TypeError);
  });

  it("counts a run as windowed only when the shell says so plainly", () => {
    const cases: [unknown, boolean][] = [
      [false, false],
      [true, true],
      [undefined, true],
      ["false", true],
      [0, true],
    ];
    for (const [given, headless] of cases) {
      const shell = createShellInternals({ ...settings, headless: given as boolean });
      expect(shell.headless, String(given)).toBe(headless);
    }
  });

  it("delivers each record of a batch to the event's listeners, in order", () => {
    const shell = createShellInternals(settings);
    const seen: unknown[] = [];
    const a = shell.listen("uno", (p) => seen.push(["a", p]));
    shell.listen("uno", (p) => seen.push(["b", p]));
    shell.listen("due", (p) => seen.push(["due", p]));
    deliver(shell, [
      ["uno", { n: 1 }],
      ["nessuno", { n: 0 }],
      ["due", { n: 2 }],
    ]);
    shell.unlisten(a);
    shell.unlisten(a); // a second time, and an unknown id, change nothing
    shell.unlisten(999);
    deliver(shell, [["uno", { n: 3 }]]);
    expect(seen).toEqual([
      ["a", { n: 1 }],
      ["b", { n: 1 }],
      ["due", { n: 2 }],
      ["b", { n: 3 }],
    ]);
  });

  it("turns a run of output lines into one event per line, with the stream when there is one", () => {
    const shell = createShellInternals(settings);
    const seen: unknown[] = [];
    shell.listen("cmd-output", (p) => seen.push(p));
    // The lines of an event nobody hears are passed over; those after it stay in their place.
    deliver(shell, [
      ["cmd-output", { id: "c1", stream: "stdout" }, "uno\ndue\r"],
      ["mcp-line", { id: "s" }, "altro\nancora"],
      ["cmd-output", { id: "c2" }, "solo\n"],
      ["cmd-output", { id: "c3", line: "a\nb" }],
    ]);
    expect(seen).toEqual([
      { id: "c1", stream: "stdout", line: "uno" },
      { id: "c1", stream: "stdout", line: "due\r" },
      { id: "c2", line: "solo" },
      { id: "c2", line: "" },
      { id: "c3", line: "a\nb" },
    ]);
  });

  it("stops at a batch whose text holds fewer lines than its records announce", () => {
    const shell = createShellInternals(settings);
    const seen: unknown[] = [];
    shell.listen("e", (p) => seen.push((p as { line: string }).line));
    shell.__deliver(
      JSON.stringify([
        ["e", { id: 1 }, 3],
        ["e", { id: 2 }, 1],
      ]),
      "uno\ndue\n",
    );
    expect(seen).toEqual(["uno", "due"]);
  });

  it("reports a handler that throws and goes on with the others and the later lines", () => {
    const onError = vi.fn();
    const shell = createShellInternals(settings, onError);
    const seen: string[] = [];
    shell.listen("e", () => {
      throw new Error("rotto");
    });
    shell.listen("e", (p) => seen.push((p as { line: string }).line));
    deliver(shell, [["e", { id: 1 }, "a\nb"]]);
    expect(seen).toEqual(["a", "b"]);
    expect(onError).toHaveBeenCalledTimes(2);
    expect(onError.mock.calls[0][0]).toEqual(new Error("rotto"));
  });

  it("follows listeners that come and go while a run of lines is delivered", () => {
    const shell = createShellInternals(settings);
    const seen: string[] = [];
    let second = 0;
    const late: EventHandler = (p) => seen.push(`late:${(p as { line: string }).line}`);
    // The only listener adds a second one during the first line, which then hears the rest;
    // the second removes itself on the third line.
    shell.listen("e", (p) => {
      const { line } = p as { line: string };
      seen.push(`first:${line}`);
      if (line === "1") second = shell.listen("e", late);
      if (line === "3") shell.unlisten(second);
    });
    deliver(shell, [["e", { id: 1 }, "1\n2\n3\n4"]]);
    expect(seen).toEqual(["first:1", "first:2", "late:2", "first:3", "first:4"]);
  });
});

describe("run listeners", () => {
  it("hear each run of lines once, as its text and count, beside line listeners", () => {
    const shell = createShellInternals(settings);
    const runs: unknown[] = [];
    const lines: string[] = [];
    const id = shell.listenRuns("cmd-output", (run) => runs.push(run));
    shell.listen("cmd-output", (p) => lines.push((p as { line: string }).line));
    deliver(shell, [
      ["cmd-output", { id: "c1", stream: "stdout" }, "uno\ndue\r"],
      ["mcp-line", { id: "s" }, "altro"],
      ["cmd-output", { id: "c1", stream: "stderr" }, "tre"],
      // A line holding a line feed comes as a whole record: a run of one line.
      ["cmd-output", { id: "c2", line: "a\nb" }],
      ["cmd-exit", { id: "c1", code: 0 }],
    ]);
    expect(runs).toEqual([
      { id: "c1", stream: "stdout", text: "uno\ndue\r\n", count: 2 },
      { id: "c1", stream: "stderr", text: "tre\n", count: 1 },
      { id: "c2", text: "a\nb\n", count: 1 },
    ]);
    expect(lines).toEqual(["uno", "due\r", "tre", "a\nb"]);
    shell.unlisten(id);
    deliver(shell, [["cmd-output", { id: "c3" }, "dopo"]]);
    expect(runs).toHaveLength(3);
  });

  it("get a batch's one run as its whole text, and the runs of several in their places", () => {
    const shell = createShellInternals(settings);
    const onError = vi.fn();
    const seen: string[] = [];
    const failing = createShellInternals(settings, onError);
    for (const s of [shell, failing]) s.listenRuns("e", (run) => seen.push(`${run.count}:${run.text}`));
    failing.listenRuns("e", () => {
      throw new Error("rotto");
    });
    deliver(shell, [["e", { id: 1 }, "1\n2\n3"]]);
    deliver(failing, [
      ["e", { id: 1 }, "a"],
      ["x", { id: 2 }, "salto"],
      ["e", { id: 1 }, "b\nc"],
    ]);
    expect(seen).toEqual(["3:1\n2\n3\n", "1:a\n", "2:b\nc\n"]);
    expect(onError).toHaveBeenCalledTimes(2);
  });
});
