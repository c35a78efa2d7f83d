// Set up before every end-to-end and WebKit test file: a failed test prints the one command
// that runs it again alone. A test that draws a seed prints its own command, seed included
// (a "repeat:" line in its error), and this one then stays quiet.
import { relative } from "node:path";
import { beforeEach, type TestContext } from "vitest";

type Task = TestContext["task"];

/** The name vitest's -t matches: the suites' names and the test's, the file's left out. */
function fullName(task: Task): string {
  const names = [task.name];
  for (let suite = task.suite; suite && !("filepath" in suite); suite = suite.suite) names.unshift(suite.name);
  return names.join(" ");
}

function repeatLine(file: string, name: string): string {
  const config = file.startsWith("tests/webkit/") ? "vitest.webkit.config.ts" : "vitest.e2e.config.ts";
  const quote = (s: string) => `'${s.replace(/'/g, "'\\''")}'`;
  const regex = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return `npx vitest run -c ${config} ${file} -t ${quote(`^${regex(name)}$`)}`;
}

beforeEach((context) => {
  context.onTestFailed(({ task }) => {
    const told = (task.result?.errors ?? []).some((e) => /\nrepeat: /.test(String(e.message)));
    if (told) return;
    const file = relative(process.cwd(), task.file.filepath);
    console.error(`\n${fullName(task)} failed; repeat: ${repeatLine(file, fullName(task))}\n`);
  });
});
