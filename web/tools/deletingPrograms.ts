// Deletion beyond the fixed list: the programs that delete the names they are given (judged when
// another program hands them many names: find -exec, xargs, parallel), the programs that
// destroy data whatever they are given, and the options that make an archiver or a copier
// delete (zip -m, 7z -sdel, rclone sync…).

import { cluster, longPrefix, programName } from "./optionWords";

/** Programs that delete, empty or move to the bin each name they are given. */
const DELETERS = new Set([
  "rm",
  "unlink",
  "rmdir",
  "shred",
  "truncate",
  "trash",
  "trash-put",
  "trash-rm",
  "srm",
  "wipe",
  "rimraf",
  "del",
  "erase",
  "rd",
  "remove-item",
  "ri",
]);

/** True when the command deletes what it is given: started for many names, it deletes them all. */
export function deletesItsNames(words: readonly string[]): boolean {
  const name = programName(words[0] ?? "").toLowerCase();
  if (DELETERS.has(name)) return true;
  // gio remove / gio trash; busybox and toybox carry rm as a subcommand.
  if (name === "gio") return ["remove", "trash"].includes(words[1] ?? "");
  return (name === "busybox" || name === "toybox") && deletesItsNames(words.slice(1));
}

/** truncate destroys data unless every size only grows the file (+N, >N, %N). */
function truncateShrinks(args: readonly string[]): boolean {
  const sizes: string[] = [];
  for (let i = 0; i < args.length; i++) {
    const w = args[i];
    if (w === "-r" || longPrefix(w, ["reference"], 3) || /^-[co]*r/.test(w)) return true;
    if (w === "-s" || w === "--size") sizes.push(args[++i] ?? "");
    else if (w.startsWith("--size=")) sizes.push(w.slice(7));
    else if (/^-[co]*s./.test(w)) sizes.push(w.slice(w.indexOf("s") + 1));
  }
  return sizes.length === 0 || sizes.some((s) => !/^[+>%]/.test(s));
}

/** zip's options that delete: -m (move into the archive), -d (delete entries), -FS (file sync). */
function zipDeletes(args: readonly string[]): boolean {
  return args.some((w) => {
    if (w.startsWith("--")) return longPrefix(w, ["move", "delete", "filesync"], 3);
    if (!w.startsWith("-") || w === "-") return false;
    const letters = w.slice(1);
    // -db, -dc, -dd, -dg, -ds, -du and -dv only display; a "d" ending a bundle deletes.
    return letters.includes("m") || letters === "FS" || /d(?![bcdgsuv])/.test(letters);
  });
}

const RCLONE_DELETES = new Set([
  "delete",
  "deletefile",
  "purge",
  "rmdir",
  "rmdirs",
  "cleanup",
  "sync",
  "move",
  "moveto",
  "bisync",
  "dedupe",
]);

/** True when the program with these arguments deletes or destroys data by itself. */
export function deletesData(program: string, args: readonly string[]): boolean {
  const name = programName(program).toLowerCase();
  const operands = args.filter((w) => !w.startsWith("-"));
  switch (name) {
    case "truncate":
      return truncateShrinks(args);
    case "srm":
    case "wipe":
    case "blkdiscard":
      return true;
    case "fallocate":
      return args.some((w) =>
        w.startsWith("--") ? longPrefix(w, ["punch-hole", "collapse-range", "zero-range"], 3) : cluster(w, "pcz"),
      );
    case "zip":
      return zipDeletes(args);
    case "7z":
    case "7za":
    case "7zr":
    case "7zz":
      return operands[0] === "d" || args.some((w) => w.toLowerCase() === "-sdel");
    case "rclone":
      return RCLONE_DELETES.has(operands[0] ?? "");
    default:
      return false;
  }
}
