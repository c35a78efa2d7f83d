// The approvals guard on long command lines beside a 10-word command: each line parsed as the
// shell reads it and judged (destructive, unreadable, simple). Targets: under 1 ms for the
// 10-word line and under 10 ms for a 100 KB line, whatever it holds (a line too costly to read
// is cut by the parser's work bound and judged unreadable); at most 2 of the 70 everyday
// developer lines asked in mode "auto". Medians (and the fastest) of 21 runs after 5 warm-up
// runs; on a busy machine the median grows with the load while the fastest run shows the
// work. Run by bench/command-guard.sh.
//
// The lines are timed on the engine's optimised code. Node compiles the grammar's lexer (one
// WebAssembly function of some 400 KB) with its optimising compiler in the background once the
// first lines are read (eight seconds of a compile thread on a machine loaded 60 on 8 cores),
// and meanwhile runs it on baseline code about three times slower. Every line is therefore
// judged in turn for WARM_UP_MS before any is timed; without it the lines timed in that window
// paid for it (the inline python line: 12.7 ms in a quiet run, about 4 once compiled). The
// first judgement after loading is printed apart: what the page's first long line costs.
import { EVERYDAY_COMMANDS } from "../tests/support/everydayCommands";
import { createCommandGuard } from "../web/tools/commandGuard";
import { loadShellSyntax } from "../web/tools/shellSyntax";
import { median } from "./support";

const TARGET_MS = 10;
const TEN_WORDS_TARGET_MS = 1;
const EVERYDAY_ASKED_TARGET = 2;
const RUNS = 21;
const WARM_UP_MS = 3_000;
const WARM_UP_ROUNDS = 5;

const TEN_WORDS = "git commit -m 'fix the tests' --amend && npm test -- --run";

const LINES: [string, string][] = [
  ["10 words", TEN_WORDS],
  ['100 KB of "git reset "', "git reset ".repeat(10_000)],
  ['100 KB of "ls x; "', "ls x; ".repeat(16_667)],
  ["100 KB of quoted words", "echo 'abc def' \"x $y\"; ".repeat(4_348)],
  ["100 KB here-document", "cat > notes.txt <<'EOF'\n" + "a line of the notes file\n".repeat(4_160) + "EOF\n"],
  ["100 KB of plain words", "echo " + "alpha beta gamma delta ".repeat(4_348)],
  ["100 KB inline python", `python3 -c '${"total = sum(x * x for x in range(10))\nprint(total)\n".repeat(2_000)}'`],
  [
    "100 KB python here-doc",
    `python3 <<'EOF'\n${"values = [n * 2 for n in range(5)]\nprint(values)\n".repeat(1_600)}EOF\n`,
  ],
  ["100 KB awk program", `awk '${"{ total += $1; count++ }\n".repeat(3_700)}END { print total / count }' data.txt`],
  ["100 KB sed program", `sed -n '${"s/alpha/beta/g\n/^#/d\np\n".repeat(4_500)}' notes.txt`],
  ["100 KB awk comparisons", `awk '${'$3 > 100 || $2 == "x" { total += $1; count++ }\n'.repeat(2_000)}' data.txt`],
  ["100 KB ed commands", `ed -s notes.txt <<'EOF'\n${",s/alpha/beta/g\n".repeat(6_700)}w\nq\nEOF\n`],
  ["100 KB piped to python3", `printf '${"print(sum(range(10)))\\n".repeat(4_300)}' | python3`],
];

async function main(): Promise<void> {
  const guard = createCommandGuard(await loadShellSyntax());
  const [firstName, firstLine] = LINES[6];
  const firstStarted = performance.now();
  guard.judge(firstLine);
  const first = performance.now() - firstStarted;
  const warmUntil = performance.now() + WARM_UP_MS;
  let rounds = 0;
  for (; rounds < WARM_UP_ROUNDS || performance.now() < warmUntil; rounds++) {
    for (const [, line] of LINES) guard.judge(line);
  }
  const results: { name: string; bytes: number; ms: number; best: number; verdict: string }[] = [];
  for (const [name, line] of LINES) {
    for (let i = 0; i < 5; i++) guard.judge(line);
    const times: number[] = [];
    let verdict = "";
    for (let i = 0; i < RUNS; i++) {
      const started = performance.now();
      const v = guard.judge(line);
      times.push(performance.now() - started);
      verdict = v.destructive ? (v.unreadable ? "unreadable" : "destructive") : v.simple ? "simple" : "ask";
    }
    results.push({ name, bytes: line.length, ms: median(times), best: Math.min(...times), verdict });
  }
  const reference = results[0].ms;
  let worst = 0;
  for (const r of results) {
    worst = r.bytes >= 100_000 ? Math.max(worst, r.ms) : worst;
    const ratio = (r.ms / reference).toFixed(0);
    console.log(
      `${r.name.padEnd(26)} ${String(r.bytes).padStart(7)} B  median ${r.ms.toFixed(3).padStart(8)} ms  ${ratio.padStart(6)}x` +
        `  fastest ${r.best.toFixed(3).padStart(8)} ms  ${r.verdict}`,
    );
  }
  console.log(
    `first judgement after loading (${firstName}): ${first.toFixed(1)} ms; then ${rounds} rounds of every line ` +
      `before the timed runs`,
  );
  console.log(`worst 100 KB line: ${worst.toFixed(2)} ms (target under ${TARGET_MS} ms)`);
  console.log(`10-word line: ${reference.toFixed(3)} ms (target under ${TEN_WORDS_TARGET_MS} ms)`);
  const asked = EVERYDAY_COMMANDS.filter((line) => guard.judge(line).destructive);
  console.log(
    `everyday developer lines asked in mode auto: ${asked.length} of ${EVERYDAY_COMMANDS.length} ` +
      `(target at most ${EVERYDAY_ASKED_TARGET})${asked.length > 0 ? `: ${JSON.stringify(asked)}` : ""}`,
  );
  if (worst >= TARGET_MS || reference >= TEN_WORDS_TARGET_MS || asked.length > EVERYDAY_ASKED_TARGET) {
    process.exitCode = 1;
  }
}

await main();
