// The judgement of a script and of every command in it, with what the commands start: the
// scripts given to shells as literal text, the code given to interpreters, the commands that
// wrappers (sudo, env, xargs, timeout, find -exec, …) and other programs start from their
// options and input. Each started command is judged by the same rules, at any depth. What
// cannot be read (a program or an option made at run time, eval, a script or an input that is
// not literal, a name the line rebinds) counts as destructive.

import { optionsReadInFull, startedByOptions, startedByVariable } from "./commandOptions";
import { readCommands, type Command } from "./commandReading";
import { deletesItsNames } from "./deletingPrograms";
import { hasRule, programName, textDropsData, wordsDestroy } from "./destructiveRules";
import { isDestructiveCommand } from "./destructivePatterns";
import { gitClassOf, gitWordMatters } from "./gitCommands";
import { hasLanguageRules, inlineCodeDestroys, inlineCodeOf } from "./inlineCode";
import { cluster } from "./optionWords";
import { INTERPRETERS, POSIX_SHELLS, SHELLS, WRAPPERS } from "./programKinds";
import type { ShellSyntax } from "./shellSyntax";
import type { Word } from "./shellWords";
import { PROGRAMS_KNOWN_HARMLESS } from "./simpleCommands";
import { inputText, MISSING, type Input, type Started } from "./startedCommands";

/** The parser, and what one line teaches while it is read. */
interface Reader {
  shell: ShellSyntax;
  /** The programs met, wrapped and nested commands included. */
  programs: Set<string>;
  /** Names the line defines as functions or aliases: a command of that name runs what they say. */
  rebound: Set<string>;
}

export interface Judgement {
  destructive: boolean;
  unreadable: boolean;
}

/** Where a command stands: how deep in scripts within scripts, and what it is handed. */
interface Context {
  depth: number;
  /** Started once for each of many names (find -exec, xargs): a program that deletes its names deletes them all. */
  many: boolean;
  /** The input a script's commands read when they have none of their own (bash -c '…' fed by a pipe). */
  input?: Input;
}

/** Programs that run a command in a container, which may hold the work folder. */
const CONTAINERS = new Set(["docker", "podman", "nerdctl", "kubectl", "lxc", "incus", "distrobox", "toolbox"]);

/** The nesting of scripts within scripts that the guard reads before it gives up. */
const MAX_DEPTH = 6;

const unreadable = (): Judgement => ({ destructive: true, unreadable: true });
const fine = (): Judgement => ({ destructive: false, unreadable: false });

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

/**
 * What bash runs that the grammar does not show: arithmetic on an array subscript written as
 * text (`let 'a[$(…)]'`, `[[ 1 -eq 'a[$(…)]' ]]`, read, printf -v) runs the substitution in
 * it; with alias expansion switched on, aliases rewrite the lines after them; with xpg_echo,
 * echo decodes the escapes in what it prints (which may then be piped into a shell).
 */
function shellReadsOtherwise(script: string): boolean {
  return (
    /\w\[[^\]]*(?:\$\(|`|\$\{|<\(|>\()/.test(script) ||
    /expand_aliases|posix|POSIXLY_CORRECT|BASHOPTS|SHELLOPTS|xpg_echo/.test(script)
  );
}

/** The names this script rebinds: the functions it defines, the aliases it sets. */
function noteRebound(r: Reader, functions: string[], commands: Command[]): void {
  for (const name of functions) r.rebound.add(name);
  for (const { words } of commands) {
    if (words[0]?.text !== "alias") continue;
    for (const w of words.slice(1)) if (w.text.includes("=")) r.rebound.add(w.text.slice(0, w.text.indexOf("=")));
  }
}

function judgeScript(r: Reader, script: string, ctx: Context): Judgement & { single?: Command } {
  if (ctx.depth > MAX_DEPTH) return unreadable();
  const tree = r.shell.parse(script);
  if (tree === null) return unreadable();
  try {
    const reading = readCommands(tree);
    // The fixed patterns are the floor, on the line and on every script read out of it.
    const out: Judgement = {
      destructive: isDestructiveCommand(script),
      unreadable: reading.broken || shellReadsOtherwise(script),
    };
    noteRebound(r, reading.functions, reading.commands);
    for (const { name, value } of reading.assignments) merge(out, judgeStarted(r, startedByVariable(name, value), ctx));
    for (const command of reading.commands) {
      if (out.unreadable) break;
      merge(out, judgeCommand(r, command, ctx));
    }
    return { ...out, single: reading.single ? reading.commands[0] : undefined };
  } finally {
    tree.delete();
  }
}

/** The input a command reads: its here-document, its pipe, or what its script was handed. */
function inputOf(command: Command, ctx: Context): Input | undefined {
  if (command.stdinText !== undefined) return { text: command.stdinText, piped: false };
  if (command.stdinFile) return { piped: false, file: true };
  if (command.piped) return { text: command.pipedText, piped: true };
  return ctx.input;
}

function judgeCommand(r: Reader, command: Command, ctx: Context): Judgement {
  const out = fine();
  const { words } = command;
  const texts = words.map((w) => w.text);
  const input = inputOf(command, ctx);
  if (textDropsData(texts.join(" ")) || (input?.text !== undefined && textDropsData(input.text.text))) {
    out.destructive = true;
  }
  for (const { name, value } of command.assignments) merge(out, judgeStarted(r, startedByVariable(name, value), ctx));
  for (const w of words.slice(1)) {
    const m = /^([A-Za-z_][A-Za-z0-9_]*)=/.exec(w.text);
    if (m) merge(out, judgeStarted(r, startedByVariable(m[1], { ...w, text: w.text.slice(m[0].length) }), ctx));
  }
  if (words.length === 0) return out;
  // A function or alias of this name runs in place of the program, its arguments going where the line does not show.
  if (r.rebound.has(words[0].text) && words.length > 1) return unreadable();
  merge(out, judgeWords(r, words, input, ctx));
  out.destructive ||= out.unreadable;
  return out;
}

/** The commands a program starts from its options, input or variables, judged. */
function judgeStarted(r: Reader, started: Started[], ctx: Context): Judgement {
  const out = fine();
  const deeper = (many = false): Context => ({ depth: ctx.depth + 1, many: ctx.many || many });
  for (const s of started) {
    if (s.kind === "unreadable") return unreadable();
    if (s.kind === "destructive") out.destructive = true;
    else if (s.kind === "script") {
      // Run by /bin/sh -c unless the program splits the words itself.
      if (!s.split) r.programs.add("sh");
      merge(out, judgeText(r, s.text, { depth: ctx.depth, many: ctx.many || (s.many ?? false), input: s.input }));
    } else if (s.kind === "words") merge(out, judgeWords(r, s.words, undefined, deeper(s.many)));
    else if (s.kind === "wrapped") merge(out, judgeWrapped(r, "", s.words, undefined, deeper()));
    else if (!s.text.known) return unreadable();
    else out.destructive ||= inlineCodeDestroys(s.language, s.text.text);
  }
  return out;
}

/** A script given as one word: read when literal, unreadable otherwise. */
function judgeText(r: Reader, word: Word | undefined, ctx: Context): Judgement {
  if (word === undefined) return fine();
  if (!word.known) return unreadable();
  return judgeScript(r, word.text, { ...ctx, depth: ctx.depth + 1 });
}

/** Options whose value is the next word whatever it holds (a message, a branch, a mount), per program. */
const VALUE_OPTIONS: Record<string, RegExp> = {
  git: /^(?:-[mFCbB]|--message|--file|--author|--date|--branch|--orphan)$/,
  docker: /^(?:-[vewpulh]|--(?:volume|env|env-file|workdir|publish|user|label|hostname|name|mount|network))$/,
};

/** A word made at run time that the program takes as an option's value, never as an option or a subcommand. */
function optionValueAt(program: string, args: Word[], i: number): boolean {
  const name = program === "podman" || program === "nerdctl" ? "docker" : program;
  return Object.hasOwn(VALUE_OPTIONS, name) && VALUE_OPTIONS[name].test(args[i - 1]?.text ?? "");
}

/** Builtins that make a later name run something else: hash -p, enable -f. */
function rebindsNames(name: string, args: Word[]): boolean {
  if (name === "hash") return args.some((w) => !w.known || cluster(w.text, "p"));
  return name === "enable" && args.some((w) => !w.known || cluster(w.text, "fd"));
}

/** The words of one command, the program first. */
function judgeWords(r: Reader, words: Word[], input: Input | undefined, ctx: Context): Judgement {
  const out = fine();
  const program = words[0];
  if (program === undefined || !program.known || program.text === "") return unreadable();
  const name = programName(program.text).toLowerCase();
  r.programs.add(programName(program.text));
  const args = words.slice(1);
  const texts = args.map((w) => w.text);
  if (name === "eval" || rebindsNames(name, args)) return unreadable();
  if (ctx.many && deletesItsNames(words.map((w) => w.text))) return { destructive: true, unreadable: false };
  merge(out, judgeStarted(r, startedByOptions(program.text, args, input), ctx));
  if (out.unreadable) return out;
  if (SHELLS.has(name)) return judgeShell(r, name, args, input, ctx);
  if (INTERPRETERS.has(name)) {
    merge(out, judgeInterpreter(name, args, input));
    return out;
  }
  if (name === "trap")
    return judgeText(
      r,
      args.find((w) => !w.text.startsWith("-")),
      ctx,
    );
  if (WRAPPERS.has(name)) {
    merge(out, judgeWrapped(r, name, args, input, ctx));
    return out;
  }
  // A container runner's words after the image are a command too (docker run img sh -c …).
  const unknown = !hasRule(program.text) || CONTAINERS.has(name);
  if (unknown && !PROGRAMS_KNOWN_HARMLESS.has(name) && !optionsReadInFull(name)) merge(out, judgeUnknown(r, args, ctx));
  if (name === "find") merge(out, judgeFindActions(r, args, ctx));
  const git = programName(program.text) === "git";
  const matters = (i: number) => !optionValueAt(name, args, i) && (!git || gitWordMatters(args, i));
  if (hasRule(program.text) && args.some((w, i) => w.risky && matters(i))) return unreadable();
  if (git && gitClassOf(texts) === "unreadable") return unreadable();
  out.destructive ||= wordsDestroy(program.text, texts);
  return out;
}

/** A shell: the script of -c, its input, or a script file (run like any program). */
function judgeShell(r: Reader, name: string, args: Word[], input: Input | undefined, ctx: Context): Judgement {
  // Another shell's grammar is not read here: only a script file it runs is like any program.
  const other = name !== "bash" && !POSIX_SHELLS.has(name);
  const read = (word: Word | undefined, handed: Input | undefined): Judgement => {
    if (word === undefined) return fine();
    if (other) return unreadable();
    // What only bash reads: $'…', $"…"; and a POSIX shell expands aliases in scripts.
    if (POSIX_SHELLS.has(name) && (!word.known || /\$['"]|\balias\b/.test(word.text))) return unreadable();
    return judgeText(r, word, { ...ctx, input: handed });
  };
  let k = 0;
  let inline = false;
  for (; k < args.length; k++) {
    const w = args[k];
    if (!w.known) return unreadable();
    if (w.text === "--" || w.text === "-") {
      k++;
      break;
    }
    if (!/^[-+]/.test(w.text)) break;
    if (/^[-+][a-zA-Z]*c/.test(w.text) && !w.text.startsWith("--")) inline = true;
    if (/^[-+]o$/.test(w.text) || w.text === "--rcfile" || w.text === "--init-file") k++;
  }
  // The script's commands read the shell's own input.
  if (inline) return read(args[k] ?? MISSING, input);
  if (k < args.length && !args.slice(0, k).some((w) => /^-[a-zA-Z]*s/.test(w.text))) return fine();
  // The script comes on the input.
  const text = inputText(input);
  return text === null ? unreadable() : read(text, undefined);
}

/**
 * Inline code of an interpreter (its options, or its input): destructive by the interpreter's
 * own reading (inlineCode.ts); code made at run time, or input the guard cannot see, is unreadable.
 */
function judgeInterpreter(name: string, args: Word[], input: Input | undefined): Judgement {
  const inline = inlineCodeOf(name, args);
  const code = [...inline.code];
  if (code.length === 0 && !inline.file) {
    // The program comes on the input.
    const text = inputText(input);
    if (text === null) return unreadable();
    if (text !== undefined) code.push(text);
  }
  if (code.some((c) => !c.known)) return unreadable();
  // Each language's reading flags every process API, so a destructive command named in a
  // string is covered; the word scan stays for languages read with no rules of their own.
  const destructive = code.some(
    (c) => inlineCodeDestroys(name, c.text) || (!hasLanguageRules(name) && codeNamesDestruction(c.text)),
  );
  return { destructive, unreadable: false };
}

/** True when a word names a program the guard knows to start others or to destroy. */
function startsOrDestroys(word: string): boolean {
  const start = programName(word).toLowerCase();
  return (
    hasRule(word) ||
    SHELLS.has(start) ||
    INTERPRETERS.has(start) ||
    WRAPPERS.has(start) ||
    start === "eval" ||
    start === "trap" ||
    deletesItsNames([word])
  );
}

/**
 * A program the guard has no rule for, recognised by what it does: when one of its arguments
 * names a shell, an interpreter, a wrapper or a program with a rule, it may well start it with
 * what follows (fakeroot, xvfb-run, dbus-run-session, prlimit, …), so that is judged; a "-c"
 * option's text is judged as a shell script.
 */
function judgeUnknown(r: Reader, args: Word[], ctx: Context): Judgement {
  for (let i = 0; i < args.length; i++) {
    const w = args[i];
    if ((w.text === "-c" || w.text === "--command") && i + 1 < args.length) return judgeText(r, args[i + 1], ctx);
    if (w.text.startsWith("-")) continue;
    if (startsOrDestroys(w.text)) return judgeWords(r, args.slice(i), undefined, { ...ctx, depth: ctx.depth + 1 });
  }
  return fine();
}

/** A wrapper: the command it starts is judged from its first word that names a program. */
function judgeWrapped(r: Reader, name: string, args: Word[], input: Input | undefined, ctx: Context): Judgement {
  const out = fine();
  // xargs and parallel start the command once for each of the names they read, with those names.
  const many = name === "xargs" || name === "parallel";
  const nested: Context = { depth: ctx.depth + 1, many: ctx.many || many, input: many ? undefined : input };
  // Words that may be the program (the others being option values such as "timeout 20").
  let candidates = 0;
  for (let i = 0; i < args.length; i++) {
    const w = args[i];
    if (w.risky) return unreadable();
    // A script given as text ("su -c", "flock -c", "watch 'cmd'").
    if ((w.text === "-c" || w.text === "--command") && (name === "su" || name === "runuser" || name === "flock")) {
      return judgeText(r, args[i + 1], ctx);
    }
    if (w.text.startsWith("-") || /^[A-Za-z_][A-Za-z0-9_]*=/.test(w.text)) continue;
    // Any of the words left may be the program it starts.
    r.programs.add(programName(w.text));
    if (startsOrDestroys(w.text)) {
      const words = args.slice(i);
      // xargs appends what it reads, which may be any option.
      if (many) words.push(MISSING);
      merge(out, judgeWords(r, words, nested.input, nested));
      return out;
    }
    if (name === "watch" || name === "entr") {
      // watch hands its words to sh -c as one script.
      return judgeScript(
        r,
        args
          .slice(i)
          .map((a) => a.text)
          .join(" "),
        nested,
      );
    }
    if (candidates++ < 4) {
      // Any program may start something from its options (tar, rsync, git …): judged as a command.
      merge(out, judgeWords(r, args.slice(i), nested.input, nested));
      if (out.unreadable) return out;
    }
  }
  return out;
}

/** The commands find starts: -exec, -execdir, -ok and -okdir up to ";" or "+", once for each name found. */
function judgeFindActions(r: Reader, args: Word[], ctx: Context): Judgement {
  const out = fine();
  for (let i = 0; i < args.length; i++) {
    if (!/^-(?:exec|execdir|ok|okdir)$/.test(args[i].text)) continue;
    let end = i + 1;
    while (end < args.length && args[end].text !== ";" && args[end].text !== "+") end++;
    if (end > i + 1) merge(out, judgeWords(r, args.slice(i + 1, end), undefined, { depth: ctx.depth + 1, many: true }));
    i = end;
  }
  return out;
}

/** The judgement of a whole line, the command it is when it is one, and the programs it starts. */
export function judgeLineScript(
  shell: ShellSyntax,
  line: string,
): Judgement & { single?: Command; programs: string[] } {
  const r: Reader = { shell, programs: new Set(), rebound: new Set() };
  const result = judgeScript(r, line, { depth: 0, many: false });
  return { ...result, programs: [...r.programs] };
}
