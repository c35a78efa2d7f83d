// What an editor runs from its command line and its input: vim's -c, +cmd and --cmd, the ex
// commands it reads from its input in ex mode (the keys it reads in its normal mode cannot be
// read), the files of commands it sources (-S, -s, -u), ed's commands on its input, emacs's
// --eval and --load.

import { edScript, exCommands, exScript } from "./exCommands";
import { destructive, inputText, MISSING, unreadable, type Input, type Started } from "./startedCommands";
import type { Word } from "./shellWords";

/** The names vim answers to; ex and exim start in ex mode. */
export const VIM_NAMES: ReadonlySet<string> = new Set([
  "vim",
  "vi",
  "view",
  "ex",
  "exim",
  "rvim",
  "rview",
  "vimdiff",
  "gvim",
  "gview",
  "gvimdiff",
  "evim",
  "eview",
  "vimx",
  "nvim",
]);

const VIM_LONG_FLAGS = new Set(
  "--clean --noplugin --not-a-term --ttyfail --literal --nofork --version --help --echo-wid --serverlist --headless --remote --remote-silent --remote-wait --remote-wait-silent --remote-tab --remote-tab-silent --remote-tab-wait --remote-tab-wait-silent".split(
    " ",
  ),
);
const VIM_LONG_VALUES = new Set(
  "--startuptime --log --servername --socketid --windowid --role --gui-dialog-file --listen".split(" "),
);
/** Letters that only switch a mode or a display setting. */
const VIM_FLAGS = "ZRblnNCymMdgfhvAHFLxXDeEr";

interface VimState {
  /** nvim: -l runs a Lua script. */
  nvim: boolean;
  ex: boolean;
  /** "-": the file's text comes on the input (the keys then come from the terminal). */
  textInput: boolean;
  out: Started[];
}

/** What one option letter that takes a value does with it. */
function vimValue(state: VimState, letter: string, value: Word): void {
  if (letter === "c") state.out.push(...(value.known ? exCommands(value.text) : [unreadable]));
  // -S sources a file of commands, -s (outside ex mode) reads keys from one.
  else if (letter === "S" || letter === "s") state.out.push(unreadable);
  else if (letter === "u" || letter === "U") {
    if (!value.known || !/^(?:NONE|NORC|DEFAULTS)$/.test(value.text)) state.out.push(unreadable);
  }
  // -i names the viminfo file and -W the keys file: written over on exit.
  else if (letter === "i" || letter === "W") {
    if (!(value.known && value.text === "NONE")) state.out.push(destructive);
  } else if (!"wTt".includes(letter)) state.out.push(unreadable);
}

/** One word of short options (vim reads "-es" as -e then -s); the index of the last word it used. */
function vimShort(state: VimState, args: Word[], i: number): number {
  const w = args[i].text;
  for (let j = 1; j < w.length; j++) {
    const c = w[j];
    if (c === "e" || c === "E") state.ex = true;
    if (c === "l" && state.nvim) {
      state.out.push(unreadable);
      return i;
    }
    if ((c === "s" && state.ex) || VIM_FLAGS.includes(c) || "oOpV".includes(c)) continue;
    if (/[0-9]/.test(c) && /[oOpVw0-9]/.test(w[j - 1])) continue;
    // -q takes the error file when one follows: a word that is an option stays an option.
    if (c === "q") return j + 1 < w.length || /^[-+]/.test(args[i + 1]?.text ?? "-") ? i : i + 1;
    const attached = w.slice(j + 1);
    const value = attached !== "" ? { ...args[i], text: attached } : (args[i + 1] ?? MISSING);
    vimValue(state, c, value);
    return attached !== "" ? i : i + 1;
  }
  return i;
}

/** What vim runs from its arguments and its input. */
export function vimStarts(name: string, args: Word[], input: Input | undefined): Started[] {
  const state: VimState = { nvim: name === "nvim", ex: name === "ex" || name === "exim", textInput: false, out: [] };
  let operands = false;
  for (let i = 0; i < args.length; i++) {
    const w = args[i];
    if (!w.known && (w.risky || /^[-+]/.test(w.text))) return [unreadable];
    const t = w.text;
    if (operands || (!t.startsWith("-") && !t.startsWith("+"))) continue;
    if (t === "--") operands = true;
    else if (t === "-") state.textInput = true;
    else if (t.startsWith("+")) state.out.push(...exCommands(t.slice(1)));
    else if (t === "--cmd") {
      const value = args[++i] ?? MISSING;
      state.out.push(...(value.known ? exCommands(value.text) : [unreadable]));
    } else if (VIM_LONG_VALUES.has(t)) i++;
    else if (t.startsWith("--")) {
      if (!VIM_LONG_FLAGS.has(t)) state.out.push(unreadable);
    } else i = vimShort(state, args, i);
  }
  const text = inputText(input);
  // Commands (ex mode) or keys (normal mode) from a file are not read.
  if (input?.file === true && !state.textInput) state.out.push(unreadable);
  else if (text === null || (text !== undefined && !state.ex && !state.textInput)) state.out.push(unreadable);
  else if (text !== undefined && state.ex) state.out.push(...exScript(text.text));
  return state.out;
}

/** ed and red read their commands from their input. */
export function edStarts(args: Word[], input: Input | undefined): Started[] {
  if (args.some((w) => !w.known && w.risky)) return [unreadable];
  const text = inputText(input);
  if (text === null || input?.file === true) return [unreadable];
  return text === undefined ? [] : edScript(text.text);
}

/** emacs runs Lisp given on its command line or in files it loads. */
export function emacsStarts(args: Word[]): Started[] {
  const runs = args.some(
    (w) =>
      !w.known ||
      /^-(?:l|f|x|L|e)$|^--?(?:eval|execute|load|funcall|script|batch-byte-compile|directory)(?:=|$)/.test(w.text),
  );
  return runs ? [unreadable] : [];
}
