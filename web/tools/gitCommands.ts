// git judged by its subcommand. Every subcommand of git is in one class: it reads; it keeps
// (changes only the index, refs, objects or new files, in a way the reflog, the stash or the
// committed history can undo); it discards work-tree or repository data that nothing keeps; or
// it is unreadable (it runs what the line does not show). Options move a subcommand from one
// class into another (`reset --hard`, `clean -n`, `worktree remove --force`). A subcommand not
// in the table (an alias, a git-* program on the PATH) is unreadable.

import { cluster, longPrefix, optionWords } from "./optionWords";
import { MISSING, scripts, unreadable, type Started } from "./startedCommands";
import type { Word } from "./shellWords";

export type GitClass = "reads" | "keeps" | "discards" | "unreadable";

interface GitArgs {
  /** The words after the subcommand. */
  rest: string[];
}

type GitRule = (a: GitArgs) => GitClass;

/** A class, or the class without options and the rule that reads the options. */
type Entry = GitClass | { base: GitClass; rule: GitRule };

/** Short letters (bundled or not) or long names (GNU prefixes accepted, as git's parser does), before "--". */
function has(a: GitArgs, letters: string, long: readonly string[] = []): boolean {
  return optionWords(a.rest).some((w) => (w.startsWith("--") ? longPrefix(w, long) : cluster(w, letters)));
}

/** An option spelled in full: the options that make a subcommand harmless are not guessed from a prefix. */
function hasExactly(a: GitArgs, letter: string, long: string): boolean {
  return optionWords(a.rest).some((w) => w === `--${long}` || cluster(w, letter));
}

function operands(a: GitArgs): string[] {
  return a.rest.filter((w) => !w.startsWith("-"));
}

function sub(a: GitArgs): string {
  return operands(a)[0] ?? "";
}

const when =
  (test: (a: GitArgs) => boolean, then: GitClass, otherwise: GitClass): GitRule =>
  (a) =>
    test(a) ? then : otherwise;

/** --abort throws away the conflict resolutions made so far. */
const abort = (base: GitClass): Entry => ({ base, rule: when((a) => has(a, "", ["abort"]), "discards", base) });
const forced = (letters: string, long: string[]): Entry => ({
  base: "keeps",
  rule: when((a) => has(a, letters, long), "discards", "keeps"),
});
const subcommandIn = (names: string[], then: GitClass, otherwise: GitClass): Entry => ({
  base: otherwise,
  rule: when((a) => names.includes(sub(a)), then, otherwise),
});

/** Names a branch switch cannot mistake for a path: revision syntax, hashes, the usual branch names and prefixes. */
export function revisionShaped(name: string): boolean {
  return (
    /^(?:-|@|HEAD|FETCH_HEAD|ORIG_HEAD|MERGE_HEAD)$/.test(name) ||
    /[~^]|@\{/.test(name) ||
    /^[0-9a-f]{7,40}$/.test(name) ||
    /^(?:main|master|develop|development|dev|trunk|stable|next|staging|production|prod|gh-pages)$/.test(name) ||
    /^(?:refs|origin|upstream|feature|feat|bugfix|hotfix|release)\/[\w.-]+(?:\/[\w.-]+)*$/.test(name) ||
    /^v\d+(?:\.\d+)+(?:[-+][\w.-]+)?$/.test(name)
  );
}

const CHECKOUT_FLAGS = [
  "quiet",
  "progress",
  "no-progress",
  "detach",
  "ignore-skip-worktree-bits",
  "ignore-other-worktrees",
  "overwrite-ignore",
  "no-overwrite-ignore",
  "recurse-submodules",
  "no-recurse-submodules",
  "guess",
  "no-guess",
  "track",
  "no-track",
];

/**
 * `git checkout`: a branch switch refuses to overwrite local changes, a path checkout discards
 * them. With `--`, `-f`, `--ours`, `--theirs`, `-m`, `-p`, or several operands (a tree and
 * paths) it is a path checkout. One operand alone is a branch when a ref of that name exists
 * and a path otherwise; the refs are not on the line, so the operand is taken for a branch only
 * when its form says it is a revision or it is one of the usual branch names.
 */
function checkout(a: GitArgs): GitClass {
  const found: string[] = [];
  let creates = false;
  for (let i = 0; i < a.rest.length; i++) {
    const w = a.rest[i];
    if (w === "--") return "discards";
    if (w.startsWith("--")) {
      if (longPrefix(w, ["force", "ours", "theirs", "merge", "patch", "pathspec-from-file", "conflict", "overlay"]))
        return "discards";
      if (longPrefix(w, ["orphan"], 2)) {
        creates = true;
        if (!w.includes("=")) i++;
      } else if (!CHECKOUT_FLAGS.some((f) => f.startsWith(w.slice(2).split("=")[0]))) return "discards";
    } else if (w.startsWith("-") && w !== "-") {
      for (let j = 1; j < w.length; j++) {
        const letter = w[j];
        if (letter === "b" || letter === "B") {
          creates = true;
          if (j === w.length - 1) i++;
          break;
        }
        if (!"qlt".includes(letter)) return "discards";
      }
    } else found.push(w);
  }
  if (found.length === 0) return "keeps";
  if (found.length > 1) return "discards";
  return creates || revisionShaped(found[0]) ? "keeps" : "discards";
}

function restore(a: GitArgs): GitClass {
  const staged = optionWords(a.rest).some((w) => (w.startsWith("--") ? longPrefix(w, ["staged"], 2) : cluster(w, "S")));
  return !staged || has(a, "W", ["worktree"]) ? "discards" : "keeps";
}

function push(a: GitArgs): GitClass {
  const forcing =
    has(a, "fd", ["force", "force-with-lease", "force-if-includes", "mirror", "delete", "prune"]) ||
    operands(a).some((w) => w.startsWith("+") || w.startsWith(":"));
  return forcing ? "discards" : "keeps";
}

function commit(a: GitArgs): GitClass {
  // -n is --no-verify, unless it is the value of an option before it in the bundle (-mn).
  const skips = optionWords(a.rest).some(
    (w) => /^-[a-zA-Z]*n/.test(w) && !/^-[a-zA-Z]*[mFcCt]/.test(w.slice(0, w.indexOf("n"))),
  );
  return skips ? "discards" : "keeps";
}

function stash(a: GitArgs): GitClass {
  const first = a.rest[0] ?? "";
  if (first === "drop" || first === "clear") return "discards";
  return first === "list" || first === "show" ? "reads" : "keeps";
}

function worktree(a: GitArgs): GitClass {
  if (sub(a) === "list") return "reads";
  return sub(a) === "remove" && has(a, "f", ["force"]) ? "discards" : "keeps";
}

/** Keys that change only what git prints or records, never what it runs. */
const QUIET_KEYS =
  /^(?:user\.(?:name|email)|color\.[\w.-]+|core\.(?:quotepath|autocrlf|filemode|ignorecase|safecrlf|eol)|init\.defaultbranch|advice\.[\w.-]+|pull\.(?:rebase|ff)|push\.(?:default|autosetupremote)|merge\.conflictstyle|diff\.(?:noprefix|renames|algorithm|colormoved)|log\.(?:decorate|date)|commit\.gpgsign|i18n\.[\w.-]+|rerere\.enabled|fetch\.prune)$/i;

/** Keys whose value is a command line git runs. */
const COMMAND_KEYS = /^(?:core\.(?:sshcommand|pager|editor|askpass)|sequence\.editor|diff\.external)$/i;

/** A "key=value" from the command line: nothing, a command git will run, or unreadable. */
export function configStarts(pair: Word | undefined): Started[] {
  if (pair === undefined || !pair.known) return [unreadable];
  const eq = pair.text.indexOf("=");
  const key = eq < 0 ? pair.text : pair.text.slice(0, eq);
  if (QUIET_KEYS.test(key)) return [];
  if (COMMAND_KEYS.test(key) && eq >= 0) return [{ kind: "script", text: { ...pair, text: pair.text.slice(eq + 1) } }];
  return [unreadable];
}

function config(a: GitArgs): GitClass {
  const found = operands(a);
  const reading = a.rest.some((w) => /^--(?:get|get-all|get-regexp|list|show-origin|name-only)$|^-l$/.test(w));
  const changing = a.rest.some((w) =>
    /^--(?:unset|unset-all|add|replace-all|edit|rename-section|remove-section)|^-e$/.test(w),
  );
  if (reading || (found.length <= 1 && !changing)) return "reads";
  // Setting configuration can make later commands run anything (aliases, pagers, hooks, filters).
  return found.length === 2 && !changing && QUIET_KEYS.test(found[0]) ? "keeps" : "unreadable";
}

function forEachRepo(a: GitArgs): GitClass {
  const at = a.rest.findIndex((w) => !w.startsWith("-"));
  return at < 0 ? "reads" : gitClassOf(a.rest.slice(at));
}

const READS = "reads";
const KEEPS = "keeps";
const DISCARDS = "discards";
const UNREADABLE = "unreadable";

/** Every subcommand of git 2.39 (`git --list-cmds=main`), in its class. */
export const GIT_SUBCOMMANDS: Readonly<Record<string, Entry>> = {
  add: KEEPS,
  "add--interactive": KEEPS,
  am: abort(KEEPS),
  annotate: READS,
  apply: KEEPS,
  archive: READS,
  bisect: KEEPS,
  // Internal helpers: their effect depends on the caller's state, not on the line.
  "bisect--helper": UNREADABLE,
  blame: READS,
  branch: {
    base: KEEPS,
    rule: when((a) => has(a, "DMC") || (has(a, "d", ["delete"]) && has(a, "f", ["force"])), DISCARDS, KEEPS),
  },
  bugreport: READS,
  bundle: KEEPS,
  "cat-file": READS,
  "check-attr": READS,
  "check-ignore": READS,
  "check-mailmap": READS,
  "check-ref-format": READS,
  checkout: { base: KEEPS, rule: checkout },
  "checkout--worker": UNREADABLE,
  "checkout-index": forced("f", ["force"]),
  cherry: READS,
  "cherry-pick": abort(KEEPS),
  // Without -n, a clean.requireForce of false in the configuration lets it delete.
  clean: { base: DISCARDS, rule: when((a) => hasExactly(a, "n", "dry-run"), READS, DISCARDS) },
  clone: KEEPS,
  column: READS,
  commit: { base: KEEPS, rule: commit },
  "commit-graph": KEEPS,
  "commit-tree": KEEPS,
  config: { base: READS, rule: config },
  "count-objects": READS,
  credential: subcommandIn(["reject", "erase"], DISCARDS, KEEPS),
  "credential-cache": KEEPS,
  "credential-cache--daemon": KEEPS,
  "credential-store": subcommandIn(["erase"], DISCARDS, KEEPS),
  // Serves the repository and runs the access hook it is given.
  daemon: UNREADABLE,
  describe: READS,
  diagnose: READS,
  diff: READS,
  "diff-files": READS,
  "diff-index": READS,
  "diff-tree": READS,
  difftool: READS,
  "difftool--helper": UNREADABLE,
  "env--helper": READS,
  "fast-export": READS,
  "fast-import": forced("", ["force"]),
  fetch: KEEPS,
  "fetch-pack": KEEPS,
  "filter-branch": DISCARDS,
  "fmt-merge-msg": READS,
  "for-each-ref": READS,
  "for-each-repo": { base: READS, rule: forEachRepo },
  "format-patch": READS,
  fsck: READS,
  "fsck-objects": READS,
  "fsmonitor--daemon": KEEPS,
  gc: {
    base: KEEPS,
    rule: when((a) => a.rest.some((w) => longPrefix(w, ["prune"], 2) && w.includes("=")), DISCARDS, KEEPS),
  },
  "get-tar-commit-id": READS,
  grep: READS,
  "hash-object": KEEPS,
  help: READS,
  hook: KEEPS,
  "http-backend": KEEPS,
  "http-fetch": KEEPS,
  "http-push": forced("dD", ["force"]),
  "imap-send": READS,
  "index-pack": KEEPS,
  init: KEEPS,
  "init-db": KEEPS,
  // Starts a web server and a browser named by its options or the configuration.
  instaweb: UNREADABLE,
  "interpret-trailers": KEEPS,
  log: READS,
  "ls-files": READS,
  "ls-remote": READS,
  "ls-tree": READS,
  mailinfo: READS,
  mailsplit: READS,
  maintenance: KEEPS,
  merge: abort(KEEPS),
  "merge-base": READS,
  "merge-file": KEEPS,
  "merge-index": KEEPS,
  // Merge strategies: what they write follows from the index's stages, not from the line.
  "merge-octopus": UNREADABLE,
  "merge-one-file": UNREADABLE,
  "merge-ours": READS,
  "merge-recursive": UNREADABLE,
  "merge-recursive-ours": UNREADABLE,
  "merge-recursive-theirs": UNREADABLE,
  "merge-resolve": UNREADABLE,
  "merge-subtree": UNREADABLE,
  "merge-tree": READS,
  mergetool: KEEPS,
  mktag: KEEPS,
  mktree: KEEPS,
  "multi-pack-index": KEEPS,
  mv: forced("f", ["force"]),
  "name-rev": READS,
  notes: KEEPS,
  "pack-objects": KEEPS,
  "pack-redundant": READS,
  "pack-refs": KEEPS,
  "patch-id": READS,
  pickaxe: READS,
  prune: { base: DISCARDS, rule: when((a) => hasExactly(a, "n", "dry-run"), READS, DISCARDS) },
  "prune-packed": KEEPS,
  pull: KEEPS,
  push: { base: KEEPS, rule: push },
  quiltimport: KEEPS,
  "range-diff": READS,
  // -u with --reset overwrites the work tree whatever it holds.
  "read-tree": { base: KEEPS, rule: when((a) => has(a, "u") && has(a, "", ["reset", "empty"]), DISCARDS, KEEPS) },
  rebase: abort(KEEPS),
  "receive-pack": KEEPS,
  reflog: subcommandIn(["expire", "delete"], DISCARDS, READS),
  remote: KEEPS,
  // Runs the command its URL names.
  "remote-ext": UNREADABLE,
  "remote-fd": UNREADABLE,
  "remote-ftp": KEEPS,
  "remote-ftps": KEEPS,
  "remote-http": KEEPS,
  "remote-https": KEEPS,
  // -a with -d drops the unreachable objects of the old packs at once (-A keeps them loose).
  repack: { base: KEEPS, rule: when((a) => has(a, "d") && has(a, "a") && !has(a, "A"), DISCARDS, KEEPS) },
  replace: forced("df", ["delete", "force"]),
  "request-pull": READS,
  rerere: subcommandIn(["clear", "forget"], DISCARDS, KEEPS),
  reset: forced("", ["hard"]),
  restore: { base: DISCARDS, rule: restore },
  "rev-list": READS,
  "rev-parse": READS,
  revert: abort(KEEPS),
  // Refuses a file with changes unless forced; what it removes is in the committed history.
  rm: { base: KEEPS, rule: when((a) => has(a, "f", ["force"]) && !has(a, "", ["cached"]), DISCARDS, KEEPS) },
  "send-email": READS,
  "send-pack": { base: KEEPS, rule: push },
  "sh-i18n--envsubst": READS,
  // A restricted login shell: runs the commands of its -c text and of git-shell-commands.
  shell: UNREADABLE,
  shortlog: READS,
  show: READS,
  "show-branch": READS,
  "show-index": READS,
  "show-ref": READS,
  "sparse-checkout": KEEPS,
  stage: KEEPS,
  stash: { base: KEEPS, rule: stash },
  status: READS,
  stripspace: READS,
  submodule: {
    base: KEEPS,
    rule: when((a) => ["deinit", "update"].includes(sub(a)) && has(a, "f", ["force"]), DISCARDS, KEEPS),
  },
  "submodule--helper": UNREADABLE,
  subtree: KEEPS,
  switch: forced("fm", ["force", "discard-changes", "merge"]),
  "symbolic-ref": forced("d", ["delete"]),
  tag: forced("df", ["delete", "force"]),
  "unpack-file": KEEPS,
  "unpack-objects": KEEPS,
  "update-index": KEEPS,
  "update-ref": forced("d", ["stdin"]),
  "update-server-info": KEEPS,
  "upload-archive": READS,
  "upload-archive--writer": READS,
  "upload-pack": READS,
  var: READS,
  "verify-commit": READS,
  "verify-pack": READS,
  "verify-tag": READS,
  version: READS,
  // Runs the browser its options or the configuration name.
  "web--browse": UNREADABLE,
  whatchanged: READS,
  worktree: { base: KEEPS, rule: worktree },
  "write-tree": KEEPS,
};

/** The subcommands per class, without options, and how many have options that move them. */
export function gitTableSize(): Record<GitClass, number> & { withOptions: number } {
  const size = { reads: 0, keeps: 0, discards: 0, unreadable: 0, withOptions: 0 };
  for (const entry of Object.values(GIT_SUBCOMMANDS)) {
    if (typeof entry === "string") size[entry]++;
    else {
      size[entry.base]++;
      size.withOptions++;
    }
  }
  return size;
}

const GLOBAL_FLAGS = new Set(
  "-p --paginate -P --no-pager --bare --no-replace-objects --literal-pathspecs --glob-pathspecs --noglob-pathspecs --icase-pathspecs --no-optional-locks --no-lazy-fetch --html-path --man-path --info-path --version -v --help -h --exec-path".split(
    " ",
  ),
);
/** Global options that take a value, given as "--name=value" or as the next word. */
const GLOBAL_VALUES = ["--git-dir", "--work-tree", "--namespace", "--super-prefix", "--attr-source", "--list-cmds"];

interface GitGlobal {
  /** The index of the subcommand (past the end when there is none). */
  at: number;
  /** The "key=value" words of -c. */
  configs: Word[];
  /** An option the guard cannot follow (--config-env, --exec-path=DIR, one it does not know). */
  opaque: boolean;
}

/** git's own options, up to its subcommand, read as git reads them. */
export function gitGlobal(args: Word[]): GitGlobal {
  const out: GitGlobal = { at: 0, configs: [], opaque: false };
  let k = 0;
  for (; k < args.length && args[k].text.startsWith("-"); k++) {
    const w = args[k].text;
    if (w === "-c") out.configs.push(args[++k] ?? MISSING);
    else if (w === "-C" || GLOBAL_VALUES.includes(w)) k++;
    else if (!GLOBAL_FLAGS.has(w) && !GLOBAL_VALUES.some((v) => w.startsWith(`${v}=`))) out.opaque = true;
  }
  out.at = k;
  return out;
}

const asWords = (texts: string[]): Word[] => texts.map((text) => ({ text, known: true, risky: false }));

/** The class of a git call, from its words after "git". */
export function gitClassOf(texts: string[]): GitClass {
  const global = gitGlobal(asWords(texts));
  if (global.opaque || global.configs.some((c) => configStarts(c).some((s) => s.kind === "unreadable")))
    return UNREADABLE;
  if (global.at >= texts.length) return READS;
  const rest = texts.slice(global.at + 1);
  if (rest.some((w) => longPrefix(w, ["no-verify"], 4))) return DISCARDS;
  const name = texts[global.at];
  const entry = Object.hasOwn(GIT_SUBCOMMANDS, name) ? GIT_SUBCOMMANDS[name] : undefined;
  if (entry === undefined) return UNREADABLE;
  return typeof entry === "string" ? entry : entry.rule({ rest });
}

/** Subcommands that take --no-verify (which skips the hooks that guard the work). */
const VERIFYING = new Set(["commit", "merge", "pull", "push", "rebase", "am"]);

/**
 * Whether a word made at run time at index `at` (of the words after "git") could change the
 * call's class: in git's own options or as the subcommand it could be anything; after a
 * subcommand whose class no option moves, it is only an operand or a harmless option.
 */
export function gitWordMatters(args: Word[], at: number): boolean {
  const global = gitGlobal(args);
  if (at <= global.at) return true;
  const name = args[global.at].text;
  const entry = Object.hasOwn(GIT_SUBCOMMANDS, name) ? GIT_SUBCOMMANDS[name] : undefined;
  return entry === undefined || typeof entry !== "string" || VERIFYING.has(name);
}

/** Built-in diff and merge tools: a name not here is a command from the configuration. */
const GIT_TOOLS = new Set(
  "araxis bc bc3 bc4 codecompare deltawalker diffmerge diffuse ecmerge emerge examdiff guiffy gvimdiff gvimdiff1 gvimdiff2 gvimdiff3 kdiff3 kompare meld nvimdiff nvimdiff1 nvimdiff2 nvimdiff3 opendiff p4merge smerge tkdiff tortoisemerge vimdiff vimdiff1 vimdiff2 vimdiff3 vscode winmerge xxdiff".split(
    " ",
  ),
);

/** difftool and mergetool: -t names a tool (a built-in one, or a command of the configuration), -x a command. */
function toolStarts(rest: Word[]): Started[] {
  const out: Started[] = [];
  for (let i = 0; i < rest.length; i++) {
    const w = rest[i].text;
    let tool: Word | undefined;
    if (w === "-t" || w === "--tool") tool = rest[i + 1] ?? MISSING;
    else if (w.startsWith("--tool=")) tool = { ...rest[i], text: w.slice(7) };
    else if (/^-t./.test(w)) tool = { ...rest[i], text: w.slice(2) };
    if (tool !== undefined && (!tool.known || !GIT_TOOLS.has(tool.text))) out.push(unreadable);
  }
  return [...out, ...scripts(rest, ["-x"], ["extcmd"])];
}

/** clone's configuration for the new repository (-c) and its template folder (hooks that run at checkout). */
function cloneStarts(rest: Word[]): Started[] {
  const out: Started[] = [];
  for (let i = 0; i < rest.length; i++) {
    const t = rest[i].text;
    if (t === "-c" || t === "--config") out.push(...configStarts(rest[++i]));
    else if (t.startsWith("--config=")) out.push(...configStarts({ ...rest[i], text: t.slice(9) }));
    else if (longPrefix(t, ["template"], 3)) out.push(unreadable);
  }
  return out;
}

/** grep -O: the pager's value is attached ("-Oless", "--open-files-in-pager=less"), being optional. */
function pagerStarts(rest: Word[]): Started[] {
  return rest.flatMap((w): Started[] => {
    if (/^-O./.test(w.text)) return [{ kind: "script", text: { ...w, text: w.text.slice(2) } }];
    if (longPrefix(w.text, ["open-files-in-pager"], 3) && w.text.includes("="))
      return [{ kind: "script", text: { ...w, text: w.text.slice(w.text.indexOf("=") + 1) } }];
    return [];
  });
}

/** submodule foreach: one word is a shell command line, several a program and its arguments. */
function foreachStarts(rest: Word[]): Started[] {
  const at = rest.findIndex((w) => w.text === "foreach");
  if (at < 0) return [];
  const run = rest.slice(at + 1).filter((w) => !["--recursive", "-q", "--quiet"].includes(w.text));
  if (run.length === 1) return [{ kind: "script", text: run[0] }];
  return run.length > 1 ? [{ kind: "words", words: run }] : [];
}

/** What a git subcommand starts from its own options and operands. */
function subcommandStarts(command: string, rest: Word[]): Started[] {
  const texts = rest.map((w) => w.text);
  const firstOperand = texts.findIndex((w) => !w.startsWith("-"));
  switch (command) {
    case "clone":
      return [...scripts(rest, ["-u"], []), ...cloneStarts(rest)];
    case "fetch":
    case "pull":
    case "ls-remote":
      return scripts(rest, ["-u"], []);
    case "init":
    case "init-db":
      return texts.some((w) => longPrefix(w, ["template"], 3)) ? [unreadable] : [];
    case "rebase":
      // --exec is read with the options every subcommand may take.
      return scripts(rest, ["-x"], []);
    case "bisect":
      return texts[0] === "run" ? [{ kind: "words", words: rest.slice(1) }] : [];
    case "submodule":
      return foreachStarts(rest);
    case "difftool":
    case "mergetool":
      return toolStarts(rest);
    case "grep":
      return pagerStarts(rest);
    case "send-email":
      return [
        ...scripts(rest, [], ["to-cmd", "cc-cmd", "header-cmd", "sendmail-cmd"]),
        ...(texts.some((w) => longPrefix(w, ["smtp-server"], 7) && w.includes("/")) ? [unreadable] : []),
      ];
    case "merge-index":
      // The program runs for each unmerged file, with names and object ids the line does not show.
      return firstOperand < 0 ? [] : [{ kind: "words", words: [rest[firstOperand], MISSING] }];
    case "for-each-repo":
      return firstOperand < 0 ? [] : gitStarts(rest.slice(firstOperand));
    default:
      return [];
  }
}

/** What a git call starts: commands named in -c values, in options (--upload-pack, --exec, -x), and by subcommands. */
export function gitStarts(args: Word[]): Started[] {
  const global = gitGlobal(args);
  const out = global.configs.flatMap(configStarts);
  if (global.opaque) out.push(unreadable);
  if (global.at >= args.length) return out;
  const rest = args.slice(global.at + 1);
  out.push(...scripts(rest, [], ["upload-pack", "receive-pack", "exec", "upload-archive"]));
  out.push(...subcommandStarts(args[global.at].text, rest));
  return out;
}
