// The verdict on a command line, judged on the commands the shell would run: every simple
// command anywhere in the line, the scripts given to shells as literal text, the commands that
// wrappers (sudo, env, xargs, timeout, find -exec, …) start. What cannot be read (a program or an
// option made at run time, eval, a script that is not literal, anything piped into a shell or an
// interpreter) counts as destructive: it is always asked.

import { readCommands, type Command } from "./commandReading";
import { firstWordAsWritten } from "./firstWord";
import { hasRule, programName, textDropsData, wordsDestroy, gitCall } from "./destructiveRules";
import { isDestructiveCommand } from "./destructivePatterns";
import { startedByOptions, startedByVariable, type Started } from "./commandOptions";
import { hasLanguageRules, inlineCodeDestroys, inlineCodeOf } from "./inlineCode";
import { PROGRAMS_KNOWN_HARMLESS } from "./simpleCommands";
import { loadShellSyntax, type ShellSyntax } from "./shellSyntax";
import type { Word } from "./shellWords";
import { allowedWords } from "./simpleCommands";

export { firstWordAsWritten };

export interface CommandVerdict {
  /** Asked in every mode: destructive by the rules, or not readable. */
  destructive: boolean;
  /** Part of `destructive`: the line holds something the guard cannot read. */
  unreadable: boolean;
  /** Nothing in it starts another program or writes a file: its first word may be allowed for the session. */
  simple: boolean;
  /** The programs the line starts by name, as far as it was read (wrapped and nested commands included). */
  programs?: string[];
}

/** The parser, and the programs met while one line is read. */
interface Reader {
  shell: ShellSyntax;
  programs: Set<string>;
}

export interface CommandGuard {
  judge(line: string): CommandVerdict;
}

/** The guard used while no parser could be loaded: nothing is safe, nothing is simple. */
export const unreadableGuard: CommandGuard = {
  judge: () => ({ destructive: true, unreadable: true, simple: false }),
};

const SHELLS = new Set(["sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "yash", "posh", "fish", "csh", "tcsh"]);
/** Shells of the POSIX family read here with bash's grammar, minus what only bash has. */
const POSIX_SHELLS = new Set(["sh", "dash", "ash", "posh"]);

const INTERPRETERS = new Set([
  "python",
  "python2",
  "python3",
  "node",
  "nodejs",
  "deno",
  "bun",
  "perl",
  "ruby",
  "php",
  "lua",
  "luajit",
  "tclsh",
  "wish",
  "rscript",
  "pwsh",
  "powershell",
  "osascript",
  "awk",
  "gawk",
  "mawk",
  "nawk",
  "jshell",
  "irb",
  "ghci",
  "guile",
  "sbcl",
  "expect",
  "gdb",
]);

/** Programs that run the command written after their own options. */
const WRAPPERS = new Set([
  "sudo",
  "doas",
  "env",
  "nohup",
  "timeout",
  "nice",
  "ionice",
  "chrt",
  "taskset",
  "setsid",
  "stdbuf",
  "time",
  "coproc",
  "command",
  "builtin",
  "exec",
  "xargs",
  "parallel",
  "watch",
  "strace",
  "ltrace",
  "chroot",
  "unshare",
  "nsenter",
  "flock",
  "busybox",
  "toybox",
  "runuser",
  "su",
  "pkexec",
  "catchsegv",
  "valgrind",
  "torsocks",
  "proxychains",
  "unbuffer",
  "script",
  "firejail",
  "systemd-run",
  "caffeinate",
  "entr",
  "prlimit",
  "setpriv",
  "sg",
  "fakeroot",
  "xvfb-run",
  "dbus-run-session",
  "chpst",
  "numactl",
  "cpulimit",
  "trickle",
  "faketime",
  "eatmydata",
  "nocache",
  "bwrap",
  "systemd-inhibit",
  "rlwrap",
  "daemonize",
  "setarch",
  "linux32",
  "linux64",
  "ssh-agent",
  "sem",
  "ifne",
  "chronic",
]);

/** The nesting of scripts within scripts that the guard reads before it gives up. */
const MAX_DEPTH = 6;

interface Judgement {
  destructive: boolean;
  unreadable: boolean;
}

function merge(into: Judgement, from: Judgement): void {
  into.destructive ||= from.destructive;
  into.unreadable ||= from.unreadable;
}

/**
 * Code given inline to an interpreter is not shell and is not read as commands; a destructive
 * command written in it (`os.system("rm -rf x")`, `execSync("git reset --hard")`,
 * `subprocess.run(["rm", "-rf", "x"])`) is still seen, word by word between quotes and brackets.
 */
function codeNamesDestruction(code: string): boolean {
  const words = code.match(/[^\s'"`,;()[\]{}]+/g) ?? [];
  return words.some((word, i) => hasRule(word) && wordsDestroy(word, words.slice(i + 1, i + 12)));
}

function judgeScript(syntax: Reader, script: string, depth: number): Judgement & { single?: Command } {
  if (depth > MAX_DEPTH) return { destructive: true, unreadable: true };
  const tree = syntax.shell.parse(script);
  if (tree === null) return { destructive: true, unreadable: true };
  try {
    const reading = readCommands(tree);
    // The fixed patterns are the floor, on the line and on every script read out of it.
    const out: Judgement = {
      destructive: isDestructiveCommand(script),
      unreadable: reading.broken || shellReadsOtherwise(script),
    };
    for (const { name, value } of reading.assignments)
      merge(out, judgeStarted(syntax, startedByVariable(name, value), depth));
    for (const command of reading.commands) {
      if (out.unreadable) break;
      merge(out, judgeCommand(syntax, command, depth));
    }
    return { ...out, single: reading.single ? reading.commands[0] : undefined };
  } finally {
    tree.delete();
  }
}

/**
 * What bash runs that the grammar does not show: arithmetic on an array subscript written as
 * text (`let 'a[$(…)]'`, `[[ 1 -eq 'a[$(…)]' ]]`, read, printf -v) runs the substitution in
 * it; and with alias expansion switched on, aliases rewrite the lines after them.
 */
function shellReadsOtherwise(script: string): boolean {
  return (
    /\w\[[^\]]*(?:\$\(|`|\$\{|<\(|>\()/.test(script) ||
    /expand_aliases|posix|POSIXLY_CORRECT|BASHOPTS|SHELLOPTS/.test(script)
  );
}

/** The commands a program starts from its options or variables, judged. */
function judgeStarted(syntax: Reader, started: Started[], depth: number): Judgement {
  const out: Judgement = { destructive: false, unreadable: false };
  for (const s of started) {
    if (s.kind === "unreadable") return { destructive: true, unreadable: true };
    if (s.kind === "destructive") out.destructive = true;
    else if (s.kind === "script") {
      // Run by /bin/sh -c unless the program splits the words itself.
      if (!s.split) syntax.programs.add("sh");
      merge(out, judgeText(syntax, s.text, depth));
    } else merge(out, judgeWords(syntax, s.words, undefined, depth + 1));
  }
  return out;
}

/** A script given as one word: read when literal, unreadable otherwise. */
function judgeText(syntax: Reader, word: Word | undefined, depth: number): Judgement {
  if (word === undefined) return { destructive: false, unreadable: false };
  if (!word.known) return { destructive: true, unreadable: true };
  return judgeScript(syntax, word.text, depth + 1);
}

function judgeCommand(syntax: Reader, command: Command, depth: number): Judgement {
  const out: Judgement = { destructive: false, unreadable: false };
  const { words } = command;
  const texts = words.map((w) => w.text);
  if (textDropsData(texts.join(" ")) || (command.stdinText && textDropsData(command.stdinText.text))) {
    out.destructive = true;
  }
  for (const { name, value } of command.assignments)
    merge(out, judgeStarted(syntax, startedByVariable(name, value), depth));
  for (const w of words.slice(1)) {
    const m = /^([A-Za-z_][A-Za-z0-9_]*)=/.exec(w.text);
    if (m) merge(out, judgeStarted(syntax, startedByVariable(m[1], { ...w, text: w.text.slice(m[0].length) }), depth));
  }
  if (words.length === 0) return out;
  merge(out, judgeWords(syntax, words, command, depth));
  out.destructive ||= out.unreadable;
  return out;
}

/** The words of one command, the program first. */
function judgeWords(syntax: Reader, words: Word[], command: Command | undefined, depth: number): Judgement {
  const out: Judgement = { destructive: false, unreadable: false };
  const program = words[0];
  if (!program.known || program.text === "") return { destructive: true, unreadable: true };
  const name = programName(program.text).toLowerCase();
  syntax.programs.add(programName(program.text));
  const args = words.slice(1);
  if (name === "eval") return { destructive: true, unreadable: true };
  if (SHELLS.has(name)) return judgeShell(syntax, name, args, command, depth);
  if (INTERPRETERS.has(name)) return judgeInterpreter(name, args, command);
  if (name === "sqlite3" && command?.piped) return { destructive: true, unreadable: true };
  merge(out, judgeStarted(syntax, startedByOptions(program.text, args, command?.stdinText), depth));
  if (out.unreadable) return out;
  if (name === "trap")
    return judgeText(
      syntax,
      args.find((w) => !w.text.startsWith("-")),
      depth,
    );
  if (WRAPPERS.has(name)) {
    merge(out, judgeWrapped(syntax, name, args, depth));
    return out;
  }
  if (!hasRule(program.text) && !PROGRAMS_KNOWN_HARMLESS.has(name)) merge(out, judgeUnknown(syntax, args, depth));
  if (name === "find") merge(out, judgeFindActions(syntax, args, depth));
  if (hasRule(program.text) && args.some((w) => w.risky)) return { destructive: true, unreadable: true };
  if (programName(program.text) === "git" && gitCall(words.slice(1).map((w) => w.text)).opaque) {
    return { destructive: true, unreadable: true };
  }
  out.destructive ||= wordsDestroy(
    program.text,
    args.map((w) => w.text),
  );
  return out;
}

/** A shell: the script of -c, its standard input, or a script file (run like any program). */
function judgeShell(
  syntax: Reader,
  name: string,
  args: Word[],
  command: Command | undefined,
  depth: number,
): Judgement {
  // Another shell's grammar is not read here: only a script file it runs is like any program.
  const other = name !== "bash" && !POSIX_SHELLS.has(name);
  const read = (word: Word | undefined): Judgement => {
    if (word === undefined) return { destructive: false, unreadable: false };
    if (other) return { destructive: true, unreadable: true };
    // What only bash reads: $'…', $"…"; and a POSIX shell expands aliases in scripts.
    if (POSIX_SHELLS.has(name) && (!word.known || /\$['"]|\balias\b/.test(word.text))) {
      return { destructive: true, unreadable: true };
    }
    return judgeText(syntax, word, depth);
  };
  let k = 0;
  let inline = false;
  for (; k < args.length; k++) {
    const w = args[k];
    if (!w.known) return { destructive: true, unreadable: true };
    if (w.text === "--" || w.text === "-") {
      k++;
      break;
    }
    if (!/^[-+]/.test(w.text)) break;
    if (/^[-+][a-zA-Z]*c/.test(w.text) && !w.text.startsWith("--")) inline = true;
    if (/^[-+]o$/.test(w.text) || w.text === "--rcfile" || w.text === "--init-file") k++;
  }
  if (inline) return read(args[k] ?? { text: "", known: false, risky: true });
  if (k < args.length && !args.slice(0, k).some((w) => /^-[a-zA-Z]*s/.test(w.text))) {
    return { destructive: false, unreadable: false };
  }
  // The script comes on standard input.
  if (command?.piped) return { destructive: true, unreadable: true };
  return read(command?.stdinText);
}

/**
 * Inline code of an interpreter (its options, or a here-document on its input): destructive by
 * the interpreter's own reading (inlineCode.ts); code made at run time cannot be read.
 */
function judgeInterpreter(name: string, args: Word[], command: Command | undefined): Judgement {
  const inline = inlineCodeOf(name, args);
  const code = [...inline.code];
  if (code.length === 0 && !inline.file) {
    // The program comes on the standard input.
    if (command?.piped) return { destructive: true, unreadable: true };
    if (command?.stdinText) code.push(command.stdinText);
  }
  if (code.some((c) => !c.known)) return { destructive: true, unreadable: true };
  // Each language's reading flags every process API, so a destructive command named in a
  // string is covered; the word scan stays for languages read with no rules of their own.
  const destructive = code.some(
    (c) => inlineCodeDestroys(name, c.text) || (!hasLanguageRules(name) && codeNamesDestruction(c.text)),
  );
  return { destructive, unreadable: false };
}

/**
 * A program the guard has no rule for, recognised by what it does: when one of its arguments
 * names a shell, an interpreter, a wrapper or a program with a rule, it may well start it with
 * what follows (fakeroot, xvfb-run, dbus-run-session, prlimit, …), so that is judged; a "-c"
 * option's text is judged as a shell script.
 */
function judgeUnknown(syntax: Reader, args: Word[], depth: number): Judgement {
  for (let i = 0; i < args.length; i++) {
    const w = args[i];
    if ((w.text === "-c" || w.text === "--command") && i + 1 < args.length)
      return judgeText(syntax, args[i + 1], depth);
    if (w.text.startsWith("-")) continue;
    const start = programName(w.text).toLowerCase();
    if (SHELLS.has(start) || INTERPRETERS.has(start) || WRAPPERS.has(start) || start === "eval" || hasRule(w.text)) {
      return judgeWords(syntax, args.slice(i), undefined, depth + 1);
    }
  }
  return { destructive: false, unreadable: false };
}

/** A wrapper: the command it starts is judged from its first word that names a program. */
function judgeWrapped(syntax: Reader, name: string, args: Word[], depth: number): Judgement {
  const out: Judgement = { destructive: false, unreadable: false };
  // Words that may be the program (the others being option values such as "timeout 20").
  let candidates = 0;
  for (let i = 0; i < args.length; i++) {
    const w = args[i];
    if (w.risky) return { destructive: true, unreadable: true };
    // A script given as text ("su -c", "flock -c", "watch 'cmd'").
    if ((w.text === "-c" || w.text === "--command") && (name === "su" || name === "runuser" || name === "flock")) {
      return judgeText(syntax, args[i + 1], depth);
    }
    if (w.text.startsWith("-") || /^[A-Za-z_][A-Za-z0-9_]*=/.test(w.text)) continue;
    // Any of the words left may be the program it starts.
    syntax.programs.add(programName(w.text));
    const start = programName(w.text).toLowerCase();
    if (
      hasRule(w.text) ||
      SHELLS.has(start) ||
      INTERPRETERS.has(start) ||
      WRAPPERS.has(start) ||
      start === "eval" ||
      start === "trap"
    ) {
      const nested = args.slice(i);
      // xargs appends what it reads, which may be any option.
      if (name === "xargs" || name === "parallel") nested.push({ text: "", known: false, risky: true });
      merge(out, judgeWords(syntax, nested, undefined, depth + 1));
      return out;
    }
    if (name !== "watch" && name !== "entr" && candidates++ < 4) {
      // Any program may start something from its options (tar, rsync, git …): judged as a command.
      merge(out, judgeWords(syntax, args.slice(i), undefined, depth + 1));
      if (out.unreadable) return out;
      continue;
    }
    if (name === "watch" || name === "entr") {
      // watch hands its words to sh -c as one script.
      return judgeScript(
        syntax,
        args
          .slice(i)
          .map((a) => a.text)
          .join(" "),
        depth + 1,
      );
    }
  }
  return out;
}

/** The commands find starts: -exec, -execdir, -ok and -okdir up to ";" or "+". */
function judgeFindActions(syntax: Reader, args: Word[], depth: number): Judgement {
  const out: Judgement = { destructive: false, unreadable: false };
  for (let i = 0; i < args.length; i++) {
    if (!/^-(?:exec|execdir|ok|okdir)$/.test(args[i].text)) continue;
    let end = i + 1;
    while (end < args.length && args[end].text !== ";" && args[end].text !== "+") end++;
    if (end > i + 1) merge(out, judgeWords(syntax, args.slice(i + 1, end), undefined, depth + 1));
    i = end;
  }
  return out;
}

// The verdict on one command line.
function judgeLine(shell: ShellSyntax, line: string): CommandVerdict {
  const syntax: Reader = { shell, programs: new Set() };
  const result = judgeScript(syntax, line, 0);
  const destructive = result.destructive || result.unreadable;
  const single = result.single;
  const simple =
    !destructive &&
    single !== undefined &&
    !single.assigns &&
    !single.redirects &&
    single.words.every((w) => w.known) &&
    firstWordAsWritten(line) === single.words[0]?.text &&
    allowedWords(single.words.map((w) => w.text));
  return { destructive, unreadable: result.unreadable, simple, programs: [...syntax.programs] };
}

// The judge of command lines over the Bash grammar; the steps above are mutually recursive
// over the nested scripts a line may start.
export function createCommandGuard(syntax: ShellSyntax): CommandGuard {
  return { judge: (line) => judgeLine(syntax, line) };
}

/** Loads the parser; a guard that asks for everything when it cannot be loaded. */
export async function loadCommandGuard(): Promise<CommandGuard> {
  try {
    return createCommandGuard(await loadShellSyntax());
  } catch {
    return unreadableGuard;
  }
}
