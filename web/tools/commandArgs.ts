// What the words of a command line let it do beyond its first program: whether a word names
// a program that runs other programs, and whether the arguments of find, tar, sed, awk or git
// start another program or write a file. Used to decide when a command counts as simple.

/**
 * The words of a line as /bin/sh hands them to the program: quotes and backslashes removed,
 * a backslash and a line break joined. Undefined when a quote is left open.
 */
export function shellWords(line: string): string[] | undefined {
  const words: string[] = [];
  let word = "";
  let inWord = false;
  for (let i = 0; i < line.length; i++) {
    const c = line[i];
    if (c === "'") {
      const end = line.indexOf("'", i + 1);
      if (end < 0) return undefined;
      word += line.slice(i + 1, end);
      inWord = true;
      i = end;
    } else if (c === '"') {
      let j = i + 1;
      for (; j < line.length && line[j] !== '"'; j++) {
        if (line[j] === "\\" && j + 1 < line.length && '"\\$`\n'.includes(line[j + 1])) {
          if (line[j + 1] !== "\n") word += line[j + 1];
          j++;
        } else {
          word += line[j];
        }
      }
      if (j >= line.length) return undefined;
      inWord = true;
      i = j;
    } else if (c === "\\") {
      if (i + 1 < line.length && line[i + 1] !== "\n") {
        word += line[i + 1];
        inWord = true;
      }
      i++;
    } else if (/\s/.test(c)) {
      if (inWord) words.push(word);
      word = "";
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (inWord) words.push(word);
  return words;
}

/** Programs that run another program named in their arguments, and interpreters. */
const LAUNCHERS = new Set([
  "sh",
  "bash",
  "zsh",
  "dash",
  "ksh",
  "mksh",
  "fish",
  "csh",
  "tcsh",
  "busybox",
  "toybox",
  "env",
  "sudo",
  "doas",
  "su",
  "pkexec",
  "runuser",
  "command",
  "builtin",
  "exec",
  "eval",
  "xargs",
  "parallel",
  "nohup",
  "timeout",
  "nice",
  "ionice",
  "chrt",
  "taskset",
  "setsid",
  "stdbuf",
  "time",
  "watch",
  "strace",
  "ltrace",
  "chroot",
  "unshare",
  "nsenter",
  "flock",
  "python",
  "python2",
  "python3",
  "node",
  "nodejs",
  "npx",
  "deno",
  "bun",
  "perl",
  "ruby",
  "php",
  "lua",
  "pwsh",
  "powershell",
  "wsl",
]);

/** The program a word names: its last path piece, lower case, without ".exe" or ".com". */
function programName(word: string): string {
  return word
    .replace(/^.*[\\/]/, "")
    .toLowerCase()
    .replace(/\.(?:exe|com)$/, "");
}

/** True when a word, or a piece of it after "=", names a launcher. */
export function namesLauncher(word: string): boolean {
  return word.split("=").some((piece) => LAUNCHERS.has(programName(piece)));
}

/** "--name" or "--name=value" where name is a prefix (as GNU programs accept) of one of the options. */
function longOption(word: string, options: readonly string[]): boolean {
  if (!word.startsWith("--") || word.length < 3) return false;
  const given = word.slice(2).split("=")[0];
  return options.some((option) => option.startsWith(given));
}

const FIND_ACTIONS = new Set([
  "-exec",
  "-execdir",
  "-ok",
  "-okdir",
  "-delete",
  "-fprint",
  "-fprint0",
  "-fprintf",
  "-fls",
]);

const TAR_PROGRAM_OPTIONS = [
  "checkpoint-action",
  "to-command",
  "use-compress-program",
  "info-script",
  "new-volume-script",
  "rsh-command",
  "rmt-command",
];

function tarRunsOrWrites(args: string[]): boolean {
  return args.some((word, index) => {
    if (word.startsWith("--")) return longOption(word, TAR_PROGRAM_OPTIONS);
    // "-I prog" and "-F script"; the first word may be a cluster without the dash ("xIf").
    const cluster = word.startsWith("-") ? word.slice(1) : index === 0 ? word : "";
    return /[IF]/.test(cluster);
  });
}

const SED_FLAG_LETTERS = /^[gpiImMew0-9]*$/;

/**
 * True when one GNU sed script may run a program or write a file: the e, w and W commands
 * and the e and w flags of s. Anything not understood counts as running.
 */
export function sedScriptRunsOrWrites(script: string): boolean {
  let i = 0;
  const n = script.length;
  const skipBlanks = () => {
    while (i < n && /\s/.test(script[i])) i++;
  };
  // The text up to an unescaped delimiter; false when it never comes.
  const delimited = (delimiter: string): boolean => {
    for (; i < n; i++) {
      if (script[i] === "\\") i++;
      else if (script[i] === delimiter) {
        i++;
        return true;
      }
    }
    return false;
  };
  const address = (): boolean => {
    if (/[0-9]/.test(script[i] ?? "")) {
      while (/[0-9~]/.test(script[i] ?? "")) i++;
    } else if (script[i] === "$") {
      i++;
    } else if (script[i] === "/" || script[i] === "\\") {
      const delimiter = script[i] === "\\" ? script[i + 1] : "/";
      if (delimiter === undefined) return false;
      i += script[i] === "\\" ? 2 : 1;
      if (!delimited(delimiter)) return false;
      while (script[i] === "I" || script[i] === "M") i++;
    } else if (script[i] === "+" || script[i] === "~") {
      i++;
      while (/[0-9]/.test(script[i] ?? "")) i++;
    }
    return true;
  };

  for (;;) {
    skipBlanks();
    if (i >= n) return false;
    if (!address()) return true;
    if (script[i] === ",") {
      i++;
      if (!address()) return true;
    }
    skipBlanks();
    if (script[i] === "!") {
      i++;
      skipBlanks();
    }
    const command = script[i++];
    switch (command) {
      case "{":
      case "}":
        continue;
      case "#":
        return false;
      case "s": {
        const delimiter = script[i++];
        if (delimiter === undefined || delimiter === "\\" || delimiter === "\n") return true;
        if (!delimited(delimiter) || !delimited(delimiter)) return true;
        const flags = /^[^\s}]*/.exec(script.slice(i))![0];
        if (!SED_FLAG_LETTERS.test(flags) || /[ew]/.test(flags)) return true;
        i += flags.length;
        continue;
      }
      case "y": {
        const delimiter = script[i++];
        if (delimiter === undefined || delimiter === "\\" || !delimited(delimiter) || !delimited(delimiter))
          return true;
        continue;
      }
      // Text, labels and file names run to the end of the script.
      case "a":
      case "i":
      case "c":
      case "b":
      case "t":
      case "T":
      case ":":
      case "r":
      case "R":
        return false;
      case "q":
      case "Q":
      case "l":
      case "L":
        skipBlanks();
        while (/[0-9]/.test(script[i] ?? "")) i++;
        continue;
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
        continue;
      default:
        // e, w, W and anything unknown.
        return true;
    }
  }
}

function sedRunsOrWrites(args: string[]): boolean {
  const scripts: string[] = [];
  let fromOptions = false;
  let operands = false;
  const plain: string[] = [];
  for (let k = 0; k < args.length; k++) {
    const word = args[k];
    if (operands || !word.startsWith("-") || word === "-") {
      plain.push(word);
      continue;
    }
    if (word === "--") {
      operands = true;
      continue;
    }
    if (word.startsWith("--")) {
      if (longOption(word, ["in-place", "file"])) return true;
      if (longOption(word, ["expression"])) {
        const eq = word.indexOf("=");
        const script = eq >= 0 ? word.slice(eq + 1) : args[++k];
        if (script === undefined) return true;
        scripts.push(script);
        fromOptions = true;
        continue;
      }
      if (longOption(word, ["line-length"]) && !word.includes("=")) k++;
      continue;
    }
    for (let j = 1; j < word.length; j++) {
      const letter = word[j];
      if ("nrEsuz".includes(letter)) continue;
      if (letter === "e" || letter === "l") {
        const value = j + 1 < word.length ? word.slice(j + 1) : args[++k];
        if (value === undefined) return true;
        if (letter === "e") {
          scripts.push(value);
          fromOptions = true;
        }
        break;
      }
      // -i edits in place, -f reads the script from a file; others are unknown.
      return true;
    }
  }
  if (!fromOptions) {
    if (plain.length === 0) return true;
    scripts.push(plain[0]);
  }
  return scripts.some(sedScriptRunsOrWrites);
}

function awkRunsOrWrites(args: string[]): boolean {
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
  return /system|@load|@include|\|/.test(program);
}

/** Everyday git commands that start no program of their own choosing. */
const GIT_COMMANDS = new Set([
  "add",
  "am",
  "annotate",
  "apply",
  "archive",
  "blame",
  "branch",
  "bundle",
  "cat-file",
  "check-ignore",
  "checkout",
  "cherry",
  "cherry-pick",
  "clean",
  "clone",
  "commit",
  "count-objects",
  "describe",
  "diff",
  "diff-files",
  "diff-index",
  "diff-tree",
  "fetch",
  "for-each-ref",
  "format-patch",
  "fsck",
  "gc",
  "grep",
  "init",
  "log",
  "ls-files",
  "ls-remote",
  "ls-tree",
  "merge",
  "merge-base",
  "mv",
  "name-rev",
  "notes",
  "pull",
  "push",
  "range-diff",
  "reflog",
  "remote",
  "reset",
  "restore",
  "rev-list",
  "rev-parse",
  "revert",
  "rm",
  "shortlog",
  "show",
  "show-ref",
  "sparse-checkout",
  "stash",
  "status",
  "switch",
  "tag",
  "version",
  "whatchanged",
  "worktree",
]);

const GIT_PROGRAM_OPTIONS = [
  "upload-pack",
  "receive-pack",
  "exec",
  "ext-diff",
  "extcmd",
  "open-files-in-pager",
  "tool",
];

function gitRunsOrWrites(args: string[]): boolean {
  let k = 0;
  for (; k < args.length && args[k].startsWith("-"); k++) {
    const word = args[k];
    // Configuration from the command line can name any program (pager, editor, hooks path).
    if (word.startsWith("-c") || word.startsWith("--config-env") || word.startsWith("--exec-path")) return true;
    if (word === "-C" || word === "--git-dir" || word === "--work-tree" || word === "--namespace") k++;
  }
  const command = args[k];
  // Anything else may be an alias, which can run a shell command.
  if (command === undefined || !GIT_COMMANDS.has(command)) return true;
  const rest = args.slice(k + 1);
  return rest.some(
    (word) =>
      longOption(word, GIT_PROGRAM_OPTIONS) ||
      (command === "grep" && /^-[^-]*O/.test(word)) ||
      ((command === "clone" || command === "ls-remote") && /^-u/.test(word)),
  );
}

/**
 * True when the words (as the shell splits them) can start another program or write a file
 * beyond what the first program plainly does: a launcher anywhere, the running and writing
 * actions of find anywhere, or the program-running and file-writing arguments of tar, sed, awk
 * and git.
 */
export function wordsRunOrWrite(words: string[]): boolean {
  if (words.length === 0) return false;
  // A pattern in the program's name picks whichever program matches it.
  if (/[*?[]/.test(words[0])) return true;
  // Leading assignments set the environment, as env does (pagers, editors, preloads).
  if (/^[A-Za-z_][A-Za-z0-9_]*=/.test(words[0])) return true;
  if (words.some(namesLauncher)) return true;
  if (words.some((word) => FIND_ACTIONS.has(word))) return true;
  const program = programName(words[0]);
  const args = words.slice(1);
  switch (program) {
    case "tar":
    case "gtar":
    case "bsdtar":
      return tarRunsOrWrites(args);
    case "sed":
    case "gsed":
      return sedRunsOrWrites(args);
    case "awk":
    case "gawk":
    case "mawk":
    case "nawk":
      return awkRunsOrWrites(args);
    case "git":
      return gitRunsOrWrites(args);
    default:
      return false;
  }
}
