// What is destructive, judged on one command's words after the shell has read them: recursive or
// forced removal, formatting and wiping, dd to a target, find deleting, robocopy mirroring,
// chmod 777, the git operations that lose work, SQL that drops or empties a table, framework
// database resets, docker prunes, cluster and repository deletion, package publishing, registry
// and shadow-copy deletion. Options are read as the programs read them: GNU long-option prefixes,
// short options bundled, octal and symbolic modes.

/** The program a word names: its last path piece, without ".exe". */
export function programName(word: string): string {
  return word.slice(word.lastIndexOf("/") + 1).replace(/\.exe$/i, "");
}

/** "--name" or "--name=value" where name is the start of one of the options (GNU accepts that). */
export function longPrefix(word: string, options: readonly string[], shortest = 1): boolean {
  if (!word.startsWith("--")) return false;
  const given = word.slice(2).split("=")[0];
  return given.length >= shortest && options.some((option) => option.startsWith(given));
}

/** A bundle of short options ("-rf") holding one of the letters. */
function cluster(word: string, letters: string): boolean {
  if (!word.startsWith("-") || word.startsWith("--") || word.length < 2) return false;
  for (let i = 1; i < word.length; i++) if (letters.includes(word[i])) return true;
  return false;
}

/** The words before a "--", where options stop. */
function optionWords(args: readonly string[]): string[] {
  const end = args.indexOf("--");
  return end < 0 ? [...args] : args.slice(0, end);
}

function rmRemoves(args: string[]): boolean {
  return optionWords(args).some((w) =>
    w.startsWith("--") ? longPrefix(w, ["recursive", "force"]) : /^-\w*[rf]\w*/i.test(w),
  );
}

/** The permission bits a chmod mode grants, or undefined when it is no mode. */
export function modeBits(mode: string): number | undefined {
  if (/^[0-7]{1,5}$/.test(mode)) return parseInt(mode, 8) & 0o777;
  if (!/^[ugoa]*(?:[-+=][rwxXst]*)+(?:,[ugoa]*(?:[-+=][rwxXst]*)+)*$/.test(mode)) return undefined;
  let bits = 0;
  for (const clause of mode.split(",")) {
    const who = /^[ugoa]*/.exec(clause)![0];
    const whom = who === "" ? "a" : who;
    let mask = 0;
    if (/[ua]/.test(whom)) mask |= 0o700;
    if (/[ga]/.test(whom)) mask |= 0o070;
    if (/[oa]/.test(whom)) mask |= 0o007;
    for (const [, op, perms] of clause.slice(who.length).matchAll(/([-+=])([rwxXst]*)/g)) {
      let p = 0;
      if (perms.includes("r")) p |= 0o444;
      if (perms.includes("w")) p |= 0o222;
      if (/[xX]/.test(perms)) p |= 0o111;
      p &= mask;
      if (op === "+") bits |= p;
      else if (op === "-") bits &= ~p;
      else bits = (bits & ~mask) | p;
    }
  }
  return bits;
}

function chmodOpens(args: string[]): boolean {
  return optionWords(args).some((w) => !w.startsWith("-") && modeBits(w) === 0o777);
}

/** Git's configuration keys that only change what it prints or records, never what it runs. */
const QUIET_GIT_KEYS =
  /^(?:user\.(?:name|email)|color\.[\w.-]+|core\.quotepath|init\.defaultbranch|advice\.[\w.-]+|pull\.rebase|core\.autocrlf|commit\.gpgsign|i18n\.[\w.-]+)$/i;

export interface GitCall {
  /** The subcommand and what follows it. */
  command: string | undefined;
  rest: string[];
  /** Configuration or paths from the command line that can make git run anything. */
  opaque: boolean;
}

/** Git's global options read, up to its subcommand. */
export function gitCall(args: string[]): GitCall {
  let opaque = false;
  let k = 0;
  for (; k < args.length && args[k].startsWith("-"); k++) {
    const w = args[k];
    if (w === "-c" || w.startsWith("-c")) {
      const pair = w === "-c" ? args[++k] : w.slice(2);
      if (pair === undefined || !QUIET_GIT_KEYS.test(pair.split("=")[0])) opaque = true;
    } else if (longPrefix(w, ["config-env", "exec-path"], 2)) {
      opaque = true;
      if (!w.includes("=") && w.startsWith("--config-env")) k++;
    } else if (w === "-C" || ((w === "--git-dir" || w === "--work-tree" || w === "--namespace") && !w.includes("="))) {
      k++;
    }
  }
  return { command: args[k], rest: args.slice(k + 1), opaque };
}

function gitLosesWork({ command, rest }: GitCall): boolean {
  const opts = optionWords(rest);
  const has = (letters: string, long: string[]) =>
    opts.some((w) => (w.startsWith("--") ? longPrefix(w, long) : cluster(w, letters)));
  if (rest.some((w) => longPrefix(w, ["no-verify"], 4))) return true;
  const operands = rest.filter((w) => !w.startsWith("-"));
  switch (command) {
    case "reset":
      return has("", ["hard"]);
    case "clean":
      return has("f", ["force"]);
    case "checkout":
      return rest.includes("--") || rest.includes(".") || has("f", ["force"]);
    case "switch":
      return has("f", ["force", "discard-changes"]);
    case "restore": {
      const staged = opts.some((w) => (w.startsWith("--") ? longPrefix(w, ["staged"], 2) : cluster(w, "S")));
      return !staged || has("W", ["worktree"]);
    }
    case "push":
      return (
        has("fd", ["force", "force-with-lease", "force-if-includes", "mirror", "delete", "prune"]) ||
        operands.some((w) => w.startsWith("+") || w.startsWith(":"))
      );
    case "branch":
      return has("D", []) || (has("d", ["delete"]) && has("f", ["force"]));
    case "stash":
      return rest[0] === "drop" || rest[0] === "clear";
    case "filter-branch":
    case "filter-repo":
      return true;
    case "reflog":
      return rest[0] === "expire";
    case "update-ref":
      return opts.includes("-d");
    case "commit":
      return opts.some((w) => /^-[a-zA-Z]*n/.test(w) && !/^-[a-zA-Z]*[mFcCt]/.test(w.slice(0, w.indexOf("n"))));
    default:
      return false;
  }
}

const SQL_AND_RESETS: readonly RegExp[] = [
  /\bdrop\s+(?:table|database|schema)\b/i,
  /\btruncate\s+table\b/i,
  /\bdelete\s+from\s+[\w.]+\s*(?:;|$)/i,
  /\bmigrate\s+reset\b|\bdb:(?:reset|drop|wipe)\b|\bmigrate:(?:fresh|reset)\b|\bdropdb\s/i,
];

/** SQL and database resets wherever they are written: in arguments, here-documents, scripts. */
export function textDropsData(text: string): boolean {
  return SQL_AND_RESETS.some((pattern) => pattern.test(text));
}

function dockerDestroys(args: string[]): boolean {
  const a = args.map((w) => w.toLowerCase());
  for (let i = 0; i + 1 < a.length; i++) {
    if (/^(?:system|volume|image|container|builder)$/.test(a[i]) && a[i + 1] === "prune") return true;
    if (a[i] === "volume" && a[i + 1] === "rm") return true;
  }
  const down = a.indexOf("down");
  return a.includes("compose") && down >= 0 && composeDownVolumes(a.slice(down + 1));
}

function composeDownVolumes(after: string[]): boolean {
  return after.some((w) => /^-v\b/.test(w) || /^--volumes\b/.test(w));
}

/** True when the program with these literal arguments is destructive. Lower case is not assumed for git. */
export function wordsDestroy(program: string, args: string[]): boolean {
  const name = programName(program);
  const lower = name.toLowerCase();
  const largs = args.map((w) => w.toLowerCase());
  if (name === "git") return gitLosesWork(gitCall(args));
  switch (lower) {
    case "rm":
      return rmRemoves(args);
    case "remove-item":
    case "ri":
      return largs.some((w) => /^-(?:r|fo)/.test(w));
    case "del":
    case "erase":
    case "rd":
    case "rmdir":
      return largs.some((w) => /^\/[sq](?!\w)/.test(w) || /^-(?:r|fo)/.test(w));
    case "rimraf":
    case "shred":
    case "diskpart":
    case "wipefs":
      return true;
    case "format":
      return /^[a-z]:/.test(largs[0] ?? "");
    case "dd":
      return largs.some((w) => w.startsWith("of="));
    case "find":
      return largs.some(
        (w, i) => w === "-delete" || (/^-exec(?:dir)?$/.test(w) && programName(largs[i + 1] ?? "") === "rm"),
      );
    case "robocopy":
      return largs.some((w) => /^\/(?:mir|purge|move?)(?!\w)/.test(w));
    case "chmod":
      return chmodOpens(args);
    case "docker":
      return dockerDestroys(args);
    case "docker-compose":
      return largs.includes("down") && composeDownVolumes(largs.slice(largs.indexOf("down") + 1));
    case "kubectl":
      return largs.includes("delete");
    case "terraform":
      return largs.includes("destroy") || largs.includes("-destroy");
    case "gh":
      return (largs[0] === "repo" || largs[0] === "release") && largs[1] === "delete";
    case "npm":
    case "pnpm":
    case "yarn":
    case "cargo":
    case "bun":
      return largs.some((w) => w === "publish" || w === "unpublish");
    case "reg":
      return largs[0] === "delete";
    case "vssadmin":
      return largs.includes("delete");
    default:
      return /^mkfs(?:\.[\w.]+)?$/.test(lower);
  }
}

/** Programs some rule above reads the options of: an argument they cannot read makes them unreadable. */
export function hasRule(program: string): boolean {
  const name = programName(program);
  if (name === "git") return true;
  return /^(?:rm|remove-item|ri|del|erase|rd|rmdir|format|dd|find|robocopy|chmod|docker|docker-compose|kubectl|terraform|gh|npm|pnpm|yarn|cargo|bun|reg|vssadmin)$/i.test(
    name,
  );
}
