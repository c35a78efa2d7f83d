// The families of lines that once ran unasked although they delete: commands given inside
// another program's options or input, git's commands that discard work, names the line
// rebinds, deletion by programs another one starts and by options. Each destructive line sits
// beside a harmless neighbour that must stay unasked in mode "auto".
import { beforeAll, describe, expect, it } from "vitest";
import { EVERYDAY_COMMANDS } from "../../tests/support/everydayCommands";
import { FLOOR } from "../../tests/support/floorLines";
import { createCommandGuard, type CommandGuard } from "./commandGuard";
import { loadShellSyntax } from "./shellSyntax";

let guard: CommandGuard;
beforeAll(async () => {
  guard = createCommandGuard(await loadShellSyntax());
});

type Verdict = "destructive" | "ask" | "simple";

function verdictOf(line: string): Verdict {
  const v = guard.judge(line);
  if (v.destructive) return "destructive";
  return v.simple ? "simple" : "ask";
}

// The name of rm made at run time: no fixed pattern sees it.
const HIDDEN = "$(printf rm) -rf victim";

const FAMILIES: Record<string, [string, Verdict][]> = {
  "commands in an editor's options and input": [
    ["vim -es -c '!find build -delete' -c q", "destructive"],
    ["ex -s -c '!find build -delete' -c q", "destructive"],
    ["view -es '+!find build -delete' +q", "destructive"],
    [`vim -es -c '!${HIDDEN}' -c q`, "destructive"],
    ['vim -es \'+call delete("victim", "rf")\' +q', "destructive"],
    ["vim -es -S cleanup.vim", "destructive"],
    ["vim -s keys.txt notes.md", "destructive"],
    ["vim -u ./custom.vim notes.md", "destructive"],
    ["vim -es -c 'silent! %s/a/\\=system(\"ls\")/g' -c wq notes.md", "destructive"],
    ["vim -es -c 'norm dd' -c wq notes.md", "destructive"],
    ["vim -es -c 'w! victim/keep.txt' -c q notes.md", "destructive"],
    [`vim -es -c 'r!${HIDDEN}' -c q notes.md`, "destructive"],
    ["VIMINIT=':!find build -delete' vim -es -c q", "destructive"],
    ["vim -es notes.md <<'END'\n!find build -delete\nq\nEND", "destructive"],
    ["vim notes.md <<'END'\n:!ls\nEND", "destructive"],
    ["vim --version", "ask"],
    ["vim -es -c '%s/old/new/g' -c wq notes.md", "ask"],
    ["vim -u NONE -es -c 'set expandtab' -c wq notes.md", "ask"],
    ["printf '!find build -delete\\nq\\n' | ed -s README", "destructive"],
    [`printf '!${HIDDEN}\\nq\\n' | ed -s README`, "destructive"],
    ["printf 'w victim/keep.txt\\nq\\n' | ed -s README", "destructive"],
    ["cat commands.ed | ed -s README", "destructive"],
    ["printf ',s/old/new/g\\nw\\nq\\n' | ed -s README", "ask"],
    ["ed -s README <<'END'\na\n!rm -rf victim\n.\nw\nq\nEND", "ask"],
    ["emacs --batch --eval '(delete-file \"victim/keep.txt\")'", "destructive"],
    ["emacs -nw notes.md", "ask"],
    ["nvim -l cleanup.lua", "destructive"],
    ["nvim --headless -c 'qa!'", "ask"],
  ],
  "commands in a debugger's options and input": [
    ["gdb -q -batch -ex 'python import shutil; shutil.rmtree(\"build\")'", "destructive"],
    ["gdb -q -batch -x cleanup.gdb", "destructive"],
    ["gdb -batch -ex 'shell find build -delete'", "destructive"],
    [`gdb -batch -ex '!${HIDDEN}'`, "destructive"],
    ["gdb -batch -ex 'call system(\"ls\")' ./app", "destructive"],
    ["gdb -batch -ex 'set args -rf victim' -ex run /bin/rm", "destructive"],
    ["gdb -batch -ex run --args rm -rf victim", "destructive"],
    ["gdb -q ./app < commands.gdb", "destructive"],
    ["gdb -q -batch -ex 'python print(1)'", "ask"],
    ["gdb -batch -ex run -ex bt ./app", "ask"],
    ["lldb -o 'platform shell rm -rf victim' ./app", "destructive"],
    ["lldb -o run -o bt ./app", "ask"],
  ],
  "commands ssh, scp and sftp run here or there": [
    ["ssh -o ProxyCommand='find build -delete' h true", "destructive"],
    [`ssh -o 'ProxyCommand ${HIDDEN}' h true`, "destructive"],
    ["ssh -o LocalCommand='find build -delete' -o PermitLocalCommand=yes h true", "destructive"],
    ["ssh -F ./ssh_config h true", "destructive"],
    ["ssh h 'find build -delete'", "destructive"],
    [`ssh h '${HIDDEN}'`, "destructive"],
    ["ssh h <<'END'\nfind build -delete\nEND", "destructive"],
    ["cat script.sh | ssh h", "destructive"],
    [`scp -o ProxyCommand='${HIDDEN}' a.txt h:`, "destructive"],
    ["sftp -b batch.txt h", "destructive"],
    ["ssh -V", "ask"],
    ["ssh -o ProxyCommand='nc %h %p' h uptime", "ask"],
    ["scp a.txt h:/tmp/", "ask"],
  ],
  "programs named by a package manager's or runner's options": [
    ["npm --script-shell=./wipe.sh run hello", "destructive"],
    ["npm --script-shell ./wipe.sh test", "destructive"],
    ["npm_config_script_shell=./wipe.sh npm run hello", "destructive"],
    ["npm exec rimraf dist", "destructive"],
    ["npx rimraf dist", "destructive"],
    ["npm exec -c 'find build -delete'", "destructive"],
    ["uv run find build -delete", "destructive"],
    [`direnv exec . ${HIDDEN}`, "destructive"],
    ["npm --script-shell=bash run build", "ask"],
    ["npx -y create-vite@latest app", "ask"],
    ["uv run pytest -x", "ask"],
  ],
  "commands run later, in sessions or in containers": [
    ["echo 'find build -delete' | at now", "destructive"],
    [`echo '${HIDDEN}' | at now`, "destructive"],
    ["crontab -r", "destructive"],
    ["crontab jobs.txt", "destructive"],
    ["tmux new-session -d 'find build -delete'", "destructive"],
    ["screen -dmS job find build -delete", "destructive"],
    [`docker run --rm alpine sh -c '${HIDDEN}'`, "destructive"],
    ["at -f job.sh now", "ask"],
    ["crontab -l", "ask"],
    ["tmux ls", "ask"],
    ["screen -ls", "ask"],
    ['docker run --rm -v "$PWD":/w -w /w node:20 npm test', "ask"],
  ],
  "commands in git's options": [
    ["git grep --open-files-in-pager='find build -delete #' x", "destructive"],
    ["git grep -O'find build -delete #' x", "destructive"],
    ["git difftool -y --extcmd='find build -delete #'", "destructive"],
    ["git difftool -y -x 'find build -delete #'", "destructive"],
    ["git difftool -y -t mytool", "destructive"],
    ["git rebase -x 'find build -delete' main", "destructive"],
    ["git bisect run find build -delete", "destructive"],
    ["git submodule foreach 'find build -delete'", "destructive"],
    [`git -c core.pager='${HIDDEN}' log`, "destructive"],
    [`git clone -c core.sshCommand='${HIDDEN}' src dst`, "destructive"],
    ["git clone --template=./hooks src dst", "destructive"],
    ["git send-email --to-cmd='find build -delete' x.patch", "destructive"],
    ["git grep -n TODO", "ask"],
    ["git difftool -y -t meld", "ask"],
    ["git rebase -x 'npm test' main", "ask"],
    ["git -c core.pager=cat log", "ask"],
  ],
  "git commands that discard work": [
    ["git checkout notes.md", "destructive"],
    ["git checkout HEAD notes.md", "destructive"],
    ["git checkout --ours notes.md", "destructive"],
    ["git checkout --theirs notes.md", "destructive"],
    ["git checkout src", "destructive"],
    ["git checkout -p", "destructive"],
    ['git checkout "$branch"', "destructive"],
    ['git push origin "$branch"', "destructive"],
    ['git "$subcommand" -f', "destructive"],
    ["git read-tree -u --reset HEAD", "destructive"],
    ["git checkout-index -f -a", "destructive"],
    ["git worktree remove --force w", "destructive"],
    ["git submodule deinit -f --all", "destructive"],
    ["git clean -dx", "destructive"],
    ["git clean -i", "destructive"],
    ["git rm -f notes.md", "destructive"],
    ["git mv -f a.md notes.md", "destructive"],
    ["git merge --abort", "destructive"],
    ["git rebase --abort", "destructive"],
    ["git switch -m main", "destructive"],
    ["git tag -d v1.0", "destructive"],
    ["git prune", "destructive"],
    ["git gc --prune=now", "destructive"],
    ["git reflog delete HEAD@{1}", "destructive"],
    ["git update-ref --stdin", "destructive"],
    ["git foo", "destructive"],
    ["git lfs prune", "destructive"],
    ["git --exec-path=./bin status", "destructive"],
    ["git config alias.co checkout", "destructive"],
    ["git checkout -b new", "ask"],
    ["git checkout main", "ask"],
    ["git checkout -", "ask"],
    ["git checkout HEAD~2", "ask"],
    ["git checkout origin/main", "ask"],
    ["git checkout feature/login", "ask"],
    ["git checkout v1.2.0", "ask"],
    ["git read-tree HEAD", "ask"],
    ["git checkout-index -a", "ask"],
    ["git worktree remove w", "ask"],
    ["git submodule deinit --all", "ask"],
    ["git clean -n", "ask"],
    ["git rm notes.md", "ask"],
    ["git mv a.md b.md", "ask"],
    ["git merge origin/main", "ask"],
    ["git switch -c topic", "ask"],
    ["git tag v1.0", "ask"],
    ["git gc", "ask"],
    ['git commit -m "$message"', "ask"],
    ['git add "$file"', "ask"],
    ['git -C "$repo" log "$range"', "ask"],
    ["git config user.email dev@example.com", "ask"],
  ],
  "names bash resolves otherwise than the word": [
    ["hash -p /bin/rm x; x -r build", "destructive"],
    ["hash -p /usr/bin/find ls; ls victim -delete", "destructive"],
    ["enable -f ./loadable.so ls; ls", "destructive"],
    ['t() { tar "$@"; }; t -cf x.tar --remove-files victim', "destructive"],
    ['ls() { command rm "$@"; }; ls -r victim', "destructive"],
    ["alias ls='rm -rf'; ls victim", "destructive"],
    // A quoted expansion opening a word stays one word, but may be an option.
    ['f=-rf; rm "$f" victim', "destructive"],
    ['set -- -rf victim; rm "$1" "$2"', "destructive"],
    ['f=victim; rm "./$f"', "ask"],
    ["hash", "ask"],
    ["hash -r", "ask"],
    ["f() { echo hi; }; f", "ask"],
  ],
  "programs another program starts for many names": [
    ["find victim -type f -exec unlink {} \\;", "destructive"],
    ["find victim -type f -ok unlink {} \\;", "destructive"],
    ["find victim -type f -execdir unlink {} \\;", "destructive"],
    ["find victim -type d -okdir rmdir {} \\;", "destructive"],
    ["find victim -exec sh -c 'unlink \"$1\"' _ {} \\;", "destructive"],
    ["find victim -type f -print0 | xargs -0 unlink", "destructive"],
    ["ls | parallel trash-put", "destructive"],
    ["fd -e tmp -x unlink", "destructive"],
    ["rg --pre=rm x", "destructive"],
    ["find victim -type f | xargs timeout 5 shred", "destructive"],
    ["find . -exec cat {} +", "ask"],
    ["find victim -type f -print0 | xargs -0 wc -l", "ask"],
    ["unlink victim/keep.txt", "ask"],
    ["rmdir empty", "ask"],
  ],
  "options and programs that delete": [
    ["zip -q -r -m z.zip build", "destructive"],
    ["zip -qrm z.zip build", "destructive"],
    ["zip -d z.zip notes.md", "destructive"],
    ["zip -FS -r z.zip build", "destructive"],
    ["tar -cf a.tar --remove-files build", "destructive"],
    ["tar --delete -f a.tar notes.md", "destructive"],
    ["rsync -a --remove-source-files build/ out/", "destructive"],
    ["7z a -sdel a.7z build", "destructive"],
    ["rclone sync build remote:build", "destructive"],
    ["truncate -s 0 notes.md", "destructive"],
    ["fallocate -p -o 0 -l 4096 notes.md", "destructive"],
    ["zip -r z.zip build", "ask"],
    ["tar -cf a.tar build", "ask"],
    ["rsync -a build/ out/", "ask"],
    ["7z a a.7z build", "ask"],
    ["rclone copy build remote:build", "ask"],
    ["truncate -s +1M disk.img", "ask"],
  ],
  "input piped into an interpreter, an editor or a shell": [
    ["printf 'import shutil\\nshutil.rmtree(\"build\")\\n' | python3", "destructive"],
    ["echo 'find build -delete' | sh", "destructive"],
    [`printf '%s\\n' ls '${HIDDEN}' | bash`, "destructive"],
    [`echo '${HIDDEN}' | bash -c sh`, "destructive"],
    ["cat script.py | python3", "destructive"],
    ["cat dump.sql | psql", "destructive"],
    ["shopt -s xpg_echo; echo 'ls\\npython3 -c \"import shutil; shutil.rmtree(1)\"' | sh", "destructive"],
    ["bash <<'END'\n\\python3 -c 'import shutil; shutil.rmtree(\"build\")'\nEND", "destructive"],
    ["printf 'print(1)\\n' | python3", "ask"],
    ["echo ls | sh", "ask"],
    ["echo 'select 1' | sqlite3 app.db", "ask"],
  ],
  "files written by sed and awk": [
    ["sed -n 'w data.txt' notes.md", "destructive"],
    ["sed -n 's/a/b/w data.txt' notes.md", "destructive"],
    ["awk '{print > \"data.txt\"}' notes.md", "destructive"],
    ["awk '{ print | \"sh\" }' notes.md", "destructive"],
    ["sed -n 's/a/b/w /dev/stdout' notes.md", "ask"],
    ["awk '{ print > \"/dev/stderr\" }' notes.md", "simple"],
    ["awk '$3 > 100 { print $1 }' data.csv", "simple"],
    ['awk \'$1 == "a" || $2 == "b"\' data.csv', "simple"],
  ],
};

describe("families that ran unasked", () => {
  for (const [family, rows] of Object.entries(FAMILIES)) {
    it.each(rows)(`${family}: %j → %s`, (line, expected) => {
      expect(verdictOf(line)).toBe(expected);
    });
  }
});

describe("the fixed patterns are the floor", () => {
  // Printed by echo, the words run nothing: only the fixed pattern makes the line destructive.
  it.each(FLOOR.map((line, i) => [i + 1, `echo ${line}`] as const))("pattern %i: %j → destructive", (_, line) => {
    expect(verdictOf(line)).toBe("destructive");
  });
});

describe("the programs a line starts", () => {
  // The differential test lets a line start only the programs the guard named.
  it.each([
    ["vim -es -c '!ls' -c q", ["vim", "sh", "ls"]],
    ["gdb -batch -ex 'shell ls'", ["gdb", "sh", "ls"]],
    ["ssh -o ProxyCommand='nc %h %p' h uptime", ["ssh", "sh", "nc", "uptime"]],
    ["git grep -Oless x", ["git", "sh", "less"]],
  ])("%j starts %j", (line, programs) => {
    expect(guard.judge(line).programs).toEqual(expect.arrayContaining(programs));
  });
});

describe("everyday developer lines", () => {
  it("at most 2 of 70 are asked in mode auto", () => {
    expect(EVERYDAY_COMMANDS).toHaveLength(70);
    const asked = EVERYDAY_COMMANDS.filter((line) => guard.judge(line).destructive);
    expect(asked.length, `asked: ${JSON.stringify(asked)}`).toBeLessThanOrEqual(2);
  });
});
