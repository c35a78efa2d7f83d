// Every simple command of a parsed command line, wherever it stands (lists, pipelines, subshells,
// groups, loops, functions, command substitutions, here-documents), with its words as the program
// receives them and where its standard input comes from.

import type { Node, Tree } from "web-tree-sitter";
import { literalOutput } from "./literalOutput";
import { wordsOf, type Word } from "./shellWords";

export interface Command {
  /** The program first, then its arguments; empty for a line of assignments only. */
  words: Word[];
  /** The standard input comes from an earlier stage of a pipeline. */
  piped: boolean;
  /** The text a here-document or here-string gives the standard input; unknown when it expands. */
  stdinText?: Word;
  /** The text the pipeline's earlier stage writes, when it is a literal echo or printf. */
  pipedText?: Word;
  /** The standard input comes from a file ("< file"). */
  stdinFile: boolean;
  /** Leading assignments (`A=1 cmd`) or redirections: the line does more than run the program. */
  assigns: boolean;
  /** The leading assignments, by name. */
  assignments: Assignment[];
  redirects: boolean;
}

export interface Assignment {
  name: string;
  value: Word;
}

export interface Reading {
  commands: Command[];
  /** Assignments that stand as statements of their own. */
  assignments: Assignment[];
  /** The parser found text it could not read as shell syntax. */
  broken: boolean;
  /** The line is exactly one command, nothing around it. */
  single: boolean;
  /** The names of the functions the line defines. */
  functions: string[];
}

/** The here-document's text: literal when its delimiter is quoted or the body expands nothing. */
function heredocText(redirect: Node): Word {
  let quoted = false;
  let text = "";
  let expands = false;
  for (const child of redirect.namedChildren) {
    if (child === null) continue;
    if (child.type === "heredoc_start") quoted = /['"\\]/.test(child.text);
    else if (child.type === "heredoc_body") {
      text = child.text;
      expands = child.namedChildren.some((c) => c !== null && c.type !== "heredoc_content") || text.includes("\\");
    }
  }
  if (!quoted && expands) return { text, known: false, risky: true };
  return { text, known: true, risky: false };
}

interface Redirects {
  stdinText?: Word;
  /** The last redirection of the input names a file. */
  stdinFile: boolean;
  any: boolean;
}

function redirectsOf(nodes: (Node | null)[]): Redirects {
  const out: Redirects = { any: false, stdinFile: false };
  for (const node of nodes) {
    if (node === null) continue;
    if (node.type === "heredoc_redirect") {
      out.any = true;
      out.stdinFile = false;
      out.stdinText = heredocText(node);
    } else if (node.type === "herestring_redirect") {
      out.any = true;
      const argument = node.namedChildren.find((c) => c !== null);
      const words = argument ? wordsOf(argument) : [];
      out.stdinFile = false;
      out.stdinText =
        words.length === 1 ? words[0] : { text: words.map((w) => w.text).join(" "), known: false, risky: true };
    } else if (node.type === "file_redirect") {
      out.any = true;
      // "< file", "0< file", "<&3": the input is read from where the line does not show.
      if (/^0?<(?![<>])/.test(node.text)) {
        out.stdinFile = true;
        out.stdinText = undefined;
      }
    }
  }
  return out;
}

/**
 * True when a line break stands between two parts of one command. The shell ends a command
 * there; the grammar sometimes reads on (`a | b | c` NEWLINE `rm -rf x && d` comes out as `c`
 * with the arguments `rm -rf x`), so such a reading is not the shell's and cannot be trusted.
 * A backslash before the break joins the lines, as the shell does.
 */
function spansLines(node: Node): boolean {
  const text = node.text;
  let end = -1;
  for (const child of node.children) {
    if (child === null) continue;
    const start = child.startIndex - node.startIndex;
    if (end >= 0 && /(?:^|[^\\])\n/.test(text.slice(end, start))) return true;
    end = child.endIndex - node.startIndex;
  }
  return false;
}

function assignmentOf(node: Node): Assignment {
  const name = node.childForFieldName("name")?.text ?? "";
  const valueNode = node.childForFieldName("value");
  const words = valueNode ? wordsOf(valueNode) : [];
  const value: Word =
    words.length === 1
      ? words[0]
      : {
          text: words.map((w) => w.text).join(" "),
          known: words.length === 0 || words.every((w) => w.known),
          risky: false,
        };
  return { name, value: valueNode === null ? { text: "", known: true, risky: false } : value };
}

/** Bash's reserved words: the grammar reading one as a program's name is not how bash reads it. */
const RESERVED = new Set([
  "{",
  "}",
  "!",
  "then",
  "do",
  "done",
  "fi",
  "esac",
  "elif",
  "else",
  "in",
  "function",
  "]]",
  "[[",
]);

/**
 * Constructs the grammar reads otherwise than bash (or not at all): a substitution inside a
 * here-document that expands, a here-document line the grammar takes for arguments, backquotes
 * within backquotes, a substitution inside the word of "${x#…}", indirect and prompt
 * expansions (whose value may hold a substitution).
 */
const MISREAD_TYPES = new Set(["heredoc_redirect", "command_substitution", "expansion", "command_name"]);

function misread(node: Node): boolean {
  switch (node.type) {
    case "heredoc_redirect": {
      const start = node.namedChildren.find((c) => c?.type === "heredoc_start");
      const quoted = start ? /['"\\]/.test(start.text) : false;
      const body = node.namedChildren.find((c) => c?.type === "heredoc_body");
      // A word on a line below the start is the document's text taken for arguments (a line opening with a backslash).
      const row = start?.startPosition.row ?? 0;
      const below = node.namedChildren.some(
        (c) => c !== null && c.type !== "heredoc_body" && c.type !== "heredoc_end" && c.startPosition.row > row,
      );
      return below || (!quoted && body !== undefined && body !== null && /`|\$\(|<\(|>\(/.test(body.text));
    }
    case "command_substitution":
      return node.text.startsWith("`") && node.text.slice(1, -1).includes("\\`");
    case "expansion":
      return (
        (node.text.startsWith("${!") && !/^\$\{![A-Za-z_]\w*(?:\[[@*]\]|[@*])\}$/.test(node.text)) ||
        /@[PEAKaku]\}$/.test(node.text) ||
        (/`|\$\(|<\(|>\(/.test(node.text.slice(2)) && node.descendantsOfType("command_substitution").length === 0)
      );
    case "command_name":
      return RESERVED.has(node.text);
    default:
      return false;
  }
}

/** What the stage before this command in its pipeline writes, when that stage is a literal echo or printf. */
function pipedTextOf(node: Node): Word | undefined {
  const previous = node.parent?.type === "pipeline" ? node.previousNamedSibling : null;
  if (previous === null || previous.type !== "command") return undefined;
  const earlier = commandOf(previous, false, undefined);
  return earlier.assigns || earlier.redirects ? undefined : literalOutput(earlier.words);
}

function commandOf(node: Node, piped: boolean, outer: Redirects | undefined): Command {
  const words: Word[] = [];
  let assigns = false;
  const assignments: Assignment[] = [];
  const own: Node[] = [];
  for (const child of node.namedChildren) {
    if (child === null) continue;
    if (child.type === "variable_assignment") {
      assigns = true;
      assignments.push(assignmentOf(child));
    } else if (child.type === "command_name") {
      const name = child.namedChildren[0];
      if (name) words.push(...wordsOf(name));
    } else if (child.type.endsWith("_redirect")) own.push(child);
    else if (child.type !== "comment") words.push(...wordsOf(child));
  }
  const mine = redirectsOf(own);
  // The command's own redirection of its input wins over one written around it.
  const input = mine.stdinText !== undefined || mine.stdinFile ? mine : outer;
  const pipedText = piped ? pipedTextOf(node) : undefined;
  return {
    words,
    piped,
    stdinText: input?.stdinText,
    pipedText,
    stdinFile: input?.stdinFile ?? false,
    assigns,
    assignments,
    redirects: mine.any || (outer?.any ?? false),
  };
}

/** Reads the tree in one pass; the parser's own nesting bounds the work. */
export function readCommands(tree: Tree): Reading {
  const root = tree.rootNode;
  const commands: Command[] = [];
  const assignments: Assignment[] = [];
  const functions: string[] = [];
  let broken = root.hasError;
  const top = root.namedChildren.filter((c) => c !== null && c.type !== "comment");
  const single = top.length === 1 && top[0]!.type === "command";

  // Redirections written after a whole statement, keyed by the id of the statement's body.
  const outer = new Map<number, Redirects>();
  const cursor = tree.walk();
  // Per depth: does this subtree read its input from a pipe, the node's type, named children seen.
  const piped: boolean[] = [false];
  const types: string[] = [cursor.nodeType];
  const named: number[] = [0];
  let depth = 0;
  for (;;) {
    const type = cursor.nodeType;
    if (type === "ERROR" || cursor.nodeIsMissing) broken = true;
    if (MISREAD_TYPES.has(type) && misread(cursor.currentNode)) broken = true;
    if (type === "function_definition") functions.push(cursor.currentNode.childForFieldName("name")?.text ?? "");
    if (type === "variable_assignment" && types[depth - 1] !== "command") {
      assignments.push(assignmentOf(cursor.currentNode));
    }
    if (type === "redirected_statement") {
      const node = cursor.currentNode;
      const body = node.childForFieldName("body");
      if (body) outer.set(body.id, redirectsOf(node.childrenForFieldName("redirect")));
    } else if (type === "command") {
      const node = cursor.currentNode;
      if (spansLines(node)) broken = true;
      commands.push(commandOf(node, piped[depth], outer.get(node.id)));
    }
    if (cursor.gotoFirstChild()) {
      depth++;
      named[depth] = 0;
    } else {
      while (!cursor.gotoNextSibling()) {
        if (!cursor.gotoParent()) return { commands, assignments, broken, single, functions };
        depth--;
      }
    }
    // The node the cursor now stands on is a child at `depth`.
    types[depth] = cursor.nodeType;
    const parentType = types[depth - 1];
    const index = cursor.nodeIsNamed ? named[depth]++ : -1;
    piped[depth] =
      piped[depth - 1] ||
      (parentType === "pipeline" && cursor.nodeIsNamed && (index > 0 || types[depth - 2] === "heredoc_redirect"));
  }
}
