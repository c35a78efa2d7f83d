// The words of a parsed command as the shell hands them to the program: quotes removed,
// backslashes and ANSI-C escapes decoded, "$IFS" splitting where it stands unquoted, and every
// piece the shell computes at run time (expansions, substitutions, globs, braces) marked unknown.

import type { Node } from "web-tree-sitter";

export interface Word {
  /** The word's text; the unknown pieces are left out. */
  text: string;
  /** True when every piece is literal. */
  known: boolean;
  /** True when the word may become an option or several words at run time: it starts with an
   * unknown piece or a glob, or holds an unquoted expansion. */
  risky: boolean;
}

interface Builder {
  words: Word[];
  text: string;
  started: boolean;
  known: boolean;
  risky: boolean;
}

function push(b: Builder): void {
  if (b.started) b.words.push({ text: b.text, known: b.known, risky: b.risky });
  b.text = "";
  b.started = false;
  b.known = true;
  b.risky = false;
}

function literal(b: Builder, text: string): void {
  b.text += text;
  b.started = true;
}

function unknown(b: Builder, quoted: boolean): void {
  if (!b.started || !quoted) b.risky = true;
  b.known = false;
  b.started = true;
}

/** An unquoted word: a backslash quotes the next character, a backslash and a line break vanish. */
function unquotedText(b: Builder, raw: string): void {
  if (/[*?[]/.test(raw)) {
    // A glob: its words depend on the folder, and one starting the word may match "-rf".
    if (!b.started && /^[*?[]/.test(raw)) b.risky = true;
    b.known = false;
  }
  literal(
    b,
    raw.replace(/\\(\r?\n)|\\([\s\S])/g, (_m, _nl, c: string | undefined) => c ?? ""),
  );
}

/** The text inside double quotes: a backslash quotes only $ ` " \ and a line break. */
function doubleQuotedText(raw: string): string {
  return raw.replace(/\\([$`"\\\n])/g, (_m, c: string) => (c === "\n" ? "" : c));
}

const SIMPLE_ESCAPES: Record<string, string> = {
  a: "\x07",
  b: "\b",
  e: "\x1b",
  E: "\x1b",
  f: "\f",
  n: "\n",
  r: "\r",
  t: "\t",
  v: "\v",
  "\\": "\\",
  "'": "'",
  '"': '"',
  "?": "?",
};

/** The run of up to `most` digits of a base (8 or 16) at `at`, as text. */
function digitsAt(body: string, at: number, most: number, base: 8 | 16): string {
  let end = at;
  while (end < body.length && end - at < most) {
    const c = body.charCodeAt(end);
    const digit =
      base === 8
        ? c >= 0x30 && c <= 0x37
        : (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x46) || (c >= 0x61 && c <= 0x66);
    if (!digit) break;
    end++;
  }
  return body.slice(at, end);
}

const LINE_TERMINATORS = new Set([0x0a, 0x0d, 0x2028, 0x2029]);

/** The escape whose backslash stands at `at`: its text and the index after it, or undefined when it is none. */
function escapeAt(body: string, at: number): { text: string; end: number } | undefined {
  const c = body[at + 1];
  if (c === undefined) return undefined;
  if (Object.hasOwn(SIMPLE_ESCAPES, c)) return { text: SIMPLE_ESCAPES[c], end: at + 2 };
  if (c >= "0" && c <= "7") {
    const octal = digitsAt(body, at + 1, 3, 8);
    return { text: String.fromCharCode(parseInt(octal, 8) & 0xff), end: at + 1 + octal.length };
  }
  if (c === "x" || c === "u" || c === "U") {
    const hex = digitsAt(body, at + 2, c === "x" ? 2 : c === "u" ? 4 : 8, 16);
    if (hex === "") return undefined;
    const code = parseInt(hex, 16);
    const text = c === "x" ? String.fromCharCode(code) : code <= 0x10ffff ? String.fromCodePoint(code) : "";
    return { text, end: at + 2 + hex.length };
  }
  if (c === "c" && at + 2 < body.length && !LINE_TERMINATORS.has(body.charCodeAt(at + 2))) {
    return { text: String.fromCharCode(body.charCodeAt(at + 2) & 0x1f), end: at + 3 };
  }
  return undefined;
}

/** The text of $'…' as bash decodes it: \a … \v, \\ \' \" \?, octal, \x, \u, \U and \c escapes. */
export function ansiCText(body: string): string {
  // Read from one backslash to the next (a replacement calling back for each escape costs a
  // call and its arguments per escape on a long text).
  let out = "";
  let from = 0;
  for (let at = body.indexOf("\\"); at >= 0;) {
    const escape = escapeAt(body, at);
    if (escape === undefined) {
      at = body.indexOf("\\", at + 1);
      continue;
    }
    out += body.slice(from, at) + escape.text;
    from = escape.end;
    at = body.indexOf("\\", from);
  }
  return from === 0 ? body : out + body.slice(from);
}

/** "$IFS" or "${IFS}" without operators. */
function isPlainIfs(node: Node): boolean {
  const text = node.text;
  return text === "$IFS" || text === "${IFS}";
}

function piece(b: Builder, node: Node, quoted: boolean): void {
  switch (node.type) {
    case "word":
    case "number":
      if (quoted) literal(b, node.text);
      else unquotedText(b, node.text);
      return;
    case "raw_string":
      literal(b, node.text.slice(1, -1));
      return;
    case "ansi_c_string":
      literal(b, ansiCText(node.text.slice(2, -1)));
      return;
    case "string":
    case "translated_string": {
      // A quoted expansion opening the word stays one word but may still be an option ("$f" = "-rf").
      for (const child of node.children) {
        if (child === null) continue;
        if (child.type === "string_content") literal(b, doubleQuotedText(child.text));
        else if (child.type === '"' || child.type === '$"' || child.type === "$") continue;
        else unknown(b, true);
      }
      b.started = true;
      return;
    }
    case "concatenation":
      for (const child of node.children) if (child !== null) piece(b, child, quoted);
      return;
    case "simple_expansion":
    case "expansion":
      // Unquoted, $IFS splits the word where it stands (its value is blanks unless set).
      if (!quoted && isPlainIfs(node)) {
        push(b);
        return;
      }
      unknown(b, quoted);
      return;
    default:
      unknown(b, quoted);
  }
}

/** True when the text holds "{…,…}" or "{…..…}", found in one pass. */
function hasBraceExpansion(text: string): boolean {
  let open = -1;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === "{") open = i;
    else if (c === "}" && open >= 0) {
      const inside = text.slice(open + 1, i);
      if (inside.includes(",") || inside.includes("..")) return true;
      open = -1;
    }
  }
  return false;
}

/** The words one argument node gives (none, one, or several when $IFS splits it). */
export function wordsOf(node: Node): Word[] {
  const b: Builder = { words: [], text: "", started: false, known: true, risky: false };
  piece(b, node, false);
  // A brace expansion ("{rm,-rf}", "{1..3}") multiplies the word; the parser leaves it as text.
  if (node.type !== "raw_string" && node.type !== "string" && hasBraceExpansion(node.text)) {
    b.known = false;
    b.risky = true;
  }
  push(b);
  return b.words;
}
