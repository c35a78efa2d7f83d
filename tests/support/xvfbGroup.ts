// Ending a test's process group that runs under xvfb-run. A display server killed outright
// leaves its lock and socket in /tmp (and xvfb-run its authority folder), so every run of the
// suite would leave files behind; the display server is asked to end instead, and cleans up.
import { readdirSync, readFileSync, rmSync } from "node:fs";
import { basename, dirname } from "node:path";

interface Member {
  pid: number;
  argv: string[];
}

/** The live processes of a process group, with their command lines. */
export function groupMembers(group: number | undefined): Member[] {
  if (group === undefined) return [];
  const members: Member[] = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      // After the command name in parentheses: state, parent, process group.
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      if (Number(fields[2]) !== group) continue;
      const argv = readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0").filter(Boolean);
      members.push({ pid: Number(name), argv });
    } catch {
      // the process has gone meanwhile
    }
  }
  return members;
}

/** Kills the group, but lets its display server end on SIGTERM and removes xvfb-run's folder. */
export function endXvfbGroup(group: number | undefined): void {
  if (group === undefined) return;
  for (const { pid, argv } of groupMembers(group)) {
    const isDisplay = basename(argv[0] ?? "") === "Xvfb";
    try {
      process.kill(pid, isDisplay ? "SIGTERM" : "SIGKILL");
    } catch {
      // already gone
    }
    const authority = isDisplay ? argv[argv.indexOf("-auth") + 1] : undefined;
    if (authority && /\/xvfb-run\.[^/]+\/Xauthority$/.test(authority)) {
      rmSync(dirname(authority), { recursive: true, force: true });
    }
  }
}
