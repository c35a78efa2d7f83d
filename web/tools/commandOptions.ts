// Programs that start a command named in one of their options, in an environment variable or in
// their configuration: what they would start, so the guard can judge it like any command line.
// What they start and the guard cannot read makes the line unreadable.

import { longPrefix, programName } from "./destructiveRules";
import { sedScriptEffects, sedScripts } from "./sedAwkArgs";
import type { Word } from "./shellWords";

export type Started =
  /** A command line; `split` when the program splits it into words itself, without a shell. */
  | { kind: "script"; text: Word; split?: boolean }
  /** A program and its arguments. */
  | { kind: "words"; words: Word[] }
  /** Something that runs or loads code the guard cannot read. */
  | { kind: "unreadable" }
  /** Deletes or replaces data by itself. */
  | { kind: "destructive" };

const unreadable: Started = { kind: "unreadable" };
const destructive: Started = { kind: "destructive" };

/** The value of "-x VALUE", "-xVALUE", "--name=VALUE" or "--name VALUE" at `args[i]`, when it is that option. */
function optionValue(args: Word[], i: number, short: string[], long: string[]): Word | undefined | null {
  const w = args[i].text;
  for (const s of short) {
    // The letter may close a bundle of flags ("-qc CMD") or carry its value ("-cCMD").
    const at = /^-[A-Za-z]*$/.test(w) || !w.startsWith("--") ? w.indexOf(s.slice(1), 1) : -1;
    if (w.startsWith("-") && !w.startsWith("--") && at > 0 && /^-[A-Za-z]*$/.test(w.slice(0, at))) {
      const rest = w.slice(at + 1);
      return rest === "" ? (args[i + 1] ?? { text: "", known: false, risky: true }) : { ...args[i], text: rest };
    }
  }
  if (long.length > 0 && longPrefix(w, long, 3)) {
    const eq = w.indexOf("=");
    if (eq >= 0) return { ...args[i], text: w.slice(eq + 1) };
    return args[i + 1] ?? { text: "", known: false, risky: true };
  }
  return null;
}

function scripts(args: Word[], short: string[], long: string[], transform = (t: string) => t): Started[] {
  const out: Started[] = [];
  for (let i = 0; i < args.length; i++) {
    const v = optionValue(args, i, short, long);
    if (v === null) continue;
    if (v === undefined || !v.known) out.push(unreadable);
    else out.push({ kind: "script", text: { ...v, text: transform(v.text) } });
  }
  return out;
}

/** Git options and subcommand options that name a program to run. */
function gitStarts(args: Word[]): Started[] {
  const out = scripts(args, [], ["upload-pack", "receive-pack", "exec", "upload-archive"]);
  const texts = args.map((w) => w.text);
  const sub = texts.findIndex((t) => !t.startsWith("-"));
  const command = texts[sub];
  if (command === "clone" || command === "fetch" || command === "pull" || command === "ls-remote") {
    out.push(...scripts(args.slice(sub + 1), ["-u"], []));
  }
  // Setting configuration can make later commands run anything (aliases, pagers, hooks, filters).
  if (
    command === "config" &&
    args.slice(sub + 1).some((w) => !w.text.startsWith("-")) &&
    !readsConfig(texts.slice(sub + 1))
  ) {
    out.push(unreadable);
  }
  return out;
}

function readsConfig(args: string[]): boolean {
  const operands = args.filter((w) => !w.startsWith("-"));
  const reading = args.some((w) => /^--(?:get|get-all|get-regexp|list|show-origin|name-only)$|^-l$/.test(w));
  return (
    reading || (operands.length === 1 && !args.some((w) => /^--(?:unset|unset-all|add|replace-all|edit)|^-e$/.test(w)))
  );
}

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
    if (longPrefix(w.text, ["remove-files"], 3)) out.push(destructive);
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

/** What a program starts from its own options, judged by what the options do. */
export function startedByOptions(program: string, args: Word[], stdin: Word | undefined): Started[] {
  const name = programName(program).toLowerCase();
  const texts = args.map((w) => w.text);
  switch (name) {
    case "env":
      return scripts(args, ["-S"], ["split-string"]).map((s) => ({ ...s, split: true }));
    case "script":
      return scripts(args, ["-c"], ["command"]);
    case "su":
    case "runuser":
    case "sg":
    case "flock":
      return scripts(args, ["-c"], ["command"]);
    case "tar":
    case "gtar":
    case "bsdtar":
      return tarStarts(args);
    case "rsync":
      if (args.some((w) => /^--(?:del|delete|delete-\w+|remove-source-files)$/.test(w.text))) return [destructive];
      return scripts(args, ["-e"], ["rsh", "rsync-path"]).map((s) => ({ ...s, split: true }));
    case "make":
    case "gmake":
      return args.some(
        (w) =>
          w.text === "-E" ||
          /^-E/.test(w.text) ||
          longPrefix(w.text, ["eval"], 3) ||
          /^(?:SHELL|\.SHELLFLAGS|MAKEFLAGS|MAKEFILES)=/.test(w.text),
      )
        ? [unreadable]
        : [];
    case "cmake":
      return cmakeStarts(texts, args);
    case "sqlite3": {
      const code = [...args.filter((w) => !w.text.startsWith("-")).slice(1), ...(stdin ? [stdin] : [])];
      const cmd = scripts(args, [], ["cmd"]).flatMap((s) => (s.kind === "script" ? [s.text] : []));
      if ([...code, ...cmd].some((w) => !w.known || sqliteRunsOrWrites(w.text))) return [unreadable];
      return [];
    }
    case "git":
      return gitStarts(args);
    case "sed": {
      // An unknown word standing for the script may hold any command.
      const found = sedScripts(args.map((w) => (w.known ? w.text : "\u0000")));
      if (found === null) return [];
      return found.some((script) => script.includes("\u0000") || sedScriptEffects(script).runs) ? [unreadable] : [];
    }
    case "less":
    case "more":
    case "man":
      return args.some((w) => /^-[a-zA-Z]*P|^--(?:pager|preprocessor)/.test(w.text)) ? [unreadable] : [];
    default:
      return [];
  }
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
  /^(?:GIT_CONFIG\w*|GIT_EXEC_PATH|GIT_TEMPLATE_DIR|BASH_ENV|ENV|BASH_FUNC_.*|SHELLOPTS|BASHOPTS|POSIXLY_CORRECT|PS4|PERL5OPT|PERL5DB|RUBYOPT|NODE_OPTIONS|PYTHONSTARTUP|PYTHONINSPECT|MAKEFLAGS|MFLAGS|MAKEFILES|TAR_OPTIONS|LESS|MORE|GREP_OPTIONS|SHELL)$/;

/** What setting a variable makes the programs run after it start. */
export function startedByVariable(name: string, value: Word): Started[] {
  if (OPAQUE_VARIABLES.test(name)) return [unreadable];
  if (!COMMAND_VARIABLES.test(name)) return [];
  if (!value.known) return [unreadable];
  // less runs "|command" and "||command" input filters; "-" only changes how it reads.
  const text = /^LESS(?:OPEN|CLOSE)$/.test(name) ? value.text.replace(/^\|{1,2}|^-/, "") : value.text;
  return [{ kind: "script", text: { ...value, text: text.replace(/%s/g, "file") } }];
}
