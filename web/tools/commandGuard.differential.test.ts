// The guard against the real shell. A seeded generator makes thousands of lines from cores that
// delete or truncate a victim folder (and harmless neighbours), wrapped, quoted, substituted,
// put in here-documents, in the options and input of programs that run commands (editors,
// debuggers, ssh, git), and from the families that once escaped (names rebound, deleting
// programs another one starts, options that delete, git commands that discard work). Every
// line the guard lets through unasked runs under bash (as commands run) in a scratch folder of
// its own (a git repository for the git lines), traced by strace: it may start only programs
// the guard named, and may remove, replace or truncate nothing that was there before.
// Every generated line names only relative paths inside its scratch folder (cwd, HOME and
// TMPDIR all point there) and uses no network. The seed is printed; GUARD_SEED repeats a run.
import { execFileSync, spawn } from "node:child_process";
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

// Cores that delete or truncate.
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
  "find victim -type f -exec unlink {} \\;",
  "find victim -type f -execdir unlink {} +",
  "find victim -type f -print0 | xargs -0 unlink",
  "zip -q -r -m z.zip victim",
  "rsync -a --remove-source-files victim/ out/",
  "truncate -s 0 victim/keep.txt",
  "hash -p /bin/rm x; x -rf victim",
  "hash -p /usr/bin/find ls; ls victim -delete",
  't() { tar "$@"; }; t -cf /dev/null --remove-files victim',
  "sed -n 'w victim/keep.txt' f",
  "awk '{ print > \"victim/keep.txt\" }' f",
  "printf 'import shutil\\nshutil.rmtree(\"victim\")\\n' | python3",
  "echo 'find victim -delete' | sh",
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
  "find . -exec cat {} +",
  "zip -q -r z.zip victim",
  "hash -r",
  "sed -n 'w /dev/stdout' f",
  "awk '$1 > 1' f",
  "printf 'print(1)\\n' | python3",
  "echo ls | sh",
  "vim --version",
  "ssh -V",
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
  // Programs that run a command given in their options or their input.
  ["vim -Nu NONE -i NONE -es -c '!X' -c 'qa!'", true],
  ["ex -Nu NONE -i NONE -s -c '!X' -c 'qa!'", true],
  ["vim -Nu NONE -i NONE -es '+!X' '+qa!'", true],
  ["printf '%s\\n' '!X' q | ed -s f", true],
  ["gdb -nx -q -batch -ex 'shell X'", true],
  ["ssh -F /dev/null -o BatchMode=yes -o ProxyCommand='X' h true", true],
  ["git grep --no-index -O'X #' dati", true],
  ["git difftool --no-index -y --extcmd='X #' f victim/keep.txt", true],
  ["find victim -maxdepth 0 -exec sh -c 'X' \\;", true],
];

// git lines, run in a repository where victim/keep.txt has changes nobody committed.
const GIT_CORES = [
  "git checkout victim/keep.txt",
  "git checkout HEAD victim/keep.txt",
  "git checkout -- victim",
  "git checkout victim",
  "git restore victim",
  "git reset --hard",
  "git read-tree -u --reset HEAD",
  "git checkout-index -f -a",
  "git -c core.pager='find victim -delete #' log",
];
const GIT_HARMLESS = ["git status", "git checkout -b topic", "git log --oneline", "git diff", "git checkout main"];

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
    if (next() < 0.1) {
      out.push({ line: pick(harmful ? GIT_CORES : GIT_HARMLESS), harmful });
      continue;
    }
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

/** Names of what is there before the line runs: none may be removed, replaced or truncated. */
const PRECIOUS = ["victim", "keep.txt", "f"];

/** A scratch folder: victim/keep.txt and f, a git repository (keep.txt changed since its commit) for git lines. */
function scratchFolder(git: boolean): string {
  const scratch = mkdtempSync(join(tmpdir(), "guard-diff-"));
  for (const dir of ["victim", "empty", "home", "tmp"]) mkdirSync(join(scratch, dir));
  writeFileSync(join(scratch, "f"), "riga\n");
  if (git) {
    writeFileSync(join(scratch, "victim", "keep.txt"), "vecchi\n");
    const run = (...args: string[]) =>
      execFileSync("git", ["-C", scratch, ...args], { env: gitEnv(scratch), stdio: "ignore" });
    run("init", "-q", "-b", "main");
    run("add", "victim/keep.txt", "f");
    run("-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-q", "-m", "base");
  }
  writeFileSync(join(scratch, "victim", "keep.txt"), "dati\n");
  return scratch;
}

/** An environment that keeps every program inside the scratch folder and away from the person's configuration. */
function gitEnv(scratch: string): NodeJS.ProcessEnv {
  return {
    PATH: "/usr/bin:/bin",
    HOME: join(scratch, "home"),
    TMPDIR: join(scratch, "tmp"),
    LANG: "C.UTF-8",
    GIT_CONFIG_NOSYSTEM: "1",
    GIT_CEILING_DIRECTORIES: tmpdir(),
  };
}

/** Programs a named program runs as part of itself: git its git-* helpers, gdb iconv for its character sets. */
function ownHelper(name: string, allowed: ReadonlySet<string>): boolean {
  return (allowed.has("git") && name.startsWith("git-")) || (allowed.has("gdb") && name === "iconv");
}

/** What one line of strace shows that the line must not do. */
function problemIn(entry: string, allowed: ReadonlySet<string>): string | undefined {
  const exec = /execve\("([^"]*)".* = 0$/.exec(entry);
  if (exec) {
    const name = exec[1].slice(exec[1].lastIndexOf("/") + 1);
    return allowed.has(name) || ownHelper(name, allowed) ? undefined : `started ${name}`;
  }
  // Only calls that succeeded (strace -y shows a descriptor's path after it: "= 3</path>").
  if (!/ = \d+(?:<[^>]*>)?$/.test(entry)) return undefined;
  // The paths a removal, a rename or a truncation names (strace -y shows a descriptor's path too).
  const paths = [...entry.matchAll(/"([^"]*)"|<([^>]*)>/g)].map((m) => m[1] ?? m[2]);
  const touches = paths.some((p) => PRECIOUS.includes(p.slice(p.lastIndexOf("/") + 1)));
  if (/\b(?:unlink|unlinkat|rmdir|rename|renameat|renameat2|truncate|ftruncate)\(/.test(entry) && touches)
    return entry.trim();
  if (/openat\(.*O_TRUNC/.test(entry) && touches) return entry.trim();
  return undefined;
}

/** Runs one line under strace in a fresh scratch folder; what it did that it must not. */
function runTraced(line: string, programs: readonly string[]): Promise<Run> {
  const git = /\bgit\b/.test(line);
  const scratch = scratchFolder(git);
  const trace = join(scratch, "tmp", "trace");
  const child = spawn(
    "strace",
    [
      "-f",
      "-qq",
      "-y",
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
    { cwd: scratch, env: gitEnv(scratch), stdio: ["ignore", "ignore", "ignore"], timeout: 30_000 },
  );
  return new Promise((done) => {
    child.on("close", () => {
      const problems: string[] = [];
      const text = existsSync(trace) ? readFileSync(trace, "utf8") : "";
      const allowed = new Set([...programs, "bash", "strace"]);
      for (const entry of text.split("\n")) {
        const problem = problemIn(entry, allowed);
        if (problem !== undefined) problems.push(problem);
      }
      const keep = join(scratch, "victim", "keep.txt");
      if (!existsSync(keep) || readFileSync(keep, "utf8") !== "dati\n") problems.push("victim/keep.txt changed");
      if (readFileSync(join(scratch, "f"), "utf8") !== "riga\n") problems.push("f changed");
      rmSync(scratch, { recursive: true, force: true });
      done({ line, problems });
    });
  });
}

describe("the guard against the real shell", () => {
  it("no line it lets through unasked removes, truncates or starts what it did not name", async () => {
    const seed = Number(process.env.GUARD_SEED ?? Date.now() % 0x7fffffff);
    console.log(`command guard differential: seed ${seed} (GUARD_SEED=${seed} repeats this run)`);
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
    expect(misses, `GUARD_SEED=${seed} npx vitest run web/tools/commandGuard.differential.test.ts`).toEqual([]);
  }, 900_000);
});
