import { linearRegexAny, type LinearRegex } from "./linearRegex";

// The fixed list of destructive patterns, searched over the command line's text once quotes,
// carets, backquotes, backslashes before letters and backslash-newlines are gone. A line they
// match is destructive whatever the shell parser reads in it: the parser only adds to them.

/** The command word opens the text or follows a blank, ";", "&", "|", "(", "{", "/" or "\". */
const START = String.raw`(?:^|[\s;&|({/\\])`;
/** Any run of characters that stays within the current command. */
const GAP = String.raw`[^;&|\n]*`;

interface Pattern {
  source: string;
  flags: "i" | "";
}

function word(names: string, rest: string, flags: "i" | ""): Pattern {
  return { source: `${START}(?:${names})(?:\\.exe)?${rest}`, flags };
}

function plain(re: RegExp): Pattern {
  return { source: re.source, flags: re.flags === "i" ? "i" : "" };
}

// "git restore" not followed by "--staged" and a blank, unless "--worktree" follows in the same command.
const RESTORE_TAIL = String.raw`(?!--staged\s(?!${GAP}--worktree))`;

const PATTERNS: readonly Pattern[] = [
  word("rm", String.raw`\s(?:${GAP}\s)?(?:-\w*[rf]\w*|--recursive|--force|-rec\w*)`, "i"),
  word("remove-item|ri", String.raw`\s(?:${GAP}\s)?(?:-r\w*|-fo\w*)`, "i"),
  word("del|erase|rd|rmdir", String.raw`\s*${GAP}(?:\/[sq]\b|\s-r|\s-fo)`, "i"),
  word(String.raw`rimraf|shred|mkfs[.\w]*|diskpart|wipefs`, String.raw`(?:\s|$)`, "i"),
  word("format", String.raw`\s+[a-z]:`, "i"),
  word("dd", String.raw`\s(?:${GAP}\s)?(?:of=)`, "i"),
  word("find", String.raw`\s${GAP}(?:-delete\b|-exec(?:dir)?\s+rm\b)`, "i"),
  word("robocopy", String.raw`\s${GAP}\/(?:mir|purge|move?)\b`, "i"),
  word("chmod", String.raw`\s${GAP}\b777\b`, "i"),
  word("git", String.raw`\s${GAP}\breset\s(?:${GAP}\s)?--hard\b`, ""),
  word("git", String.raw`\s${GAP}\bclean\s(?:${GAP}\s)?(?:-\w*f|--force)`, ""),
  word("git", String.raw`\s${GAP}\bcheckout\s(?:${GAP}\s)?(?:--\s|-f\b|--force\b|\.(?:\s|$))`, ""),
  word("git", String.raw`\s${GAP}\bswitch\s(?:${GAP}\s)?(?:-f\b|--force\b|--discard-changes\b)`, ""),
  word("git", String.raw`\s${GAP}\brestore\s${RESTORE_TAIL}`, ""),
  word("git", String.raw`\s${GAP}\bpush\s(?:${GAP}\s)?(?:--force|--mirror|--delete|--prune|-\w*[fd]\b|\+\S|:\S)`, ""),
  word("git", String.raw`\s${GAP}\bbranch\s(?:${GAP}\s)?-\w*D`, ""),
  word("git", String.raw`\s${GAP}\bstash\s(?:drop|clear)\b`, ""),
  word(
    "git",
    String.raw`\s${GAP}(?:\bfilter-branch|\bfilter-repo|\breflog\sexpire|\bupdate-ref\s-d|--no-verify)\b`,
    "",
  ),
  plain(/\bdrop\s(?:table|database|schema)\b/i),
  plain(/\btruncate\stable\b/i),
  plain(/\bdelete\sfrom\s[\w.]+\s*(?:;|$)/i),
  plain(/\bmigrate\sreset\b|\bdb:(?:reset|drop|wipe)\b|\bmigrate:(?:fresh|reset)\b|\bdropdb\s/i),
  plain(/\bdocker\s(?:system|volume|image|container|builder)\sprune\b|\bdocker\svolume\srm\b/i),
  plain(/\bdocker[ -]compose\s[^;&|\n]*\bdown\s[^;&|\n]*(?:-v\b|--volumes)/i),
  plain(/\bkubectl\s[^;&|\n]*\bdelete\b|\bterraform\s[^;&|\n]*\bdestroy\b|\bgh\s(?:repo|release)\sdelete\b/i),
  plain(/\b(?:npm|pnpm|yarn|cargo|bun)\s(?:publish|unpublish)\b/i),
  word("reg", String.raw`\sdelete\b`, "i"),
  plain(/\bvssadmin\s[^;&|\n]*delete\b/i),
];

/** The patterns as the page's own regular expressions (their definition; slow on long lines). */
export const DESTRUCTIVE_PATTERNS: readonly RegExp[] = PATTERNS.map((p) => new RegExp(p.source, p.flags));

// The same patterns searched in linear time. The lookahead after "git restore" is written out:
// the text there does not begin with "--staged" and a blank, or it does and "--worktree" follows.
const NOT_STAGED = ["", "-", "--", "--s", "--st", "--sta", "--stag", "--stage"]
  .map((head, i) => `${head}(?:$|[^${"--staged"[i].replace("-", "\\-")}])`)
  .join("|");
const LINEAR_RESTORE_TAIL = `(?:${NOT_STAGED}|--staged(?:$|\\S)|--staged\\s${GAP}--worktree)`;

const LINEAR_PATTERNS: LinearRegex = linearRegexAny(
  PATTERNS.map((p) => ({ source: p.source.replace(RESTORE_TAIL, LINEAR_RESTORE_TAIL), flags: p.flags })),
);

/**
 * The text the patterns search: backslash-newlines joined and a backslash before a letter
 * dropped (as the shell reads both), quotes, carets and backquotes removed, runs of spaces and
 * tabs made one space, trimmed. Other line breaks stay.
 */
export function normaliseCommand(text: string): string {
  // Each step copies the text only where it finds something to change: the backslash steps
  // are skipped when there is no backslash, and a lone space is left as it is.
  const joined = text.includes("\\") ? text.replace(/\\\r?\n/g, "").replace(/\\(?=[A-Za-z])/g, "") : text;
  return joined
    .replace(/["'^`]/g, "")
    .replace(/\t[ \t]*| [ \t]+/g, " ")
    .trim();
}

/** True when one of the destructive patterns matches the normalised line. */
export function isDestructiveCommand(line: string): boolean {
  const text = normaliseCommand(line);
  return LINEAR_PATTERNS.test(text);
}
