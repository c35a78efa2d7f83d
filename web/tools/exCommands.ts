// The commands of vi's ex language and of ed, as the editors run them from their options
// (vim -c, +cmd, --cmd) and from their input (ex mode, ed): a "!" command is a shell command
// line, judged as one; writing to a named file is destructive (as sed's w and awk's print >
// are); the commands known to only move, print or edit the buffer pass; anything else
// (expressions, :call, :normal, :source, registers, text input) is unreadable.

import { destructive, unreadable, type Started } from "./startedCommands";

/** The shell command line of an editor's "!": % and # stand for file names, a bare ! for the last command. */
export function editorShell(text: string): Started {
  if (/(?:^|[^\\])!/.test(text)) return unreadable;
  const line = text.replace(/(^|[^\\])[%#]/g, "$1file").replace(/\\([%#!])/g, "$1");
  return { kind: "script", text: { text: line, known: true, risky: false } };
}

const isDigitAt = (s: string, i: number) => {
  const code = s.charCodeAt(i);
  return code >= 0x30 && code <= 0x39;
};

/** The end of a range of addresses (1,$ . 'a /pat/ ?pat? \/ +3 -) at the start of the text; -1 when it never ends. */
function rangeEnd(s: string, from = 0): number {
  let i = from;
  for (;;) {
    while (s[i] === " " || s[i] === "\t") i++;
    const c = s[i] ?? "";
    if (c !== "" && "%.$*^".includes(c)) i++;
    else if (isDigitAt(s, i)) while (isDigitAt(s, i)) i++;
    else if (c === "'") i += 2;
    else if (c === "/" || c === "?") {
      i++;
      while (i < s.length && s[i] !== c) i += s[i] === "\\" ? 2 : 1;
      if (i >= s.length) return -1;
      i++;
    } else if (c === "\\" && /[/?&]/.test(s[i + 1] ?? "")) i += 2;
    while (s[i] === "+" || s[i] === "-") {
      i++;
      while (isDigitAt(s, i)) i++;
    }
    while (s[i] === " " || s[i] === "\t") i++;
    if (s[i] !== "," && s[i] !== ";") return i;
    i++;
  }
}

/** Skips a delimited piece (a pattern, a replacement); the index after its closing delimiter, or -1. */
function delimitedEnd(s: string, at: number, delimiter: string): number {
  for (let i = at; i < s.length; i++) {
    if (s[i] === "\\") i++;
    else if (s[i] === delimiter) return i + 1;
  }
  return -1;
}

/** vim's commands read here, by their full name and the shortest abbreviation it takes. */
const EX_NAMES: [string, number][] = [
  ["quit", 1],
  ["qall", 2],
  ["quitall", 5],
  ["cquit", 2],
  ["write", 1],
  ["wq", 2],
  ["wqall", 3],
  ["xit", 1],
  ["exit", 3],
  ["xall", 2],
  ["update", 2],
  ["wall", 2],
  ["read", 1],
  ["print", 1],
  ["number", 2],
  ["list", 1],
  ["delete", 1],
  ["yank", 1],
  ["join", 1],
  ["copy", 2],
  ["t", 1],
  ["move", 1],
  ["put", 2],
  ["undo", 1],
  ["redo", 3],
  ["nohlsearch", 3],
  ["sort", 3],
  ["retab", 3],
  ["left", 2],
  ["center", 2],
  ["right", 2],
  ["substitute", 1],
  ["smagic", 2],
  ["snomagic", 3],
  ["global", 1],
  ["vglobal", 1],
  ["set", 2],
  ["setlocal", 4],
  ["setglobal", 4],
  ["edit", 1],
  ["enew", 3],
  ["silent", 3],
  ["keepjumps", 5],
  ["keeppatterns", 5],
  ["lockmarks", 3],
];

function exName(written: string): string | undefined {
  return EX_NAMES.find(([full, shortest]) => written.length >= shortest && full.startsWith(written))?.[0];
}

/** Options a script may set: none of them names a program, a file to write or code to run. */
const HARMLESS_SETTINGS = new Set(
  "more compatible cp paste wrapscan ws ignorecase ic smartcase scs expandtab et tabstop ts shiftwidth sw softtabstop sts fileformat ff fileformats ffs fileencoding fenc encoding enc bomb endofline eol fixendofline fixeol binary bin backup bk writebackup wb swapfile swf textwidth tw magic number nu hlsearch hls incsearch is autoindent ai list wrap modeline ml".split(
    " ",
  ),
);

function settingsHarmless(args: string): boolean {
  return args
    .trim()
    .split(/\s+/)
    .filter((a) => a !== "")
    .every((a) => {
      const name = /^[a-z]*/.exec(a)![0];
      return HARMLESS_SETTINGS.has(name) || HARMLESS_SETTINGS.has(name.replace(/^(?:no|inv)/, ""));
    });
}

interface Step {
  started: Started[];
  /** The text after a "|" that ends this command, when another follows. */
  next?: string;
}

/** The text up to an unescaped "|" (the next command), and what follows it. */
function toBar(s: string): { own: string; next?: string } {
  for (let i = 0; i < s.length; i++) {
    if (s[i] === "\\" || s[i] === "\x16") i++;
    else if (s[i] === "|") return { own: s.slice(0, i), next: s.slice(i + 1) };
  }
  return { own: s };
}

/** s/pat/rep/flags: a replacement opening with \= is an expression. */
function substitution(rest: string): Step {
  const delimiter = rest[0];
  if (delimiter === undefined || /[\s\w|"]/.test(delimiter)) return { started: [], ...toBar(rest) };
  const afterPattern = delimitedEnd(rest, 1, delimiter);
  if (afterPattern < 0) return { started: [] };
  if (rest.startsWith("\\=", afterPattern)) return { started: [unreadable] };
  const afterReplacement = delimitedEnd(rest, afterPattern, delimiter);
  if (afterReplacement < 0) return { started: [] };
  const { own, next } = toBar(rest.slice(afterReplacement));
  return /^[&cegiInp#lr\s0-9]*$/.test(own) ? { started: [], next } : { started: [unreadable] };
}

/** :w, :wq, :x … with no file write the file being edited; to another file they replace it; "w !cmd" pipes to a command. */
function writing(bang: boolean, rest: string): Step {
  if (!bang && rest.trimStart().startsWith("!")) return { started: [editorShell(rest.trimStart().slice(1))] };
  const { own, next } = toBar(rest);
  const file = own.replace(/\+\+\S+/g, "").trim();
  return { started: file === "" ? [] : [destructive], next };
}

function globalCommand(rest: string): Step {
  const delimiter = rest[0];
  const after = delimiter === undefined ? -1 : delimitedEnd(rest, 1, delimiter);
  return after < 0 ? { started: [] } : { started: exCommands(rest.slice(after)) };
}

/** One ex command at the start of the text, with what it starts. */
function exStep(text: string): Step {
  const s = text.replace(/^[\s:]+/, "");
  if (s === "" || s.startsWith('"')) return { started: [] };
  const end = rangeEnd(s);
  if (end < 0) return { started: [] };
  const body = s.slice(end);
  if (body.startsWith("!")) return { started: [editorShell(body.slice(1))] };
  const written = /^[a-zA-Z]+|^[&~<>=#*@]+/.exec(body)?.[0] ?? "";
  const bang = body[written.length] === "!";
  const rest = body.slice(written.length + (bang ? 1 : 0));
  const name = /^[&~]/.test(written) ? "substitute" : /^[<>=#]+$/.test(written) ? "print" : exName(written);
  switch (name) {
    case undefined:
      // A range alone moves the cursor; anything else unknown is not read.
      return /^\s*(?:$|\|)/.test(body) ? { started: [], ...toBar(body) } : { started: [unreadable] };
    case "silent":
    case "keepjumps":
    case "keeppatterns":
    case "lockmarks":
      return exStep(rest);
    case "write":
    case "wq":
    case "xit":
    case "exit":
    case "update":
    case "wall":
    case "wqall":
    case "xall":
      return writing(bang, rest);
    case "read":
      // ":r !cmd" and ":r!cmd" read what the command prints (read has no bang of its own).
      if (bang) return { started: [editorShell(rest)] };
      return rest.trimStart().startsWith("!")
        ? { started: [editorShell(rest.trimStart().slice(1))] }
        : { started: [], ...toBar(rest) };
    case "substitute":
    case "smagic":
    case "snomagic":
      return substitution(rest);
    case "global":
    case "vglobal":
      return globalCommand(rest);
    case "set":
    case "setlocal":
    case "setglobal":
    case "put":
    case "edit": {
      const { own, next } = toBar(rest);
      // :put = evaluates an expression, :edit +cmd runs a command.
      const harmless = name.startsWith("set") ? settingsHarmless(own) : !/=|(?:^|\s)\+(?!\+)/.test(own);
      return harmless ? { started: [], next } : { started: [unreadable] };
    }
    default:
      return { started: [], ...toBar(rest) };
  }
}

/** The commands of one line of vim's ex language (several when "|" joins them), what they start. */
export function exCommands(line: string): Started[] {
  const out: Started[] = [];
  let text: string | undefined = line;
  // Each step consumes at least the command's name, so the loop ends.
  while (text !== undefined) {
    const step = exStep(text);
    out.push(...step.started);
    if (step.started.some((s) => s.kind === "unreadable")) return out;
    text = step.next;
  }
  return out;
}

/**
 * An ex script, one command line per line (what vim reads in ex mode from its input). :append,
 * :insert and :change, which would read the lines after them as text, are not among the
 * commands read, so every line here is a command.
 */
export function exScript(text: string): Started[] {
  const out: Started[] = [];
  for (const line of text.split("\n")) {
    out.push(...exCommands(line));
    if (out.some((s) => s.kind === "unreadable")) return out;
  }
  return out;
}

/** The line ends in a backslash that is not itself escaped: the command goes on on the next line. */
function continues(line: string): boolean {
  let backslashes = 0;
  while (line.charCodeAt(line.length - 1 - backslashes) === 0x5c) backslashes++;
  return backslashes % 2 === 1;
}

/** ed's commands, one a line, what they start ("!cmd", "r !cmd", "w !cmd"; "w file" replaces a file). */
export function edScript(text: string): Started[] {
  const out: Started[] = [];
  let inText = false;
  let continued = false;
  for (const line of text.split("\n")) {
    if (inText) {
      inText = line !== ".";
      continue;
    }
    if (continued) {
      continued = continues(line);
      continue;
    }
    const step = edLine(line);
    if (step === "text") inText = true;
    else if (step === "continued") continued = true;
    else {
      out.push(...step);
      if (step.some((s) => s.kind === "unreadable")) return out;
    }
  }
  return out;
}

function edGlobal(rest: string): Started[] {
  const delimiter = rest[0];
  const after = delimiter === undefined ? -1 : delimitedEnd(rest, 1, delimiter);
  if (after < 0) return [];
  const list = rest.slice(after);
  const first = edLine(list);
  // A command list that goes on over the next lines, or reads text, is not followed.
  if (first === "text" || first === "continued" || continues(list)) return [unreadable];
  return first;
}

function edLine(line: string): Started[] | "text" | "continued" {
  const end = rangeEnd(line);
  if (end < 0) return [];
  const command = line[end];
  const rest = line.slice(end + 1);
  if (command === undefined) return [];
  if ("aic".includes(command)) return "text";
  if (command === "!") return [editorShell(rest)];
  if ("reE".includes(command)) return rest.trimStart().startsWith("!") ? [editorShell(rest.trimStart().slice(1))] : [];
  if (command === "w" || command === "W") {
    const target = rest.replace(/^q/, "").trim();
    if (target.startsWith("!")) return [editorShell(target.slice(1))];
    return target === "" ? [] : [destructive];
  }
  // f names the file a later plain w writes.
  if (command === "f") return rest.trim() === "" ? [] : [destructive];
  if (command === "g" || command === "v") return edGlobal(rest);
  if (command === "s") return continues(rest) ? "continued" : [];
  return "pnldjmtkuqQ=zhHP#xy".includes(command) ? [] : [unreadable];
}
