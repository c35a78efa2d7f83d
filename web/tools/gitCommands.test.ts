import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { GIT_SUBCOMMANDS, gitClassOf, gitTableSize, revisionShaped, type GitClass } from "./gitCommands";

/** The installed git's subcommands, or none when git is missing. */
function installedSubcommands(): string[] {
  try {
    return execFileSync("git", ["--list-cmds=main"], { encoding: "utf8" }).split("\n").filter(Boolean);
  } catch {
    return [];
  }
}

describe("git by subcommand", () => {
  it("classifies every subcommand of the installed git", () => {
    const installed = installedSubcommands();
    expect(installed.length, "git --list-cmds=main").toBeGreaterThan(100);
    const missing = installed.filter((name) => !Object.hasOwn(GIT_SUBCOMMANDS, name));
    expect(missing).toEqual([]);
    const size = gitTableSize();
    console.log(`git subcommands per class (without options): ${JSON.stringify(size)}`);
    expect(size.reads + size.keeps + size.discards + size.unreadable).toBe(Object.keys(GIT_SUBCOMMANDS).length);
  });

  // [git's words after "git", class]: each option that moves a subcommand beside the plain form.
  const CLASSES: [string, GitClass][] = [
    ["status", "reads"],
    ["log --oneline", "reads"],
    ["reflog", "reads"],
    ["reflog expire --expire=now --all", "discards"],
    ["stash", "keeps"],
    ["stash list", "reads"],
    ["stash drop", "discards"],
    ["stash clear", "discards"],
    ["reset --soft HEAD~1", "keeps"],
    ["reset --keep HEAD~1", "keeps"],
    ["reset --hard", "discards"],
    ["reset --ha", "discards"],
    ["clean -n", "reads"],
    ["clean --dry-run -d", "reads"],
    ["clean -d", "discards"],
    ["clean -i", "discards"],
    ["prune --dry-run", "reads"],
    ["prune", "discards"],
    ["gc", "keeps"],
    ["gc --prune=now", "discards"],
    ["repack -A -d", "keeps"],
    ["repack -ad", "discards"],
    ["branch topic", "keeps"],
    ["branch -d topic", "keeps"],
    ["branch -D topic", "discards"],
    ["branch -M old new", "discards"],
    ["tag v1", "keeps"],
    ["tag -d v1", "discards"],
    ["push origin main", "keeps"],
    ["push --force-with-lease", "discards"],
    ["push origin :old", "discards"],
    ["commit -m x", "keeps"],
    ["commit -n -m x", "discards"],
    ["merge topic", "keeps"],
    ["merge --abort", "discards"],
    ["cherry-pick --abort", "discards"],
    ["am --abort", "discards"],
    ["restore --staged a", "keeps"],
    ["restore a", "discards"],
    ["restore -SW a", "discards"],
    ["switch main", "keeps"],
    ["switch --discard-changes main", "discards"],
    ["rm --cached a", "keeps"],
    ["rm -f --cached a", "keeps"],
    ["rm -rf a", "discards"],
    ["read-tree -m -u HEAD", "keeps"],
    ["read-tree -u --reset HEAD", "discards"],
    ["checkout-index -a", "keeps"],
    ["checkout-index -fa", "discards"],
    ["worktree list", "reads"],
    ["worktree remove w", "keeps"],
    ["worktree remove -f w", "discards"],
    ["submodule update --init", "keeps"],
    ["submodule update --force", "discards"],
    ["submodule deinit -f x", "discards"],
    ["update-ref refs/heads/x HEAD", "keeps"],
    ["update-ref -d refs/heads/x", "discards"],
    ["config --get user.name", "reads"],
    ["config user.name Me", "keeps"],
    ["config alias.x '!ls'", "unreadable"],
    ["config core.hooksPath hooks", "unreadable"],
    ["for-each-repo --config=maintenance.repo gc", "keeps"],
    ["for-each-repo --config=maintenance.repo clean -fd", "discards"],
    ["-c user.name=x commit -m x", "keeps"],
    ["-c alias.x=!ls x", "unreadable"],
    ["--exec-path=./bin status", "unreadable"],
    ["--no-pager -C sub log", "reads"],
    ["lfs pull", "unreadable"],
    ["instaweb", "unreadable"],
    ["", "reads"],
  ];

  it.each(CLASSES)("git %s → %s", (words, expected) => {
    expect(gitClassOf(words.split(" ").filter(Boolean))).toBe(expected);
  });

  // One operand of git checkout: a branch when a ref of that name exists, else a path. A name
  // is taken for a branch only when its form says so.
  it.each([
    ["main", true],
    ["develop", true],
    ["-", true],
    ["HEAD~2", true],
    ["main^", true],
    ["@{-1}", true],
    ["a1b2c3d", true],
    ["origin/main", true],
    ["feature/login", true],
    ["v1.2.0", true],
    ["notes.md", false],
    ["src", false],
    ["Makefile", false],
    ["my-topic", false],
    [":/notes.md", false],
    ["*.md", false],
    ["", false],
  ])("checkout %j is taken for a branch → %s", (name, branch) => {
    expect(revisionShaped(name)).toBe(branch);
    expect(gitClassOf(["checkout", name])).toBe(branch ? "keeps" : "discards");
  });
});
