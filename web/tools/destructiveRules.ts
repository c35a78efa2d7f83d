// What is destructive, judged on one command's words after the shell has read them: recursive or
// forced removal, formatting and wiping, dd to a target, find deleting, robocopy mirroring,
// chmod 777, the git operations that lose work, SQL that drops or empties a table, framework
// database resets, docker prunes, cluster and repository deletion, package publishing, registry
// and shadow-copy deletion. Options are read as the programs read them: GNU long-option prefixes,
// short options bundled, octal and symbolic modes.

import { deletesData } from "./deletingPrograms";
import { gitClassOf } from "./gitCommands";
import { longPrefix, optionWords, programName } from "./optionWords";

export { programName, longPrefix } from "./optionWords";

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
  if (name === "git") return gitClassOf(args) === "discards";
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
      return /^mkfs(?:\.[\w.]+)?$/.test(lower) || deletesData(name, args);
  }
}

/** Programs some rule above reads the options of: an argument they cannot read makes them unreadable. */
export function hasRule(program: string): boolean {
  const name = programName(program);
  if (name === "git") return true;
  return /^(?:rm|remove-item|ri|del|erase|rd|rmdir|format|dd|find|robocopy|chmod|docker|docker-compose|kubectl|terraform|gh|npm|pnpm|yarn|cargo|bun|reg|vssadmin|truncate|fallocate|zip|7z|7za|7zr|7zz|rclone)$/i.test(
    name,
  );
}
