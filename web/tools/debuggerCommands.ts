// What a debugger runs from its command line and its input: gdb's -ex commands (shell, python,
// run with the program and its arguments), the files of commands it sources (-x) and the
// commands on its input; lldb's one-line commands. A command known to only inspect passes; an
// expression that calls a function, code in another language than Python, or a command not
// known is unreadable.

import { destructive, inputText, MISSING, unreadable, type Input, type Started } from "./startedCommands";
import type { Word } from "./shellWords";

/** gdb's own abbreviations of its commands. */
const GDB_ALIASES: Record<string, string> = {
  s: "step",
  n: "next",
  c: "continue",
  b: "break",
  br: "break",
  p: "print",
  r: "run",
  q: "quit",
  bt: "backtrace",
  i: "info",
  l: "list",
  f: "frame",
  u: "until",
  k: "kill",
  d: "delete",
  si: "stepi",
  ni: "nexti",
  py: "python",
  pi: "python-interactive",
  fin: "finish",
  tb: "tbreak",
  disas: "disassemble",
  where: "backtrace",
  inspect: "print",
};

/** Commands that only inspect or step the program: their arguments are locations or expressions. */
const GDB_INSPECT = new Set(
  "info show backtrace frame up down list break tbreak rbreak watch rwatch awatch delete clear disable enable continue next step stepi nexti finish until advance kill detach quit thread ptype whatis disassemble x print output call display undisplay echo printf handle catch condition ignore help apropos directory cd tty end generate-core-file gcore sharedlibrary core-file exec-file symbol-file file attach".split(
    " ",
  ),
);

/** Commands that run what the line cannot show (other languages, files of commands, definitions, targets). */
const GDB_UNREADABLE = new Set(
  "guile guile-repl source define document commands eval pipe interpreter-exec compile alias target restore maintenance python-interactive".split(
    " ",
  ),
);

/** Commands that write a file the line names. */
const GDB_WRITES = new Set(["dump", "append", "save"]);

/** Settings that change neither what runs nor where output goes. */
const GDB_SETTINGS =
  /^(?:pagination|confirm|width|height|print|disassembly-flavor|listsize|verbose|style|language|scheduler-locking|follow-fork-mode|detach-on-fork|breakpoint|can-use-hw-watchpoints|step-mode|non-stop|var|variable|\$\w+)\b/;

const ALL_GDB = [
  ...GDB_INSPECT,
  ...GDB_UNREADABLE,
  ...GDB_WRITES,
  "shell",
  "python",
  "run",
  "start",
  "starti",
  "make",
  "set",
];

/** A command by its alias, its full name, or a prefix that names one command only. */
function gdbName(written: string): string | undefined {
  if (Object.hasOwn(GDB_ALIASES, written)) return GDB_ALIASES[written];
  if (ALL_GDB.includes(written)) return written;
  const found = ALL_GDB.filter((name) => name.startsWith(written));
  return found.length === 1 ? found[0] : undefined;
}

/** The debugged program and its arguments, as the options and the commands so far set them. */
interface Inferior {
  program?: Word;
  args?: string;
}

const literal = (text: string): Word => ({ text, known: true, risky: false });

/** run, start: gdb starts the program through the shell, with the arguments as written. */
function running(inferior: Inferior, args: string): Started[] {
  if (inferior.program === undefined) return [];
  if (!inferior.program.known) return [unreadable];
  return [{ kind: "script", text: literal(`${inferior.program.text} ${args !== "" ? args : (inferior.args ?? "")}`) }];
}

/** set: the program's arguments are noted; a setting not known to be harmless is unreadable. */
function setting(inferior: Inferior, args: string): Started[] {
  const set = /^args\b\s*(.*)$/.exec(args);
  if (set) inferior.args = set[1];
  else if (!GDB_SETTINGS.test(args)) return [unreadable];
  return [];
}

/** One gdb command line; `block` gives the lines up to "end" when the command reads them (python). */
function gdbCommand(line: string, inferior: Inferior, block: () => string[] | null): Started[] {
  const text = line.trim();
  if (text === "" || text.startsWith("#")) return [];
  if (text.startsWith("!")) return [{ kind: "script", text: literal(text.slice(1)) }];
  const written = /^[\w-]+/.exec(text)?.[0] ?? "";
  const args = text.slice(written.length).trim();
  // Every prefix of "shell" runs a shell command line (gdb's own reading of "sh" aside).
  if (written.length >= 2 && "shell".startsWith(written)) return [{ kind: "script", text: literal(args) }];
  const name = gdbName(written);
  if (name === undefined || GDB_UNREADABLE.has(name)) return [unreadable];
  if (GDB_WRITES.has(name)) return [destructive];
  if (name === "python") {
    if (args !== "") return [{ kind: "code", language: "python", text: literal(args) }];
    const lines = block();
    return lines === null ? [unreadable] : [{ kind: "code", language: "python", text: literal(lines.join("\n")) }];
  }
  // A function call in an expression runs in the program (system("…"), $_shell("…")).
  if (/[\w$]\s*\(/.test(args)) return [unreadable];
  if (name === "run" || name === "start" || name === "starti") return running(inferior, args);
  if (name === "make") return [{ kind: "script", text: literal(`make ${args}`) }];
  if (name === "file" || name === "exec-file") inferior.program = args === "" ? undefined : literal(args);
  return name === "set" ? setting(inferior, args) : [];
}

/** A script of gdb commands, one a line. */
function gdbScript(text: string, inferior: Inferior): Started[] {
  const lines = text.split("\n");
  const out: Started[] = [];
  for (let i = 0; i < lines.length; i++) {
    const block = (): string[] | null => {
      const end = lines.findIndex((l, k) => k > i && l.trim() === "end");
      if (end < 0) return null;
      const body = lines.slice(i + 1, end);
      i = end;
      return body;
    };
    out.push(...gdbCommand(lines[i], inferior, block));
  }
  return out;
}

/** gdb's options (one dash or two) whose values are commands, files of commands, or other values. */
const GDB_COMMAND_OPTIONS = ["eval-command", "ex", "init-eval-command", "iex"];
const GDB_FILE_OPTIONS = ["command", "x", "init-command", "ix"];
const GDB_VALUE_OPTIONS = new Set(
  "exec e se symbols s core c pid p directory d cd tty t interpreter i data-directory D b l".split(" "),
);
const GDB_FLAGS = new Set(
  "batch q quiet silent nx n nh readnow readnever return-child-result statistics version help configuration tui nw w fullname f dbx".split(
    " ",
  ),
);

/** What gdb runs from its arguments and its input. Its commands run once all its options are read. */
export function gdbStarts(args: Word[], input: Input | undefined): Started[] {
  const inferior: Inferior = {};
  const commands: Word[] = [];
  let batch = false;
  for (let i = 0; i < args.length; i++) {
    const w = args[i];
    if (!w.known && (w.risky || w.text.startsWith("-"))) return [unreadable];
    if (!w.text.startsWith("-")) {
      inferior.program ??= w;
      continue;
    }
    const [option, attached] = w.text.replace(/^--?/, "").split(/=(.*)/s);
    const value = (): Word => (attached !== undefined ? { ...w, text: attached } : (args[++i] ?? MISSING));
    if (option === "args") {
      const [program, ...rest] = args.slice(i + 1);
      if (program === undefined || rest.some((a) => !a.known)) return [unreadable];
      inferior.program = program;
      inferior.args = rest.map((a) => a.text).join(" ");
      break;
    }
    if (GDB_COMMAND_OPTIONS.includes(option)) commands.push(value());
    else if (GDB_FILE_OPTIONS.includes(option)) return [unreadable];
    else if (GDB_VALUE_OPTIONS.has(option)) value();
    else if (GDB_FLAGS.has(option)) batch ||= option === "batch";
    else return [unreadable];
  }
  const out = commands.flatMap((c) => (c.known ? gdbCommand(c.text, inferior, () => null) : [unreadable]));
  // Without -batch gdb reads more commands from its input.
  const text = batch ? undefined : inputText(input);
  if (text === null || (!batch && input?.file === true)) return [unreadable];
  if (text !== undefined) out.push(...gdbScript(text.text, inferior));
  return out;
}

/** lldb commands known to only inspect or run the program. */
const LLDB_COMMANDS =
  /^(?:r|run|c|continue|bt|bt all|thread backtrace(?: all)?|thread list|q|quit|exit|frame variable|fr v|register read|image list|target list|version|help|process launch|n|next|s|step|finish)$/;

/** What lldb runs: its one-line commands, files of commands, the program after "--". */
export function lldbStarts(args: Word[]): Started[] {
  const out: Started[] = [];
  for (let i = 0; i < args.length; i++) {
    const w = args[i].text;
    if (!args[i].known) return [unreadable];
    if (w === "--") {
      out.push({ kind: "words", words: args.slice(i + 1) });
      break;
    }
    if (/^-[oOk]$|^--one-line/.test(w)) {
      const command = w.includes("=") ? w.slice(w.indexOf("=") + 1) : (args[++i]?.text ?? "");
      if (!LLDB_COMMANDS.test(command.trim())) return [unreadable];
    } else if (/^-[sSK]$|^--source/.test(w)) return [unreadable];
  }
  return out;
}
