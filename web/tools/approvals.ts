// What the model may do without asking: the approval requests, the per-chat approval mode,
// the allow list kept until the program closes, and the destructive- and simple-command tests.

import { ApprovalModes, type ApprovalMode } from "./approvalModes";
import { shellWords, wordsRunOrWrite } from "./commandArgs";

export { ApprovalModes, type ApprovalMode } from "./approvalModes";

export type ApprovalRequest = (
  | { kind: "write"; path: string; before: string | null; after: string }
  | { kind: "command"; command: string; cwd: string }
  | { kind: "mcp"; server: string; tool: string; args: unknown }
  | {
      kind: "memory";
      action: "add" | "update" | "remove";
      scope: "global" | "project";
      text: string;
      previous?: string;
    }
) & { agent?: string };

/** The approval function of a turn: true lets the step go ahead. */
export type ConfirmFn = (request: ApprovalRequest) => Promise<boolean>;

/**
 * The program's own approval modes, which its chat-run service holds (see `createChatRuns`);
 * the functions below read them unless they are given other modes.
 */
export const approvalModes = new ApprovalModes();

/** Keys allowed until the program closes: "mcp:<server>/<tool>" and "cmd:<first word>". */
export const sessionAllowList = new Set<string>();

export function approvalModeOf(chatId: string, modes: ApprovalModes = approvalModes): ApprovalMode {
  return modes.modeOf(chatId);
}

export function setApprovalMode(chatId: string, mode: ApprovalMode, modes: ApprovalModes = approvalModes): void {
  modes.set(chatId, mode);
}

/** A copy of the chat carrying its mode, or the chat itself when the modes have none for it. */
export function applyApprovalMode<T extends { id: string; approval?: "auto" }>(
  chat: T,
  modes: ApprovalModes = approvalModes,
): T {
  return modes.apply(chat);
}

export function autoApproves(chatId: string, request: ApprovalRequest, modes: ApprovalModes = approvalModes): boolean {
  if (modes.modeOf(chatId) !== "auto" || request.kind === "memory") return false;
  return !(request.kind === "command" && isDestructiveCommand(request.command));
}

/**
 * A backslash and a line break (or CR LF) joined as the shell joins them, quotes, "^" and
 * backquotes removed (the shell drops them too), a backslash before a letter removed ("r\m"
 * runs rm), runs of blanks folded to one, trimmed. Other line breaks stay.
 */
export function normaliseCommand(text: string): string {
  return text
    .replace(/\\\r?\n/g, "")
    .replace(/["'^`]/g, "")
    .replace(/\\(?=[A-Za-z])/g, "")
    .replace(/[ \t]+/g, " ")
    .trim();
}

const START = String.raw`(?:^|[\s;&|({/\\])`;
const GAP = String.raw`[^;&|\n]*`;
const word = (names: string) => `${START}(?:${names})(?:\\.exe)?`;

/** Each pattern is searched anywhere in the normalised line. */
export const DESTRUCTIVE_PATTERNS: readonly RegExp[] = [
  new RegExp(String.raw`${word("rm")}\s(?:${GAP}\s)?(?:-\w*[rf]\w*|--recursive|--force|-rec\w*)`, "i"),
  new RegExp(String.raw`${word("remove-item|ri")}\s(?:${GAP}\s)?(?:-r\w*|-fo\w*)`, "i"),
  new RegExp(String.raw`${word("del|erase|rd|rmdir")}\s*${GAP}(?:\/[sq]\b|\s-r|\s-fo)`, "i"),
  new RegExp(String.raw`${word(String.raw`rimraf|shred|mkfs[.\w]*|diskpart|wipefs`)}(?:\s|$)`, "i"),
  new RegExp(String.raw`${word("format")}\s+[a-z]:`, "i"),
  new RegExp(String.raw`${word("dd")}\s(?:${GAP}\s)?(?:of=)`, "i"),
  new RegExp(String.raw`${word("find")}\s${GAP}(?:-delete\b|-exec(?:dir)?\s+rm\b)`, "i"),
  new RegExp(String.raw`${word("robocopy")}\s${GAP}\/(?:mir|purge|move?)\b`, "i"),
  new RegExp(String.raw`${word("chmod")}\s${GAP}\b777\b`, "i"),
  new RegExp(String.raw`${word("git")}\s${GAP}\breset\s(?:${GAP}\s)?--hard\b`),
  new RegExp(String.raw`${word("git")}\s${GAP}\bclean\s(?:${GAP}\s)?(?:-\w*f|--force)`),
  new RegExp(String.raw`${word("git")}\s${GAP}\bcheckout\s(?:${GAP}\s)?(?:--\s|-f\b|--force\b|\.(?:\s|$))`),
  new RegExp(String.raw`${word("git")}\s${GAP}\bswitch\s(?:${GAP}\s)?(?:-f\b|--force\b|--discard-changes\b)`),
  new RegExp(String.raw`${word("git")}\s${GAP}\brestore\s(?!--staged\s(?!${GAP}--worktree))`),
  new RegExp(
    String.raw`${word("git")}\s${GAP}\bpush\s(?:${GAP}\s)?(?:--force|--mirror|--delete|--prune|-\w*[fd]\b|\+\S|:\S)`,
  ),
  new RegExp(String.raw`${word("git")}\s${GAP}\bbranch\s(?:${GAP}\s)?-\w*D`),
  new RegExp(String.raw`${word("git")}\s${GAP}\bstash\s(?:drop|clear)\b`),
  new RegExp(
    String.raw`${word("git")}\s${GAP}(?:\bfilter-branch|\bfilter-repo|\breflog\sexpire|\bupdate-ref\s-d|--no-verify)\b`,
  ),
  /\bdrop\s(?:table|database|schema)\b/i,
  /\btruncate\stable\b/i,
  /\bdelete\sfrom\s[\w.]+\s*(?:;|$)/i,
  /\bmigrate\sreset\b|\bdb:(?:reset|drop|wipe)\b|\bmigrate:(?:fresh|reset)\b|\bdropdb\s/i,
  /\bdocker\s(?:system|volume|image|container|builder)\sprune\b|\bdocker\svolume\srm\b/i,
  /\bdocker[ -]compose\s[^;&|\n]*\bdown\s[^;&|\n]*(?:-v\b|--volumes)/i,
  /\bkubectl\s[^;&|\n]*\bdelete\b|\bterraform\s[^;&|\n]*\bdestroy\b|\bgh\s(?:repo|release)\sdelete\b/i,
  /\b(?:npm|pnpm|yarn|cargo|bun)\s(?:publish|unpublish)\b/i,
  new RegExp(String.raw`${word("reg")}\sdelete\b`, "i"),
  /\bvssadmin\s[^;&|\n]*delete\b/i,
];

export function isDestructiveCommand(line: string): boolean {
  const text = normaliseCommand(line);
  // Also as the shell reads every other backslash: "\-rf" is "-rf", "7\77" is 777.
  const unescaped = text.replace(/\\(.)/g, "$1");
  return DESTRUCTIVE_PATTERNS.some((pattern) => pattern.test(text) || pattern.test(unescaped));
}

export function firstCommandWord(line: string): string {
  const trimmed = line.trim();
  return trimmed === "" ? "" : trimmed.split(/\s+/)[0];
}

/** Characters that chain, redirect, expand or substitute: a line holding one is not simple. */
const SHELL_SYNTAX = /[&|<>;^%!`$()\r\n]/;

/** Interpreters and launchers, which run whatever follows them. */
const LAUNCHER =
  /^"?(?:.*[\\/])?(?:cmd|powershell|pwsh|bash|sh|zsh|wsl|start|call|for|if|forfiles|env|sudo|runas|python|python3|node|npx|perl|ruby|xargs|nohup|timeout|nice|exec|eval)(?:\.(?:exe|com))?"?$/i;

/**
 * True when nothing in the line can start another program or write a file beyond what its
 * program plainly does, so allowing its first word for the session is safe.
 */
export function isSimpleCommand(line: string): boolean {
  const t = line.trim();
  if (isDestructiveCommand(t) || SHELL_SYNTAX.test(t) || LAUNCHER.test(firstCommandWord(t))) return false;
  const words = shellWords(t);
  return words !== undefined && !wordsRunOrWrite(words);
}

export function sessionAllowKey(request: ApprovalRequest): string | undefined {
  if (request.kind === "mcp") return `mcp:${request.server}/${request.tool}`;
  if (request.kind === "command" && isSimpleCommand(request.command)) {
    return `cmd:${firstCommandWord(request.command).toLowerCase()}`;
  }
  return undefined;
}

export function isSessionAllowed(request: ApprovalRequest): boolean {
  const key = sessionAllowKey(request);
  return key !== undefined && sessionAllowList.has(key);
}
