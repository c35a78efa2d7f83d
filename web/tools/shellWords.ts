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

/** The text of $'…' as bash decodes it. */
export function ansiCText(body: string): string {
  return body.replace(
    /\\(?:([abeEfnrtv\\'"?])|([0-7]{1,3})|x([0-9a-fA-F]{1,2})|u([0-9a-fA-F]{1,4})|U([0-9a-fA-F]{1,8})|c(.))/g,
    (_m, simple: string, octal: string, hex: string, u4: string, u8: string, control: string) => {
      if (simple) return SIMPLE_ESCAPES[simple];
      if (octal) return String.fromCharCode(parseInt(octal, 8) & 0xff);
      if (hex) return String.fromCharCode(parseInt(hex, 16));
      const code = parseInt(u4 ?? u8 ?? "", 16);
      if (!Number.isNaN(code)) return code <= 0x10ffff ? String.fromCodePoint(code) : "";
      return String.fromCharCode(control.charCodeAt(0) & 0x1f);
    },
  );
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
