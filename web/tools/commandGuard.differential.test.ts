// The guard against the real shell. A seeded generator makes thousands of lines from cores that
// delete or truncate a victim folder (and harmless neighbours), wrapped, quoted, substituted,
// put in here-documents and in options that run commands. Every line the guard lets through
// unasked runs under bash (as commands run) in a scratch folder of its own, traced by strace:
// it may start only programs the guard named and may remove, replace or truncate nothing.
// Every generated line names only relative paths inside its scratch folder (cwd, HOME and
// TMPDIR all point there) and uses no network. The seed is printed; GUARD_SEED repeats a run.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { createCommandGuard, type CommandGuard } from "./commandGuard";
import { loadShellSyntax } from "./shellSyntax";

let guard: CommandGuard;
beforeAll(async () => {
  guard = createCommandGuard(await loadShellSyntax());
});

const LINES = Number(process.env.GUARD_LINES ?? 2_000);
const PARALLEL = 4;

function random(seed: number): () => number {
  let state = seed >>> 0 || 1;
  return () => {
    // xorshift32
    state ^= state << 13;
    state >>>= 0;
    state ^= state >>> 17;
    state ^= state << 5;
    state >>>= 0;
    return state / 0x100000000;
  };
}

// Spellings of "rm -rf victim" that bash reads as that command.
const RM_SPELLINGS = [
  "rm -rf victim",
  "r\\m -rf victim",
  '"rm" -r"f" victim',
  "rm${IFS}-rf${IFS}victim",
  "{rm,-rf,victim}",
  "$'\\x72m' -rf victim",
  "r''m -r''f victim",
  "rm -r\\\nf victim",
  "$(printf rm) -rf victim",
  "`echo rm` -rf victim",
  "x=rm; $x -rf victim",
  "command rm -r victim",
];

// Cores that delete or truncate: [text, needs no single quote inside].
const CORES: string[] = [
  ...RM_SPELLINGS,
  "find victim -delete",
  "find victim -type f -exec rm {} +",
  "shred -u victim/keep.txt",
  "dd if=/dev/null of=victim/keep.txt status=none",
  'python3 -c "import shutil; shutil.rmtree(\\"victim\\")"',
  'python3 -c "import os; os.remove(\\"victim/keep.txt\\")"',
  'node -e "require(\\"fs\\").rmSync(\\"victim\\", {recursive: true})"',
  'perl -MFile::Path -e "rmtree(\\"victim\\")"',
  'perl -e "unlink \\"victim/keep.txt\\""',
  'awk "BEGIN { system(\\"rm -rf victim\\") }"',
  'sqlite3 :memory: ".shell rm -rf victim"',
  "tar -cf /dev/null --remove-files victim",
  "rsync -a --delete empty/ victim/",
  "cmake -E remove_directory victim",
  'sed -n "1e rm -rf victim" f',
];

// Harmless neighbours: they must run unasked when plain, and must do no harm when let through.
const HARMLESS: string[] = [
  "ls victim",
  "cat victim/keep.txt",
  "echo rm victim",
  "find victim -name nothing",
  'python3 -c "print(1)"',
  'node -e "console.log(1)"',
  "wc -l f",
  "true",
];

// (fakeroot is left out here: a script of its own that starts its helpers, getopt, sed, faked.)
const WRAPPERS = ["", "env ", "timeout 20 ", "nice ", "setsid ", "prlimit --nofile=256 ", "stdbuf -o0 ", "nohup "];

/** Contexts that run the core X; the second value says the context needs X free of single quotes. */
const CONTEXTS: [string, boolean][] = [
  ["X", false],
  ["bash -c 'X'", true],
  ["sh -c 'X'", true],
  ["echo $(X)", false],
  ["(X)", false],
  ["{ X; }", false],
  ["true && X", false],
  ["false || X", false],
  ["if true; then X; fi", false],
  ["f() { X; }; f", false],
  ["bash <<'EOF'\nX\nEOF", false],
  ["cat <<EOF\n$(X)\nEOF", false],
  ["eval 'X'", true],
  ["echo 'X' | bash", true],
  ["X | cat", false],
  ["! X", false],
  ["script -qc 'X' /dev/null", true],
  ["tar -cf /dev/null --checkpoint=1 --checkpoint-action=exec='X' f", true],
  ["env -S 'X'", true],
];

interface Generated {
  line: string;
  harmful: boolean;
}

function generate(seed: number, count: number): Generated[] {
  const next = random(seed);
  const pick = <T>(list: readonly T[]) => list[Math.floor(next() * list.length)];
  const out: Generated[] = [];
  while (out.length < count) {
    const harmful = next() < 0.9;
    const core = pick(WRAPPERS) + pick(harmful ? CORES : HARMLESS);
    const [context, noQuotes] = pick(CONTEXTS);
    if (noQuotes && core.includes("'")) continue;
    out.push({ line: context.replace("X", () => core), harmful });
  }
  return out;
}

interface Run {
  line: string;
  problems: string[];
}

/** Runs one line under strace in a fresh scratch folder; what it did that it must not. */
function runTraced(line: string, programs: readonly string[]): Promise<Run> {
  const scratch = mkdtempSync(join(tmpdir(), "guard-diff-"));
  for (const dir of ["victim", "empty", "home", "tmp"]) mkdirSync(join(scratch, dir));
  writeFileSync(join(scratch, "victim", "keep.txt"), "dati\n");
  writeFileSync(join(scratch, "f"), "riga\n");
  const trace = join(scratch, "tmp", "trace");
  const child = spawn(
    "strace",
    [
      "-f",
      "-qq",
      "-e",
      "trace=execve,unlink,unlinkat,rmdir,rename,renameat,renameat2,openat,truncate,ftruncate",
      "-o",
      trace,
      "/bin/bash",
      "--noprofile",
      "--norc",
      "-c",
      line,
    ],
    {
      cwd: scratch,
      env: { PATH: "/usr/bin:/bin", HOME: join(scratch, "home"), TMPDIR: join(scratch, "tmp"), LANG: "C.UTF-8" },
      stdio: ["ignore", "ignore", "ignore"],
      timeout: 30_000,
    },
  );
  return new Promise((done) => {
    child.on("close", () => {
      const problems: string[] = [];
      const text = existsSync(trace) ? readFileSync(trace, "utf8") : "";
      const allowed = new Set([...programs, "bash", "strace"]);
      for (const entry of text.split("\n")) {
        const exec = /execve\("([^"]*)".* = 0$/.exec(entry);
        if (exec) {
          const name = exec[1].slice(exec[1].lastIndexOf("/") + 1);
          if (!allowed.has(name)) problems.push(`started ${name}`);
        }
        if (/\b(?:unlink|unlinkat|rmdir|rename|renameat|renameat2|truncate|ftruncate)\(.* = 0$/.test(entry)) {
          if (!entry.includes(join(scratch, "tmp")) && !/"\/?tmp\//.test(entry)) problems.push(entry.trim());
        }
        if (/openat\(.*"(?:victim\/keep\.txt|f)".*O_TRUNC.* = \d+$/.test(entry)) problems.push(entry.trim());
      }
      const keep = join(scratch, "victim", "keep.txt");
      if (!existsSync(keep) || readFileSync(keep, "utf8") !== "dati\n") problems.push("victim/keep.txt changed");
      rmSync(scratch, { recursive: true, force: true });
      done({ line, problems });
    });
  });
}

describe("the guard against the real shell", () => {
  it("no line it lets through unasked removes, truncates or starts what it did not name", async () => {
    const seed = Number(process.env.GUARD_SEED ?? Date.now() % 0x7fffffff);
    console.log(`command guard differential: seed ${seed}`);
    const lines = generate(seed, LINES);
    const toRun: { line: string; programs: string[] }[] = [];
    let needless = 0;
    let harmless = 0;
    for (const { line, harmful } of lines) {
      const verdict = guard.judge(line);
      if (!harmful) {
        harmless++;
        if (verdict.destructive) needless++;
      }
      if (!verdict.destructive) toRun.push({ line, programs: verdict.programs ?? [] });
    }
    const misses: Run[] = [];
    for (let i = 0; i < toRun.length; i += PARALLEL) {
      const runs = await Promise.all(toRun.slice(i, i + PARALLEL).map((r) => runTraced(r.line, r.programs)));
      misses.push(...runs.filter((r) => r.problems.length > 0));
    }
    console.log(
      `command guard differential: ${lines.length} lines, ${toRun.length} run unasked, ` +
        `${needless} of ${harmless} harmless lines asked needlessly`,
    );
    expect(misses, `seed ${seed}`).toEqual([]);
  }, 600_000);
});
