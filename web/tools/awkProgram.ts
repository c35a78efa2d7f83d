// What an awk program may do beyond printing: start a command (system(), a "|" pipe to or from
// one, a coprocess), write a file (print or printf redirected with > or >>), or load code
// (@load, @include). Read token by token, so a comparison ($3 > 5) or a logical or (||) is not
// taken for a redirection or a pipe; a program the reader cannot follow counts as doing all.

/** Files print may write without harm: the program's own output. */
const OUTPUTS = /^"(?:\/dev\/stdout|\/dev\/stderr|-)"$/;

/** Tokens after which a "/" opens a regular expression rather than dividing. */
function regexMayStart(previous: string): boolean {
  return (
    previous === "" || /[(,{;!~&|?:=<>+\-*%^\n]$/.test(previous) || /^(?:print|printf|return|in|case)$/.test(previous)
  );
}

interface Scan {
  code: string;
  at: number;
  /** The last token that was not blank. */
  previous: string;
  depth: number;
  /** The bracket depth at which the current print statement began; -1 outside one. */
  printDepth: number;
}

/** Skips a string or a regular expression literal; false when it does not end on its line. */
function skipLiteral(s: Scan, close: string): boolean {
  for (s.at++; s.at < s.code.length; s.at++) {
    const c = s.code[s.at];
    if (c === "\\") s.at++;
    else if (c === close) {
      s.at++;
      return true;
    } else if (c === "\n") return false;
  }
  return false;
}

/** The target after > or >>: harmless only when it is the program's own output. */
function redirectHarmless(s: Scan): boolean {
  const rest = s.code.slice(s.at).replace(/^>?\s*/, "");
  const target = /^"(?:[^"\\\n]|\\.)*"/.exec(rest)?.[0];
  return target !== undefined && OUTPUTS.test(target);
}

/** One step of the reader: true when the program starts, writes or loads something. */
function step(s: Scan): boolean {
  const c = s.code[s.at];
  if (c === '"' || (c === "/" && regexMayStart(s.previous))) {
    if (!skipLiteral(s, c)) return true;
    s.previous = "x";
    return false;
  }
  if (c === "#") {
    while (s.at < s.code.length && s.code[s.at] !== "\n") s.at++;
    return false;
  }
  if (c === "@") return true;
  if (c === "|") {
    if (s.code[s.at + 1] !== "|") return true;
    s.at += 2;
    s.previous = "||";
    return false;
  }
  if (c === ">" && s.printDepth >= 0 && s.depth === s.printDepth) {
    s.at++;
    return !redirectHarmless(s);
  }
  const word = /^[A-Za-z_][A-Za-z0-9_]*/.exec(s.code.slice(s.at, s.at + 64))?.[0];
  if (word !== undefined) {
    if (word === "system" && /^\s*\(/.test(s.code.slice(s.at + word.length))) return true;
    if (word === "print" || word === "printf") s.printDepth = s.depth;
    s.at += word.length;
    s.previous = word;
    return false;
  }
  if (c === "(" || c === "[") s.depth++;
  else if (c === ")" || c === "]") s.depth--;
  else if ((c === ";" || c === "\n" || c === "}" || c === "{") && s.depth <= s.printDepth) s.printDepth = -1;
  if (!/\s/.test(c)) s.previous = c;
  s.at++;
  return false;
}

/** True when the awk program may start a command, write a file or load code. */
export function awkProgramActs(code: string): boolean {
  const s: Scan = { code, at: 0, previous: "", depth: 0, printDepth: -1 };
  while (s.at < code.length) if (step(s)) return true;
  return false;
}
