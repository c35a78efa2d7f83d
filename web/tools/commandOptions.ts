// Programs that start a command named in one of their options, in an environment variable or in
// their configuration: what they would start, so the guard can judge it like any command line.
// What they start and the guard cannot read makes the line unreadable.

import { gdbStarts, lldbStarts } from "./debuggerCommands";
import { atStarts, crontabStarts, screenStarts, tmuxStarts } from "./deferredCommands";
import { edStarts, emacsStarts, vimStarts, VIM_NAMES } from "./editorOptions";
import { gitStarts } from "./gitCommands";
import { longPrefix, programName } from "./optionWords";
import { isRunner, runnerStarts } from "./packageRunners";
import { scpStarts, sftpStarts, sshStarts } from "./remoteCommands";
import { sedScriptEffects, sedScripts } from "./sedAwkArgs";
import { destructive, inputText, MISSING, scripts, unreadable, type Input, type Started } from "./startedCommands";
import type { Word } from "./shellWords";

/** sqlite3's dot-commands and functions that run programs, write files or load code. */
export function sqliteRunsOrWrites(text: string): boolean {
  return (
    /(?:^|[\n;])\s*\.(?:s(?:h|he|hel|hell|y|ys|yst|yste|ystem)|output|once|excel|import|read|load|backup|save|restore|open|clone|cd|log|trace)\b/i.test(
      text,
    ) ||
    /\b(?:edit|writefile|readfile|load_extension|fts3_tokenizer)\s*\(/i.test(text) ||
    /\battach\b|\bvacuum\s+into\b/i.test(text)
  );
}

/** tar's commands to run at checkpoints, per member, for compression or for remote access. */
function tarStarts(args: Word[]): Started[] {
  const out = scripts(args, [], ["to-command", "info-script", "new-volume-script", "rsh-command", "rmt-command"]);
  for (const w of args) {
    if (longPrefix(w.text, ["checkpoint-action"], 12)) {
      const action = w.text.slice(w.text.indexOf("=") + 1);
      if (!w.known || !w.text.includes("=")) out.push(unreadable);
      else if (action.startsWith("exec=")) out.push({ kind: "script", text: { ...w, text: action.slice(5) } });
    }
    // Deleting what was archived, members of the archive, or whole folders before extracting.
    if (
      longPrefix(w.text, ["remove-files"], 3) ||
      longPrefix(w.text, ["delete"], 4) ||
      longPrefix(w.text, ["recursive-unlink"], 9)
    )
      out.push(destructive);
  }
  out.push(...scripts(args, ["-I"], ["use-compress-program"]).map((s) => (s.kind === "script" ? toWords(s.text) : s)));
  if (args.some((w) => w.text === "--checkpoint-action")) out.push(unreadable);
  return out;
}

/** cmake -E: the tools that delete, and those that run a command. */
function cmakeStarts(texts: string[], args: Word[]): Started[] {
  const e = texts.indexOf("-E");
  if (e < 0) return [];
  const tool = texts[e + 1] ?? "";
  if (/^(?:rm|remove|remove_directory|rmdir)$/.test(tool)) return [destructive];
  if (/^(?:env|time|chdir)$/.test(tool)) {
    const rest = args.slice(e + 2);
    const at = rest.findIndex((w, i) => (tool === "chdir" ? i > 0 : !w.text.startsWith("-") && !w.text.includes("=")));
    return at < 0 ? [] : [{ kind: "words", words: rest.slice(at) }];
  }
  return [];
}

/** fd -x / -X: the command after it, up to ";", runs for the names found. */
function fdStarts(args: Word[]): Started[] {
  const out: Started[] = [];
  for (let i = 0; i < args.length; i++) {
    if (!/^(?:-x|-X|--exec|--exec-batch)$/.test(args[i].text)) continue;
    let end = i + 1;
    while (end < args.length && args[end].text !== ";") end++;
    out.push({ kind: "words", words: args.slice(i + 1, end), many: true });
    i = end;
  }
  return out;
}

/** Backslash commands that only describe, print or quit (psql's \d…, \l, \q, mysql's \G). */
const QUIET_META = /^(?:d[a-zA-Z+]*|l\+?|q|x|timing|echo|conninfo|encoding|G|c|connect|\?|h)$/;

/** A shell escape, an output file or pipe, a file of commands, a server-side file or program. */
function sqlClientRuns(text: string): boolean {
  const meta = [...text.matchAll(/\\([a-zA-Z]+|[!.?])/g)].map((m) => m[1]);
  return (
    meta.some((m) => !QUIET_META.test(m)) ||
    /(?:^|\n|;)\s*(?:system|pager|tee|source|edit|nopager)\b/i.test(text) ||
    /\b(?:program|copy|lo_export|lo_import|pg_read_file|pg_write_file|load_file|outfile|dumpfile)\b/i.test(text)
  );
}

/** SQL clients: what they run from the SQL and the commands they are given (-c, -e, the input). */
function sqlClientStarts(name: string, args: Word[], input: Input | undefined): Started[] {
  const given = (name === "psql" ? scripts(args, ["-c"], ["command"]) : scripts(args, ["-e"], ["execute"])).map((s) =>
    s.kind === "script" ? s.text : undefined,
  );
  const text = inputText(input);
  if (text === null) return [unreadable];
  const code = text === undefined ? given : [...given, text];
  return code.some((c) => c === undefined || !c.known || sqlClientRuns(c.text)) ? [unreadable] : [];
}

function sqliteStarts(args: Word[], input: Input | undefined): Started[] {
  const text = inputText(input);
  if (text === null) return [unreadable];
  const code = [...args.filter((w) => !w.text.startsWith("-")).slice(1), ...(text ? [text] : [])];
  const cmd = scripts(args, [], ["cmd"]).flatMap((s) => (s.kind === "script" ? [s.text] : []));
  return [...code, ...cmd].some((w) => !w.known || sqliteRunsOrWrites(w.text)) ? [unreadable] : [];
}

/** sed's scripts: a command or a script not read runs something; a file written (w, s///w) other than the output destroys. */
function sedStarts(args: Word[]): Started[] {
  // An unknown word standing for the script may hold any command.
  const found = sedScripts(args.map((w) => (w.known ? w.text : "\u0000")));
  if (found === null) return [];
  const effects = found.map((script) => (script.includes("\u0000") ? undefined : sedScriptEffects(script)));
  if (effects.some((e) => e === undefined || e.runs)) return [unreadable];
  return effects.some((e) => e!.files.some((f) => !/^\/dev\/std(?:out|err)$/.test(f))) ? [destructive] : [];
}

type OptionsReader = (args: Word[], input: Input | undefined, name: string) => Started[];

const commandOption: OptionsReader = (args) => scripts(args, ["-c"], ["command"]);
const tar: OptionsReader = (args) => tarStarts(args);
const make: OptionsReader = (args) =>
  args.some(
    (w) =>
      /^-E/.test(w.text) ||
      longPrefix(w.text, ["eval"], 3) ||
      /^(?:SHELL|\.SHELLFLAGS|MAKEFLAGS|MAKEFILES)=/.test(w.text),
  )
    ? [unreadable]
    : [];
const sqlClient: OptionsReader = (args, input, name) => sqlClientStarts(name, args, input);
const ed: OptionsReader = (args, input) => edStarts(args, input);
const emacs: OptionsReader = (args) => emacsStarts(args);
const fd: OptionsReader = (args) => fdStarts(args);
const pager: OptionsReader = (args) =>
  args.some((w) => /^-[a-zA-Z]*P|^--(?:pager|preprocessor)/.test(w.text)) ? [unreadable] : [];

/** The reader of each program's options and input, by name. */
const READERS: Record<string, OptionsReader> = {
  env: (args) => scripts(args, ["-S"], ["split-string"]).map((s) => ({ ...s, split: true })),
  script: commandOption,
  su: commandOption,
  runuser: commandOption,
  sg: commandOption,
  flock: commandOption,
  tar,
  gtar: tar,
  bsdtar: tar,
  rsync: (args) =>
    args.some((w) => /^--(?:del|delete|delete-\w+|remove-source-files|remove-sent-files)$/.test(w.text))
      ? [destructive]
      : scripts(args, ["-e"], ["rsh", "rsync-path"]).map((s) => ({ ...s, split: true })),
  zip: (args) => scripts(args, ["-TT"], ["unzip-command"]),
  make,
  gmake: make,
  cmake: (args) =>
    cmakeStarts(
      args.map((w) => w.text),
      args,
    ),
  sqlite3: (args, input) => sqliteStarts(args, input),
  psql: sqlClient,
  mysql: sqlClient,
  mariadb: sqlClient,
  git: (args) => gitStarts(args),
  sed: (args) => sedStarts(args),
  ed,
  red: ed,
  emacs,
  emacsclient: emacs,
  gdb: (args, input) => gdbStarts(args, input),
  lldb: (args) => lldbStarts(args),
  ssh: (args, input) => sshStarts(args, input),
  scp: (args) => scpStarts(args),
  sftp: (args, input) => sftpStarts(args, input),
  fd,
  fdfind: fd,
  // --pre runs its program on every file searched, the file's path as its argument.
  rg: (args) =>
    scripts(args, [], ["pre"]).map((s) =>
      s.kind === "script" ? { kind: "words", words: [s.text, MISSING], many: true } : s,
    ),
  less: pager,
  more: pager,
  man: pager,
  at: (args, input) => atStarts(args, input),
  batch: (args, input) => atStarts(args, input),
  crontab: (args) => crontabStarts(args),
  tmux: (args) => tmuxStarts(args),
  screen: (args) => screenStarts(args),
};

/** Programs whose every option and input is read here: nothing else needs guessing from their words. */
const READ_IN_FULL = new Set([
  "ed",
  "red",
  "emacs",
  "emacsclient",
  "gdb",
  "lldb",
  "psql",
  "mysql",
  "mariadb",
  "sqlite3",
  "at",
  "batch",
  "crontab",
  "tmux",
  "screen",
]);

export function optionsReadInFull(program: string): boolean {
  const name = programName(program).toLowerCase();
  return READ_IN_FULL.has(name) || VIM_NAMES.has(name) || isRunner(name);
}

/** What a program starts from its own options (and its input), judged by what the options do. */
export function startedByOptions(program: string, args: Word[], input?: Input): Started[] {
  const name = programName(program).toLowerCase();
  if (VIM_NAMES.has(name)) return vimStarts(name, args, input);
  if (isRunner(name)) return runnerStarts(name, args);
  const reader = Object.hasOwn(READERS, name) ? READERS[name] : undefined;
  return reader === undefined ? [] : reader(args, input, name);
}

function toWords(text: Word): Started {
  if (!text.known) return unreadable;
  return { kind: "script", text };
}

/** Variables whose value a program runs as a shell command line. */
const COMMAND_VARIABLES =
  /^(?:GIT_SSH_COMMAND|GIT_SSH|GIT_EXTERNAL_DIFF|GIT_PAGER|GIT_EDITOR|GIT_SEQUENCE_EDITOR|GIT_ASKPASS|GIT_PROXY_COMMAND|SSH_ASKPASS|PAGER|MANPAGER|SYSTEMD_PAGER|EDITOR|VISUAL|BROWSER|LESSOPEN|LESSCLOSE|RSYNC_RSH|CVS_RSH|PROMPT_COMMAND|FZF_DEFAULT_COMMAND)$/;

/** Variables that load configuration, code or options the guard cannot read, or change how a shell reads its script. */
const OPAQUE_VARIABLES =
  /^(?:GIT_CONFIG\w*|GIT_EXEC_PATH|GIT_TEMPLATE_DIR|BASH_ENV|ENV|BASH_FUNC_.*|SHELLOPTS|BASHOPTS|POSIXLY_CORRECT|PS4|PERL5OPT|PERL5DB|RUBYOPT|NODE_OPTIONS|PYTHONSTARTUP|PYTHONINSPECT|MAKEFLAGS|MFLAGS|MAKEFILES|TAR_OPTIONS|LESS|MORE|GREP_OPTIONS|SHELL|[Nn][Pp][Mm]_[Cc][Oo][Nn][Ff][Ii][Gg]_\w+|VIMINIT|EXINIT)$/;

/** What setting a variable makes the programs run after it start. */
export function startedByVariable(name: string, value: Word): Started[] {
  if (OPAQUE_VARIABLES.test(name)) return [unreadable];
  if (!COMMAND_VARIABLES.test(name)) return [];
  if (!value.known) return [unreadable];
  // less runs "|command" and "||command" input filters; "-" only changes how it reads.
  const text = /^LESS(?:OPEN|CLOSE)$/.test(name) ? value.text.replace(/^\|{1,2}|^-/, "") : value.text;
  return [{ kind: "script", text: { ...value, text: text.replace(/%s/g, "file") } }];
}
