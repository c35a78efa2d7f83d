// Whether the arguments of sed and awk make them start another program or write a file: the
// e, w and W commands of a GNU sed script, editing in place, system() and extensions in awk.

import { awkProgramActs } from "./awkProgram";
import { isSpace } from "./linearRegex";

/** "--name" or "--name=value" where name is a prefix (as GNU programs accept) of one of the options. */
function longOption(word: string, options: readonly string[]): boolean {
  if (!word.startsWith("--") || word.length < 3) return false;
  const given = word.slice(2).split("=")[0];
  return options.some((option) => option.startsWith(given));
}

const SED_FLAG_LETTERS = /^[gpiImMew0-9]*$/;

// A GNU sed script read from left to right, by character codes (a long script is read without
// making a string or a match for each of its characters).
interface SedReader {
  script: string;
  at: number;
}

const isDigit = (code: number) => code >= 0x30 && code <= 0x39;

function skipBlanks(r: SedReader): void {
  while (r.at < r.script.length && isSpace(r.script.charCodeAt(r.at))) r.at++;
}

function skipWhile(r: SedReader, test: (code: number) => boolean): void {
  while (r.at < r.script.length && test(r.script.charCodeAt(r.at))) r.at++;
}

// The text up to an unescaped delimiter; false when it never comes.
function delimited(r: SedReader, delimiter: number): boolean {
  const { script } = r;
  for (; r.at < script.length; r.at++) {
    const code = script.charCodeAt(r.at);
    if (code === 0x5c) r.at++;
    else if (code === delimiter) {
      r.at++;
      return true;
    }
  }
  return false;
}

// One address: a line, the last line, a pattern or a step; false when it is not understood.
function address(r: SedReader): boolean {
  const { script } = r;
  const first = script.charCodeAt(r.at);
  if (isDigit(first)) {
    skipWhile(r, (c) => isDigit(c) || c === 0x7e);
  } else if (first === 0x24) {
    r.at++;
  } else if (first === 0x2f || first === 0x5c) {
    if (first === 0x5c && r.at + 1 >= script.length) return false;
    const delimiter = first === 0x5c ? script.charCodeAt(r.at + 1) : 0x2f;
    r.at += first === 0x5c ? 2 : 1;
    if (!delimited(r, delimiter)) return false;
    skipWhile(r, (c) => c === 0x49 || c === 0x4d);
  } else if (first === 0x2b || first === 0x7e) {
    r.at++;
    skipWhile(r, isDigit);
  }
  return true;
}

// The addresses and the "!" before a command; false when they are not understood.
function addresses(r: SedReader): boolean {
  if (!address(r)) return false;
  if (r.script.charCodeAt(r.at) === 0x2c) {
    r.at++;
    if (!address(r)) return false;
  }
  skipBlanks(r);
  if (r.script.charCodeAt(r.at) === 0x21) {
    r.at++;
    skipBlanks(r);
  }
  return true;
}

// What one command does: it may run a program, write the file it names, or the next command follows.
type SedVerdict = "runs" | { writes: string } | "next";

/** Skips to the end of the line (GNU sed ends file names, texts and comments there); the text skipped. */
function toLineEnd(r: SedReader): string {
  const start = r.at;
  const end = r.script.indexOf("\n", start);
  r.at = end < 0 ? r.script.length : end;
  return r.script.slice(start, r.at);
}

// The pattern and replacement of "s", then its flags: e runs, w writes (to the end of the line).
function substitution(r: SedReader): SedVerdict {
  if (r.at >= r.script.length) return "runs";
  const delimiter = r.script.charCodeAt(r.at++);
  if (delimiter === 0x5c || delimiter === 0x0a) return "runs";
  if (!delimited(r, delimiter) || !delimited(r, delimiter)) return "runs";
  // The flags run up to a blank, "}", ";" or "#".
  let end = r.at;
  for (; end < r.script.length; end++) {
    const code = r.script.charCodeAt(end);
    if (isSpace(code) || code === 0x7d || code === 0x3b || code === 0x23) break;
  }
  const flags = r.script.slice(r.at, end);
  if (!SED_FLAG_LETTERS.test(flags) || flags.includes("e")) return "runs";
  r.at = end;
  if (flags.includes("w")) {
    // The file name follows the w flag.
    r.at -= flags.length - flags.indexOf("w") - 1;
    return { writes: toLineEnd(r).trim() };
  }
  return "next";
}

function transliteration(r: SedReader): SedVerdict {
  if (r.at >= r.script.length) return "runs";
  const delimiter = r.script.charCodeAt(r.at++);
  if (delimiter === 0x5c || !delimited(r, delimiter) || !delimited(r, delimiter)) return "runs";
  return "next";
}

function command(r: SedReader): SedVerdict {
  if (r.at >= r.script.length) return "runs";
  const name = r.script[r.at++];
  switch (name) {
    case "s":
      return substitution(r);
    case "y":
      return transliteration(r);
    // Texts and file names run to the end of the line.
    case "a":
    case "i":
    case "c":
    case "r":
    case "R":
    case "#":
      toLineEnd(r);
      return "next";
    // Labels also end at ";".
    case "b":
    case "t":
    case "T":
    case ":":
      while (r.at < r.script.length && r.script.charCodeAt(r.at) !== 0x0a && r.script.charCodeAt(r.at) !== 0x3b) r.at++;
      return "next";
    case "w":
    case "W":
      return { writes: toLineEnd(r).trim() };
    // Commands with an optional number.
    case "q":
    case "Q":
    case "l":
    case "L":
      skipBlanks(r);
      skipWhile(r, isDigit);
      return "next";
    // Commands with nothing after them, and the braces of a block.
    case "p":
    case "P":
    case "d":
    case "D":
    case "n":
    case "N":
    case "g":
    case "G":
    case "h":
    case "H":
    case "x":
    case "=":
    case "z":
    case "F":
    case "{":
    case "}":
      return "next";
    default:
      return "runs"; // e and anything unknown
  }
}

export interface SedEffects {
  /** It may run a program (e, s///e, anything not understood). */
  runs: boolean;
  /** The files it writes (w, W, s///w). */
  files: string[];
}

/** What one GNU sed script may do. */
export function sedScriptEffects(script: string): SedEffects {
  const r: SedReader = { script, at: 0 };
  const files: string[] = [];
  for (;;) {
    skipBlanks(r);
    while (r.script.charCodeAt(r.at) === 0x3b) {
      r.at++;
      skipBlanks(r);
    }
    if (r.at >= script.length) return { runs: false, files };
    if (!addresses(r)) return { runs: true, files };
    const verdict = command(r);
    if (verdict === "runs") return { runs: true, files };
    if (verdict !== "next") files.push(verdict.writes);
  }
}

/** True when one GNU sed script may run a program or write a file. */
export function sedScriptRunsOrWrites(script: string): boolean {
  const { runs, files } = sedScriptEffects(script);
  return runs || files.length > 0;
}

/** What sed's arguments say, read once for the two questions below. */
interface SedArgs {
  /** The -e/--expression texts, in order. */
  scripts: string[];
  /** The words that are not options, in order. */
  operands: string[];
  /** A script comes from a file (-f, --file), or an option lacks its value. */
  unreadable: boolean;
  /** -i/--in-place edits files, or a short option is not one known to be harmless. */
  risky: boolean;
}

function readSedArgs(args: string[]): SedArgs {
  const read: SedArgs = { scripts: [], operands: [], unreadable: false, risky: false };
  const unreadable = () => ({ ...read, unreadable: true });
  let operands = false;
  for (let k = 0; k < args.length; k++) {
    const word = args[k];
    if (operands || !word.startsWith("-") || word === "-") {
      read.operands.push(word);
      continue;
    }
    if (word === "--") {
      operands = true;
      continue;
    }
    if (word.startsWith("--")) {
      if (longOption(word, ["file"])) return unreadable();
      if (longOption(word, ["in-place"])) read.risky = true;
      else if (longOption(word, ["expression"])) {
        const eq = word.indexOf("=");
        const script = eq >= 0 ? word.slice(eq + 1) : args[++k];
        if (script === undefined) return unreadable();
        read.scripts.push(script);
      } else if (longOption(word, ["line-length"]) && !word.includes("=")) k++;
      continue;
    }
    for (let j = 1; j < word.length; j++) {
      const letter = word[j];
      if (letter === "f") return unreadable();
      if (letter === "e" || letter === "l") {
        const value = j + 1 < word.length ? word.slice(j + 1) : args[++k];
        if (value === undefined) return unreadable();
        if (letter === "e") read.scripts.push(value);
        break;
      }
      // -i edits in place; other letters are unknown.
      if (!"nrEsuz".includes(letter)) read.risky = true;
    }
  }
  return read;
}

/** The scripts sed runs: the -e texts, or else the first operand. */
function scriptsOf(read: SedArgs): string[] {
  return read.scripts.length > 0 ? read.scripts : read.operands.slice(0, 1);
}

/** The scripts given to sed: -e/--expression texts, or the first operand. Null when they come from a file. */
export function sedScripts(args: string[]): string[] | null {
  const read = readSedArgs(args);
  return read.unreadable ? null : scriptsOf(read);
}

export function sedRunsOrWrites(args: string[]): boolean {
  const read = readSedArgs(args);
  if (read.unreadable || read.risky) return true;
  const scripts = scriptsOf(read);
  return scripts.length === 0 || scripts.some(sedScriptRunsOrWrites);
}

export function awkRunsOrWrites(args: string[]): boolean {
  let program: string | undefined;
  for (let k = 0; k < args.length; k++) {
    const word = args[k];
    if (program === undefined && word.startsWith("-") && word !== "-" && word !== "--") {
      if (word.startsWith("--")) {
        if (longOption(word, ["field-separator", "assign"])) {
          if (!word.includes("=")) k++;
          continue;
        }
        if (longOption(word, ["source"])) {
          program = word.includes("=") ? word.slice(word.indexOf("=") + 1) : args[++k];
          if (program === undefined) return true;
          continue;
        }
        return true;
      }
      const letter = word[1];
      if (letter === "F" || letter === "v") {
        if (word.length === 2) k++;
        continue;
      }
      if (letter === "e") {
        program = word.length > 2 ? word.slice(2) : args[++k];
        if (program === undefined) return true;
        continue;
      }
      // -f reads the program from a file, -l and -i load code, -o, -p and -d write files.
      return true;
    }
    if (word === "--") continue;
    if (program === undefined) {
      program = word;
      break;
    }
  }
  if (program === undefined) return true;
  // print > file, print | command, system(), and loading code.
  return awkProgramActs(program);
}
