// A command's output kept for the model and the progress, as the run_command tool keeps it:
// 200,000 lines of `seq` handed over in runs of lines as the shell's batches bring them,
// against the same lines handed over one call per line.
// Run by bench/command-output.sh.
import { CommandOutput } from "../web/tools/commandOutput";

const LINES = 200_000;
const RUN_LINES = 40_000; // about what one batch of the shell holds for `seq`

function time(run: () => void, rounds = 10): number {
  run();
  const started = performance.now();
  for (let i = 0; i < rounds; i++) run();
  return (performance.now() - started) / rounds;
}

const lines = Array.from({ length: LINES }, (_, i) => `${i + 1}`);
const runs: string[] = [];
for (let at = 0; at < LINES; at += RUN_LINES) {
  runs.push(
    lines
      .slice(at, at + RUN_LINES)
      .map((line) => `${line}\n`)
      .join(""),
  );
}

let result = "";
const runMs = time(() => {
  const output = new CommandOutput(30_000, 8_000);
  for (const run of runs) output.addText(run);
  result = output.resultText() + output.progressText();
});
let byLine = "";
const lineMs = time(() => {
  const output = new CommandOutput(30_000, 8_000);
  for (const line of lines) output.addLine(line);
  byLine = output.resultText() + output.progressText();
});
if (result !== byLine) throw new Error("the two ways keep different output");
console.log(
  `command output kept, ${LINES} lines: a run at a time ${runMs.toFixed(1)} ms, a line at a time ` +
    `${lineMs.toFixed(1)} ms; ratio ${(runMs / lineMs).toFixed(2)}`,
);
