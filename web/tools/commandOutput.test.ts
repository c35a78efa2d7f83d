import { describe, expect, it } from "vitest";
import { CommandOutput } from "./commandOutput";

// The whole-text forms the output used to be worked out with, once the command had ended: the
// bounded output must give exactly what they give.
function tailText(text: string, limit: number): string {
  if (text.length <= limit) return text;
  return `[… ${text.length - limit} caratteri iniziali omessi]\n${text.slice(text.length - limit)}`;
}

function truncateMiddle(text: string, limit: number): string {
  if (text.length <= limit) return text;
  const head = Math.floor(limit / 4);
  return (
    text.slice(0, head) +
    `\n[… ${text.length - limit} caratteri omessi: se servono, ripeti filtrando l'output]\n` +
    text.slice(text.length - (limit - head))
  );
}

function cleanCommandOutput(text: string): string {
  const lines = text
    .replace(/\x1b\[[0-9;?]*[ -/]*[@-~]/g, "")
    .replace(/\r+\n/g, "\n")
    .split("\n")
    .map((line) => line.slice(line.lastIndexOf("\r") + 1).trimEnd());
  const out: string[] = [];
  for (let i = 0; i < lines.length;) {
    let j = i + 1;
    while (j < lines.length && lines[j] === lines[i]) j++;
    const n = j - i;
    if (n < 3) for (let k = 0; k < n; k++) out.push(lines[i]);
    else if (lines[i] === "") out.push("", "");
    else out.push(lines[i], `[riga ripetuta ${n} volte]`);
    i = j;
  }
  return out.join("\n");
}

const RESULT = 30_000;
const TAIL = 8_000;

function outputOf(lines: readonly string[], result = RESULT, tail = TAIL): CommandOutput {
  const output = new CommandOutput(result, tail);
  for (const line of lines) output.addLine(line);
  return output;
}

function expectSameAsWholeText(lines: readonly string[], result = RESULT, tail = TAIL): void {
  const raw = lines.map((line) => `${line}\n`).join("");
  const output = outputOf(lines, result, tail);
  expect(output.resultText()).toBe(truncateMiddle(cleanCommandOutput(raw), result));
  expect(output.progressText()).toBe(tailText(raw, tail));
}

const long = (c: string, n: number) => c.repeat(n);

describe("command output", () => {
  it.each([
    [["50%\r75%\r100%\r"], "100%\n"],
    [["x", "x", "x", "x", "x"], "x\n[riga ripetuta 5 volte]\n"],
    [["x", "x"], "x\nx\n"],
    [["a", "", "", "", "", "", "b"], "a\n\n\nb\n"],
    [["a", "", ""], "a\n\n"],
    [["\x1b[31merror\x1b[0m"], "error\n"],
    [["trailing   \t", "ok"], "trailing\nok\n"],
    [["one\r\ntwo"], "one\ntwo\n"],
    [["x\nx", "x"], "x\n[riga ripetuta 3 volte]\n"],
    [[], ""],
  ])("cleans %j", (lines, clean) => {
    expect(outputOf(lines).resultText()).toBe(clean);
  });

  it("cuts the result around a marker and keeps the raw tail for progress", () => {
    const output = outputOf([long("a", 20_000), long("b", 19_998)]);
    expect(output.resultText()).toBe(
      long("a", 7_500) +
        "\n[… 10000 caratteri omessi: se servono, ripeti filtrando l'output]\n" +
        long("a", 2_500) +
        "\n" +
        long("b", 19_998) +
        "\n",
    );
    expect(outputOf(["abcde"], 30, 2).progressText()).toBe("[… 4 caratteri iniziali omessi]\ne\n");
  });

  it.each<[string, string[]]>([
    ["nothing", []],
    ["one empty line", [""]],
    ["trailing empty lines", ["a", "", ""]],
    ["only empty lines", ["", "", "", ""]],
    ["a run across the cut", [long("a", 7_499), ...Array<string>(5_000).fill("y"), long("b", 22_480)]],
    ["a run at the end", [long("a", 40_000), ...Array<string>(9).fill("z")]],
    ["carriage returns and sequences", ["1\r2\r\r", "\x1b[1;32m ok \x1b[0m\r", "\r", "\x1b[K", "a\r\x1b[0m\r"]],
    ["a sequence split by a line feed", ["\x1b[3", "1m", "\x1b\x1b[0m[0m"]],
    ["just under the limit", [long("a", 29_998)]],
    ["at the limit", [long("a", 29_999)]],
    ["just over the limit", [long("a", 30_000)]],
    ["at the limit by a fold", [long("a", 29_999 - 26), "q", "q", "q"]],
    ["progress at its tail", [long("p", 7_999)]],
    ["progress over its tail", [long("p", 8_000)]],
  ])("gives what the whole text gives: %s", (_name, lines) => {
    expectSameAsWholeText(lines);
  });

  it("gives what the whole text gives for random outputs, at any point of the run", () => {
    let seed = 20_261_214;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const pieces = ["a", "b", "", "\r", "\x1b[0m", " ", "\n", long("c", 40), long("d", 120)];
    for (let round = 0; round < 400; round++) {
      const result = [0, 1, 2, 5, 8, 13, 40, 100][random(8)];
      const tail = [0, 1, 3, 16, 50][random(5)];
      const output = new CommandOutput(result, tail);
      const lines: string[] = [];
      for (let count = random(12); count > 0; count--) {
        let line = "";
        for (let parts = random(4); parts > 0; parts--) line += pieces[random(pieces.length)];
        // Equal lines in a row, to make runs.
        for (let again = 1 + (random(3) === 0 ? random(5) : 0); again > 0; again--) {
          lines.push(line);
          output.addLine(line);
          const raw = lines.map((l) => `${l}\n`).join("");
          expect(output.progressText()).toBe(tailText(raw, tail));
          expect(output.resultText()).toBe(truncateMiddle(cleanCommandOutput(raw), result));
        }
      }
      expectSameAsWholeText(lines, result, tail);
      // The same lines in runs of random size, as the shell hands them over.
      const batched = new CommandOutput(result, tail);
      let fed = 0;
      while (fed < lines.length) {
        const upTo = Math.min(lines.length, fed + 1 + random(6));
        batched.addText(
          lines
            .slice(fed, upTo)
            .map((l) => `${l}\n`)
            .join(""),
        );
        fed = upTo;
        const raw = lines
          .slice(0, fed)
          .map((l) => `${l}\n`)
          .join("");
        expect(batched.progressText()).toBe(tailText(raw, tail));
        expect(batched.resultText()).toBe(truncateMiddle(cleanCommandOutput(raw), result));
      }
    }
  });

  it("gives the same for one run of many lines as for its lines one by one", () => {
    const lines = [
      ...Array.from({ length: 3_000 }, (_, i) => `${i}`),
      ...Array<string>(7).fill("uguale"),
      "50%\r100%\r\r",
      "fine  \t",
      ...Array<string>(4).fill(""),
      "\x1b[32mverde\x1b[0m",
      ...Array<string>(2).fill("due"),
    ];
    for (const cut of [0, 1, 2_999, 3_003, lines.length - 1]) {
      const whole = new CommandOutput(RESULT, TAIL);
      whole.addText(
        lines
          .slice(0, cut)
          .map((l) => `${l}\n`)
          .join(""),
      );
      whole.addText(
        lines
          .slice(cut)
          .map((l) => `${l}\n`)
          .join(""),
      );
      const one = outputOf(lines);
      expect([whole.resultText(), whole.progressText()]).toEqual([one.resultText(), one.progressText()]);
    }
  });

  it("keeps a bounded amount of text, however much the command prints", () => {
    // About 50 MB: distinct lines, long runs of one line and of empty lines, long lines.
    const output = new CommandOutput(RESULT, TAIL);
    let printed = 0;
    let most = 0;
    for (let i = 0; printed < 50_000_000; i++) {
      const line =
        i % 1_000 < 500 ? `${i} ${long("y", 80)}` : i % 1_000 < 900 ? "y" : i % 1_000 < 990 ? "" : long("w", 20_000);
      output.addLine(line);
      printed += line.length + 1;
      most = Math.max(most, output.retainedLength());
    }
    // The head of each text at most its limit, the tail twice that, plus the line being folded.
    expect(most).toBeLessThanOrEqual(3 * (RESULT + TAIL) + 20_000);
    expect(output.resultText()).toMatch(/^0 y+\n1 y+\n[^]*\n\[… \d+ caratteri omessi: /);
    expect(output.progressText()).toMatch(/^\[… \d+ caratteri iniziali omessi\]\n/);
  });
});
