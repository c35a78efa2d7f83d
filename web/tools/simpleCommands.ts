// The programs, and their options, known neither to start another program nor to write a file.
// A command is simple only when its program is here and every option it gives is listed for it;
// an option the table does not know makes it not simple. Long options are taken only when
// written in full (a GNU prefix could stand for an option missing here).

import { awkRunsOrWrites, sedRunsOrWrites } from "./sedAwkArgs";
import { programName } from "./destructiveRules";

interface Options {
  /** Short options without an argument. */
  flags?: string;
  /** Short options taking an argument (the rest of the word or the next word). */
  args?: string;
  /** Long options without an argument, space-separated. */
  long?: string;
  /** Long options taking an argument ("--name=value" or "--name value"). */
  longArgs?: string;
  /** The most operands; unlimited when absent. */
  operands?: number;
  /** "-5" as a count (head, tail, git log). */
  digits?: boolean;
}

interface ProgramOptions {
  flags: Set<string>;
  args: Set<string>;
  long: Set<string>;
  longArgs: Set<string>;
  operands: number;
  digits: boolean;
}

function optionsOf(o: Options): ProgramOptions {
  const words = (text = "") => new Set(text.split(/\s+/).filter((w) => w !== ""));
  return {
    flags: new Set(o.flags ?? ""),
    args: new Set(o.args ?? ""),
    long: words(o.long),
    longArgs: words(o.longArgs),
    operands: o.operands ?? Infinity,
    digits: o.digits ?? false,
  };
}

/** True when every option is listed and the operands are within bounds. */
function fits(s: ProgramOptions, args: readonly string[]): boolean {
  let operands = 0;
  let optionsEnd = false;
  for (let k = 0; k < args.length; k++) {
    const w = args[k];
    if (optionsEnd || w === "-" || !w.startsWith("-")) {
      operands++;
      continue;
    }
    if (w === "--") {
      optionsEnd = true;
      continue;
    }
    if (w.startsWith("--")) {
      const eq = w.indexOf("=");
      const name = eq < 0 ? w.slice(2) : w.slice(2, eq);
      if (s.longArgs.has(name)) {
        if (eq < 0) k++;
        continue;
      }
      if (s.long.has(name) && eq < 0) continue;
      return false;
    }
    if (s.digits && /^-\d+$/.test(w)) continue;
    for (let j = 1; j < w.length; j++) {
      const letter = w[j];
      if (s.flags.has(letter)) continue;
      if (s.args.has(letter)) {
        if (j === w.length - 1) k++;
        break;
      }
      return false;
    }
  }
  return operands <= s.operands;
}

const GREP = optionsOf({
  flags: "EFGPiyvwxclLoqsbHhnTZzUraRI0123456789",
  args: "efmABCdD",
  long: "extended-regexp fixed-strings basic-regexp perl-regexp ignore-case no-ignore-case invert-match word-regexp line-regexp count color colour files-without-match files-with-matches only-matching quiet silent no-messages byte-offset with-filename no-filename line-number initial-tab null null-data text recursive dereference-recursive line-buffered",
  longArgs:
    "regexp file max-count label after-context before-context context binary-files devices directories exclude exclude-from exclude-dir include color colour group-separator",
});

const SUMS = optionsOf({ flags: "bctwz", long: "binary check tag text ignore-missing quiet status strict warn zero" });

const PROGRAMS: Record<string, ProgramOptions> = {
  ls: optionsOf({
    flags: "aAbBcCdDfFgGhHiklLmnNopqQrRsStuUvxXZ1",
    args: "IwT",
    long: "all almost-all author escape classify directory dired human-readable si dereference dereference-command-line dereference-command-line-symlink-to-dir inode literal numeric-uid-gid no-group hide-control-chars show-control-chars quote-name recursive reverse size context group-directories-first full-time",
    longArgs:
      "block-size color format hide hyperlink ignore indicator-style quoting-style sort time time-style tabsize width",
  }),
  cat: optionsOf({
    flags: "AbeEnstTuv",
    long: "show-all number-nonblank number squeeze-blank show-ends show-tabs show-nonprinting",
  }),
  head: optionsOf({
    flags: "qvz",
    args: "nc",
    long: "quiet silent verbose zero-terminated",
    longArgs: "lines bytes",
    digits: true,
  }),
  tail: optionsOf({
    flags: "qvzfF",
    args: "ncs",
    long: "quiet silent verbose zero-terminated follow retry",
    longArgs: "lines bytes sleep-interval pid max-unchanged-stats",
    digits: true,
  }),
  wc: optionsOf({ flags: "clmwL", long: "bytes chars lines words max-line-length", longArgs: "total" }),
  pwd: optionsOf({ flags: "LP", operands: 0 }),
  cd: optionsOf({ flags: "LPe", operands: 1 }),
  whoami: optionsOf({ operands: 0 }),
  id: optionsOf({ flags: "gGnruzZ", long: "group groups name real user zero context" }),
  uname: optionsOf({
    flags: "asnrvmpio",
    long: "all kernel-name nodename kernel-release kernel-version machine processor hardware-platform operating-system",
    operands: 0,
  }),
  hostname: optionsOf({ flags: "AfisdyI", operands: 0 }),
  date: optionsOf({
    flags: "uR",
    args: "dr",
    long: "utc universal rfc-email",
    longArgs: "date reference",
    operands: 1,
  }),
  echo: optionsOf({ flags: "neE" }),
  printf: optionsOf({}),
  true: optionsOf({}),
  false: optionsOf({}),
  grep: GREP,
  egrep: GREP,
  fgrep: GREP,
  rg: optionsOf({
    flags: "iSsvwxclLnNHhoqauF0",
    args: "egtTmABCM",
    long: "ignore-case smart-case case-sensitive invert-match word-regexp line-regexp count files-with-matches files-without-match line-number no-line-number with-filename no-filename only-matching quiet hidden no-ignore fixed-strings files json vimgrep heading no-heading follow multiline stats sort-files null trim",
    longArgs:
      "regexp glob iglob type type-not max-count after-context before-context context max-depth max-columns sort sortr color colors threads max-filesize",
  }),
  tree: optionsOf({
    flags: "adfilpsughDFqNrtvUCAnJX",
    args: "LPIH",
    long: "noreport dirsfirst",
    longArgs: "filelimit charset",
  }),
  du: optionsOf({
    flags: "abcDhHklLmPsSx0",
    args: "dtB",
    long: "all apparent-size bytes total dereference-args human-readable si count-links dereference no-dereference separate-dirs summarize one-file-system null",
    longArgs: "max-depth threshold block-size exclude time time-style",
  }),
  df: optionsOf({
    flags: "ahHiklPT",
    args: "Btx",
    long: "all human-readable si inodes local portability print-type total",
    longArgs: "block-size type exclude-type output",
  }),
  stat: optionsOf({
    flags: "LftZ",
    args: "c",
    long: "dereference file-system terse",
    longArgs: "format printf cached",
  }),
  file: optionsOf({
    flags: "bhiLNnprsSkl0",
    args: "fmFeP",
    long: "brief mime mime-type mime-encoding dereference no-dereference keep-going raw special-files",
  }),
  sort: optionsOf({
    flags: "bdfgiMhnRrsuVcCz",
    args: "ktS",
    long: "ignore-leading-blanks dictionary-order ignore-case general-numeric-sort ignore-nonprinting month-sort human-numeric-sort numeric-sort random-sort reverse version-sort check merge stable unique zero-terminated",
    longArgs: "key field-separator buffer-size sort parallel",
  }),
  uniq: optionsOf({
    flags: "cdDiuz",
    args: "fsw",
    long: "count repeated ignore-case unique zero-terminated",
    longArgs: "skip-fields skip-chars check-chars",
    operands: 1,
  }),
  cut: optionsOf({
    flags: "snz",
    args: "bcdf",
    long: "complement only-delimited zero-terminated",
    longArgs: "bytes characters delimiter fields output-delimiter",
  }),
  tr: optionsOf({ flags: "cCdst", operands: 2 }),
  nl: optionsOf({ flags: "p", args: "bdfhilnsvw" }),
  od: optionsOf({ flags: "bcdfiloxsv", args: "AjNtSw" }),
  xxd: optionsOf({ flags: "aEipruCd", args: "cglosn", operands: 1 }),
  hexdump: optionsOf({ flags: "bcCdovx", args: "enfs" }),
  strings: optionsOf({ flags: "afw", args: "nte" }),
  base64: optionsOf({ flags: "di", args: "w", long: "decode ignore-garbage", longArgs: "wrap", operands: 1 }),
  sha1sum: SUMS,
  sha256sum: SUMS,
  sha512sum: SUMS,
  md5sum: SUMS,
  b2sum: SUMS,
  cksum: optionsOf({}),
  basename: optionsOf({ flags: "az", args: "s", long: "multiple zero", longArgs: "suffix" }),
  dirname: optionsOf({ flags: "z" }),
  realpath: optionsOf({ flags: "eLmPqsz", longArgs: "relative-to relative-base" }),
  readlink: optionsOf({ flags: "efmnqsvz" }),
  which: optionsOf({ flags: "a" }),
  type: optionsOf({ flags: "afptP" }),
  seq: optionsOf({ flags: "w", args: "fs" }),
  diff: optionsOf({
    flags: "abBcdeEfilnNpqrsStTuwyZ",
    args: "CUDFIWxX",
    long: "brief report-identical-files side-by-side ignore-case text recursive new-file unified context ignore-all-space ignore-space-change ignore-blank-lines strip-trailing-cr minimal no-dereference",
    longArgs: "exclude label width color",
  }),
  cmp: optionsOf({ flags: "blsv", args: "in" }),
  ps: optionsOf({ flags: "aAcdefFHjlLmMTvwxyZ", args: "opCgGtuUq" }),
  env: optionsOf({ flags: "0", operands: 0 }),
  printenv: optionsOf({ flags: "0" }),
  uptime: optionsOf({ flags: "ps", operands: 0 }),
  free: optionsOf({ flags: "bkmghltwv", operands: 0 }),
  nproc: optionsOf({ long: "all", operands: 0 }),
  jq: optionsOf({
    flags: "nrjacsSeCMR",
    long: "null-input raw-output join-output ascii-output compact-output slurp sort-keys exit-status color-output monochrome-output raw-input tab raw-output0",
    longArgs: "indent",
  }),
  node: optionsOf({ flags: "v", long: "version", operands: 0 }),
  npm: optionsOf({ flags: "v", long: "version", operands: 0 }),
  python: optionsOf({ flags: "V", long: "version", operands: 0 }),
  python3: optionsOf({ flags: "V", long: "version", operands: 0 }),
};

/** find's tests and the actions that only print. */
const FIND_WORDS = new Set(
  "-name -iname -path -ipath -wholename -iwholename -regex -iregex -lname -ilname -type -xtype -maxdepth -mindepth -mtime -mmin -atime -amin -ctime -cmin -newer -size -empty -user -group -uid -gid -nouser -nogroup -perm -links -inum -samefile -readable -writable -executable -print -print0 -printf -prune -quit -ls -not -a -o -and -or -true -false -depth -follow -xdev -mount -noleaf -daystart -regextype -fstype -used ! ( ) , -L -P -H".split(
    " ",
  ),
);
const FIND_TAKES = new Set(
  "-name -iname -path -ipath -wholename -iwholename -regex -iregex -lname -ilname -type -xtype -maxdepth -mindepth -mtime -mmin -atime -amin -ctime -cmin -newer -size -user -group -uid -gid -perm -links -inum -samefile -printf -regextype -fstype -used".split(
    " ",
  ),
);

function findFits(args: readonly string[]): boolean {
  for (let k = 0; k < args.length; k++) {
    const w = args[k];
    if (!w.startsWith("-") && !"!(),".includes(w)) continue;
    if (!FIND_WORDS.has(w)) return false;
    if (FIND_TAKES.has(w)) k++;
  }
  return true;
}

/** tar only listing an archive. */
const TAR = optionsOf({
  flags: "tvzjJaw",
  args: "f",
  long: "list verbose gzip bzip2 xz zstd auto-compress",
  longArgs: "file",
});

function tarFits(args: readonly string[]): boolean {
  const first = args[0] ?? "";
  // The old form without a dash: "tar tvf a.tar".
  const words = /^[a-zA-Z]+$/.test(first) ? [`-${first}`, ...args.slice(1)] : args;
  const listing = words.some((w) => w === "--list" || (/^-[a-zA-Z]+$/.test(w) && w.includes("t")));
  return listing && fits(TAR, words);
}

const LOGLIKE = optionsOf({
  flags: "pusSGLnNqvz",
  args: "n",
  long: "oneline graph decorate no-decorate all stat shortstat numstat name-only name-status patch no-patch reverse no-merges merges first-parent abbrev-commit relative-date follow color no-color summary raw cached staged word-diff ignore-all-space ignore-space-change minimal full-history simplify-merges branches tags remotes show-signature no-renames check quiet exit-code",
  longArgs:
    "pretty format since until after before author committer grep max-count skip date decorate abbrev unified stat-width diff-filter",
  digits: true,
});

const GIT_COMMANDS: Record<string, ProgramOptions> = {
  status: optionsOf({
    flags: "sbvz",
    long: "short branch long verbose show-stash ahead-behind no-ahead-behind column no-column renames no-renames porcelain",
    longArgs: "untracked-files ignored ignore-submodules",
  }),
  log: LOGLIKE,
  show: LOGLIKE,
  diff: LOGLIKE,
  shortlog: optionsOf({ flags: "nse", long: "numbered summary email" }),
  blame: optionsOf({ flags: "lstfnsewc", args: "LC", long: "porcelain line-porcelain show-name show-number" }),
  branch: optionsOf({
    flags: "avrl",
    long: "all verbose remotes list show-current no-color color",
    longArgs: "contains no-contains merged no-merged sort format points-at",
    operands: 0,
  }),
  "rev-parse": optionsOf({
    flags: "q",
    long: "abbrev-ref show-toplevel git-dir is-inside-work-tree verify symbolic-full-name show-prefix show-cdup absolute-git-dir short",
  }),
  "ls-files": optionsOf({
    flags: "cdmoiskuvtfz",
    args: "xX",
    long: "cached deleted modified others ignored stage unmerged killed exclude-standard directory full-name",
    longArgs: "exclude exclude-from",
  }),
  "ls-tree": optionsOf({ flags: "rdtlz", long: "name-only full-name full-tree" }),
  remote: optionsOf({ flags: "v", long: "verbose", operands: 0 }),
  describe: optionsOf({ long: "tags always all long dirty contains", longArgs: "abbrev match exclude" }),
  tag: optionsOf({ flags: "ln", long: "list", longArgs: "sort contains merged", operands: 0 }),
  "cat-file": optionsOf({ flags: "tpse" }),
  "show-ref": optionsOf({ long: "heads tags head verify" }),
  "merge-base": optionsOf({ long: "all is-ancestor" }),
  "rev-list": LOGLIKE,
  "count-objects": optionsOf({ flags: "vH" }),
  "check-ignore": optionsOf({ flags: "qvn" }),
  version: optionsOf({ operands: 0 }),
};

/** Programs whose every use the tables above can tell apart: none starts a command it is given. */
export const PROGRAMS_KNOWN_HARMLESS: ReadonlySet<string> = new Set([
  ...Object.keys(PROGRAMS),
  "find",
  "tar",
  "git",
  "date",
  "sed",
]);

function gitFits(args: readonly string[]): boolean {
  let k = 0;
  for (; k < args.length && args[k].startsWith("-"); k++) {
    const w = args[k];
    if (w === "-C") k++;
    else if (!["--no-pager", "-P", "--no-optional-locks", "--literal-pathspecs", "--version"].includes(w)) return false;
  }
  const command = args[k];
  if (command === undefined) return args.includes("--version");
  const s = GIT_COMMANDS[command];
  return s !== undefined && fits(s, args.slice(k + 1));
}

/** True when the program (as written) and every option it is given are known to be harmless. */
export function allowedWords(words: readonly string[]): boolean {
  if (words.length === 0) return false;
  const program = programName(words[0]);
  const args = words.slice(1);
  switch (program) {
    case "find":
      return findFits(args);
    case "tar":
      return tarFits(args);
    case "git":
      return gitFits(args);
    case "date":
      // An operand other than "+FORMAT" sets the clock.
      return args.every((w) => w.startsWith("-") || w.startsWith("+")) && fits(PROGRAMS.date, args);
    case "sed":
      return !sedRunsOrWrites([...args]);
    case "awk":
    case "gawk":
    case "mawk":
      return !awkRunsOrWrites([...args]);
    default: {
      const s = Object.hasOwn(PROGRAMS, program) ? PROGRAMS[program] : undefined;
      return s !== undefined && fits(s, args);
    }
  }
}
