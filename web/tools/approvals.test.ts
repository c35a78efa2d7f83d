import { afterEach, describe, expect, it } from "vitest";
import {
  applyApprovalMode,
  approvalModes,
  autoApproves,
  DESTRUCTIVE_PATTERNS,
  firstCommandWord,
  isDestructiveCommand,
  isSessionAllowed,
  isSimpleCommand,
  normaliseCommand,
  sessionAllowKey,
  sessionAllowList,
  setApprovalMode,
  type ApprovalRequest,
} from "./approvals";

afterEach(() => {
  approvalModes.clear();
  sessionAllowList.clear();
});

describe("destructive commands", () => {
  it("has the 28 patterns", () => {
    expect(DESTRUCTIVE_PATTERNS).toHaveLength(28);
  });

  // [command line, destructive?]
  const cases: [string, boolean][] = [
    ["rm -rf build", true],
    ["RM -RF build", true],
    ["rm build/a.txt", false],
    ["rm 'x' \"-rf\"", true],
    ["rm^ -rf x", true],
    ["r\\m -rf x", true],
    ["\\rm -fr x", true],
    ["/bin/rm -r x", true],
    ["x && rm --force y", true],
    ["C:\\tools\\rm.exe -r x", false], // on Linux the shell reads C:toolsrm.exe
    ["echo rm -rf x", true],
    ["npm test", false],
    ["Remove-Item -Recurse x", true],
    ["del /s /q out", true],
    ["rmdir -r out", true],
    ["rimraf dist", true],
    ["shred secret.txt", true],
    ["mkfs.ext4 /dev/sdb1", true],
    ["wipefs -a /dev/sdb", true],
    ["format c:", true],
    ["FORMAT C:", true],
    ["formatter c:", false],
    ["dd if=/dev/zero of=/dev/sda", true],
    ["dd if=a.img", false],
    ["find . -name '*.o' -delete", true],
    ["find . -exec rm {} +", true],
    ["find . -name x", false],
    ["robocopy a b /MIR", true],
    ["chmod -R 777 .", true],
    ["chmod 755 run.sh", false],
    ["git reset --hard HEAD", true],
    ["GIT RESET --HARD", false],
    ["git reset --soft HEAD~1", false],
    ["git clean -fd", true],
    ["git checkout -- a.txt", true],
    ["git checkout .", true],
    ["git checkout -b topic", false],
    ["git switch --discard-changes main", true],
    ["git restore a.txt", true],
    ["git restore --staged a.txt", false],
    ["git restore --staged --worktree a.txt", true],
    ["git push --force origin main", true],
    ["git push origin +main", true],
    ["git push origin :old", true],
    ["git push origin main", false],
    ["git branch -D topic", true],
    ["git branch -d topic", false],
    ["git stash drop", true],
    ["git commit --no-verify -m x", true],
    ["git filter-branch --all", true],
    ["DROP TABLE users", true],
    ["truncate table logs", true],
    ["DELETE FROM users;", true],
    ["DELETE FROM users WHERE id = 1", false],
    ["php artisan migrate:fresh", true],
    ["rails db:drop", true],
    ["dropdb app", true],
    ["docker system prune -a", true],
    ["docker volume rm data", true],
    ["docker compose down -v", true],
    ["docker compose down", false],
    ["kubectl -n x delete pod y", true],
    ["terraform destroy", true],
    ["gh repo delete me/x", true],
    ["npm publish", true],
    ["reg delete HKCU\\x", true],
    ["vssadmin delete shadows /all", true],
    // The shell joins a backslash and a line break (also CR LF) and drops other backslashes.
    ["rm \\\n -rf victim", true],
    ["rm \\\r\n -rf victim", true],
    ["rm -r\\\nf victim", true],
    ["rm \\-rf victim", true],
    ["chmod 7\\77 x", true],
    ["git push origin \\+main", true],
    ["rm \\\n victim", false],
    ["echo a \\\n b", false],
    ["printf a\\nb", false],
  ];
  it.each(cases)("%s → %s", (line, destructive) => {
    expect(isDestructiveCommand(line)).toBe(destructive);
  });
});

describe("simple commands", () => {
  // [command line, simple?]
  const cases: [string, boolean][] = [
    ["npm test", true],
    ["Git status", true],
    ["  ls -la src  ", true],
    ["npm test && npm run build", false],
    ["cat a | grep b", false],
    ["echo $HOME", false],
    ["echo a > b", false],
    ["ls\nrm x", false],
    ["git push --force", false],
    ["cmd /c dir", false],
    ["C:\\Windows\\System32\\cmd.exe /c dir", false],
    ['"powershell" -c ls', false],
    ["sh -c ls", false],
    ["/bin/bash script.sh", false],
    ["python3 -m pytest", false],
    ["python x.py", false],
    ["node build.js", false],
    ["npx vitest", false],
    ["perl -e 1", false],
    ["ruby x.rb", false],
    ["xargs rm", false],
    ["env A=1 make", false],
    ["sudo make install", false],
    ["nohup make", false],
    ["timeout 5 make", false],
    ["nice make", false],
    ["exec make", false],
    ["eval make", false],
    ["make", true],
    ["pythonista run", true],
    // Words that start another program, anywhere in the line.
    ["ls env", false],
    ["grep -r sh src", false],
    ["cat notes/bash", false],
    ["cat build.sh", true],
    ["command ls", false],
    ["busybox ls", false],
    ["/usr/bin/env ls", false],
    ["GIT_PAGER=./evil git log", false],
    ["LD_PRELOAD=./x.so ls", false],
    ["/bin/s? -c ls", false],
    ["rg --pre=bash x", false],
    // find: running and writing actions.
    ["find . -name x.txt", true],
    ["find . -maxdepth 0 -exec sh -c 'touch PWNED' {} +", false],
    ["find . -exec touch PWNED {} +", false],
    ["find . -execdir touch x {} +", false],
    ["find . -ok touch x {} +", false],
    ["find . -okdir touch x {} +", false],
    ["find . -name x -delete", false],
    ["find . -fprint out.txt", false],
    ["find . -fprint0 out.txt", false],
    ["find . -fls out.txt", false],
    ["f\\ind . -e'x'ec touch x {} +", false],
    // tar: programs run on archives and at checkpoints.
    ["tar -tf a.tar", true],
    ["tar -xzf a.tgz -C out", true],
    ["tar --checkpoint=1 --checkpoint-action=exec=touch\\ x -cf a.tar .", false],
    ["tar --to-command=touch -xf a.tar", false],
    ["tar --to-com=touch -xf a.tar", false],
    ["tar --use-compress-program=evil -xf a.tar", false],
    ["tar -I evil -xf a.tar", false],
    ["tar -xIevil -f a.tar", false],
    ["tar xIf evil a.tar", false],
    ["tar -F evil -cf a.tar .", false],
    ["tar --info-script=evil -cf a.tar .", false],
    // GNU sed: the e and w commands, the e and w flags of s, editing in place, scripts in files.
    ["sed -n s/a/b/p f", true],
    ["sed s/hello/world/g f", true],
    ["sed -n '/x/p' f", true],
    ["sed -e s/a/b/ -e 3q f", true],
    ["sed y/abc/xyz/ f", true],
    ["sed '/re/d' f", true],
    ["sed '1e touch x' f", false],
    ["sed e f", false],
    ["sed 's/a/touch x/e' f", false],
    ["sed 's/a/b/w out' f", false],
    ["sed 's/a/b/gw out' f", false],
    ["sed '/x/w out' f", false],
    ["sed '1W out' f", false],
    ["sed -i s/a/b/ f", false],
    ["sed -ni s/a/b/p f", false],
    ["sed --in-place=.bak s/a/b/ f", false],
    ["sed --in s/a/b/ f", false],
    ["sed -f script.sed f", false],
    ["sed -e s/a/b/ -e 1e f", false],
    ["sed -n -e'/x/{w out' -e'}' f", false],
    // awk: system(), programs from files, loaded extensions, output files.
    ["awk NF f", true],
    ["awk -F, -v n=1 NR==n f", true],
    ["awk 'BEGIN{system(\"touch x\")}'", false],
    ['awk BEGIN{system"touch"}', false],
    ["awk -f prog.awk f", false],
    ["gawk --load=evil NF f", false],
    ["awk -l evil NF f", false],
    ["awk '@include \"evil\"' f", false],
    ["gawk -o out.txt NF f", false],
    // git: configuration on the command line, other exec paths, aliases and program options.
    ["git status", true],
    ["git log --oneline -5", true],
    ["git -C sub diff", true],
    ["git push", true],
    ["git -c core.pager=touch\\ x log", false],
    ["git -ccore.pager=x log", false],
    ["git --config-env=core.pager=X log", false],
    ["git --exec-path=/tmp/x status", false],
    ["git st", false],
    ["git config core.pager x", false],
    ["git fetch --upload-pack=touch\\ x origin", false],
    ["git clone -u evil src dst", false],
    ["git diff --ext-diff", false],
    ["git grep -Ovim x", false],
    ["git archive --exec=evil HEAD", false],
    ["git rebase -x make main", false],
    ["git help -w log", false],
    ["xargs touch", false],
  ];
  it.each(cases)("%s → %s", (line, simple) => {
    expect(isSimpleCommand(line)).toBe(simple);
  });

  it("first word and normalisation", () => {
    expect(firstCommandWord("  git\tstatus ")).toBe("git");
    expect(firstCommandWord("   ")).toBe("");
    expect(normaliseCommand(" a  \t'b'  \"c\"^`d`\\e\nf ")).toBe("a b cde\nf");
    expect(normaliseCommand("a\\ b\\1")).toBe("a\\ b\\1");
    expect(normaliseCommand("rm \\\n  -rf\\\r\nx")).toBe("rm -rfx");
  });
});

describe("approval decision", () => {
  const command = (line: string): ApprovalRequest => ({ kind: "command", command: line, cwd: "/w" });
  const write: ApprovalRequest = { kind: "write", path: "a", before: null, after: "x" };
  const memory: ApprovalRequest = { kind: "memory", action: "add", scope: "global", text: "x" };
  const mcp: ApprovalRequest = { kind: "mcp", server: "fs", tool: "read", args: {} };

  it("auto mode lets everything through but destructive commands and memory", () => {
    expect(autoApproves("c", command("npm test"))).toBe(false);
    setApprovalMode("c", "auto");
    expect(autoApproves("c", command("npm test"))).toBe(true);
    expect(autoApproves("c", write)).toBe(true);
    expect(autoApproves("c", mcp)).toBe(true);
    expect(autoApproves("c", command("git reset --hard HEAD"))).toBe(false);
    expect(autoApproves("c", memory)).toBe(false);
  });

  it("allow-list keys cover simple commands and MCP tools only", () => {
    expect(sessionAllowKey(command("Git status"))).toBe("cmd:git");
    expect(sessionAllowKey(command("npm test && npm run build"))).toBeUndefined();
    expect(sessionAllowKey(mcp)).toBe("mcp:fs/read");
    expect(sessionAllowKey(write)).toBeUndefined();
    expect(sessionAllowKey(memory)).toBeUndefined();
    sessionAllowList.add("cmd:git");
    expect(isSessionAllowed(command("git push"))).toBe(true);
    expect(isSessionAllowed(command("git push --force"))).toBe(false);
    // Allowing find for a search does not allow a find that runs programs.
    sessionAllowList.add("cmd:find");
    expect(isSessionAllowed(command("find . -name x.txt"))).toBe(true);
    expect(isSessionAllowed(command("find . -maxdepth 0 -exec sh -c 'touch PWNED' {} +"))).toBe(false);
  });

  it("auto mode asks for a removal hidden behind a line continuation", () => {
    setApprovalMode("c", "auto");
    expect(autoApproves("c", command("rm \\\n -rf victim"))).toBe(false);
  });

  it("applies the session mode to a chat record", () => {
    const chat = { id: "c", approval: "auto" as const, title: "t" };
    expect(applyApprovalMode(chat)).toBe(chat);
    setApprovalMode("c", "ask");
    expect(applyApprovalMode(chat)).toEqual({ id: "c", title: "t" });
    setApprovalMode("c", "auto");
    expect(applyApprovalMode({ id: "c" })).toEqual({ id: "c", approval: "auto" });
  });
});
