// What an awk program may do beyond printing: start a command (system(), a "|" pipe to or from
// one, a coprocess), write a file (print or printf redirected with > or >>), or load code
// (@load, @include). Read token by token in one pass, so a comparison ($3 > 5) or a logical or
// (||) is not taken for a redirection or a pipe; a program the reader cannot follow counts as
// doing all.

/** Files print may write without harm: the program's own output. */
const OUTPUTS = /^"(?:\/dev\/stdout|\/dev\/stderr|-)"$/;
const TARGET = />?[ \t]*("(?:[^"\\\n]|\\.)*")?/y;

/** Keywords after which a "/" opens a regular expression. */
const REGEX_AFTER = new Set(["print", "printf", "return", "in", "case"]);

/** The index after a string or regular expression literal opening at `at`, or -1 when it does not end on its line. */
function literalEnd(code: string, at: number, close: number): number {
  for (let i = at + 1; i < code.length; i++) {
    const c = code.charCodeAt(i);
    if (c === 92)
      i++; // a backslash escapes the next character
    else if (c === close) return i + 1;
    else if (c === 10) return -1;
  }
  return -1;
}

/** The target after > or >> (at `at`): harmless only when it is the program's own output. */
function redirectHarmless(code: string, at: number): boolean {
  TARGET.lastIndex = at;
  const target = TARGET.exec(code)?.[1];
  return target !== undefined && OUTPUTS.test(target);
}

const isNameStart = (c: number) => (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95;
const isNamePart = (c: number) => isNameStart(c) || (c >= 48 && c <= 57);

/** The reader's place and what it has seen. */
interface Scan {
  at: number;
  /** A "/" here would open a regular expression (after an operator, a newline, some keywords). */
  regexOk: boolean;
  depth: number;
  /** The bracket depth at which the current print statement began; -1 outside one. */
  printDepth: number;
}

/** A name at the reader's place: print starts a print statement; system( runs a command. */
function name(code: string, s: Scan): boolean {
  const start = s.at;
  while (s.at < code.length && isNamePart(code.charCodeAt(s.at))) s.at++;
  const word = code.slice(start, s.at);
  if (word === "system" && /^\s*\(/.test(code.slice(s.at, s.at + 16))) return true;
  if (word === "print" || word === "printf") s.printDepth = s.depth;
  s.regexOk = REGEX_AFTER.has(word);
  return false;
}

/** One token at the reader's place; true when the program starts, writes or loads something. */
function token(code: string, s: Scan): boolean {
  const c = code.charCodeAt(s.at);
  if (c === 34 || (c === 47 && s.regexOk)) {
    // A string or a regular expression; one that does not end cannot be followed.
    const end = literalEnd(code, s.at, c);
    if (end < 0) return true;
    s.at = end;
    s.regexOk = false;
    return false;
  }
  if (isNameStart(c)) return name(code, s);
  s.at++;
  switch (c) {
    case 32:
    case 9:
    case 13:
      return false;
    case 35: // a comment
      while (s.at < code.length && code.charCodeAt(s.at) !== 10) s.at++;
      return false;
    case 64: // @load, @include
      return true;
    case 124: // "||" is a logical or; one "|" a pipe or a coprocess
      if (code.charCodeAt(s.at) !== 124) return true;
      s.at++;
      s.regexOk = true;
      return false;
    case 62:
      if (s.printDepth >= 0 && s.depth === s.printDepth && !redirectHarmless(code, s.at)) return true;
      break;
    case 40:
    case 91:
      s.depth++;
      break;
    case 41:
    case 93:
      s.depth--;
      s.regexOk = false;
      return false;
    case 10:
    case 59:
    case 123:
    case 125:
      if (s.depth <= s.printDepth) s.printDepth = -1;
      break;
  }
  // Digits, "$" and "." leave an operand behind; any other character is an operator.
  s.regexOk = !((c >= 48 && c <= 57) || c === 36 || c === 46);
  return false;
}

/** True when the awk program may start a command, write a file or load code. */
export function awkProgramActs(code: string): boolean {
  // Without these characters or words nothing can start, write or load, however it reads.
  if (!/[|>@]|system/.test(code)) return false;
  const s: Scan = { at: 0, regexOk: true, depth: 0, printDepth: -1 };
  while (s.at < code.length) if (token(code, s)) return true;
  return false;
}
