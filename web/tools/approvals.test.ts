import { beforeAll, describe, expect, it } from "vitest";
import { createApprovals, type ApprovalRequest } from "./approvals";
import { createCommandGuard, unreadableGuard, type CommandGuard } from "./commandGuard";
import { loadShellSyntax } from "./shellSyntax";

let guard: CommandGuard;
beforeAll(async () => {
  guard = createCommandGuard(await loadShellSyntax());
});

describe("approvals service", () => {
  const command = (line: string): ApprovalRequest => ({ kind: "command", command: line, cwd: "/w" });

  // [command allowed by ticking the box, a later command, does it run unasked?]
  const AFTER_TICKING: [string, string, boolean][] = [
    ["git status", "git log --oneline", true],
    ["git status", "git push --force", false],
    ["git status", "git clone -c core.sshCommand='touch X' src dst", false],
    ["git status", "git log --output=../X", false],
    ["tar -tf a.tar", "tar -tvf b.tar", true],
    ["tar -tf a.tar", "tar -xf a.tar", false],
    ["find . -name x.txt", "find . -maxdepth 0 -exec sh -c 'touch PWNED' {} +", false],
    ["ls -la", "ls -la src", true],
  ];

  it.each(AFTER_TICKING)("after ticking %j: %j runs unasked → %s", async (first, later, allowed) => {
    const approvals = createApprovals({ guard: Promise.resolve(guard) });
    const asked = approvals.confirm(command(first));
    const entry = approvals.queue()[0] ?? (await new Promise((r) => setTimeout(r, 0)), approvals.queue()[0]);
    expect(entry.allowKey).toBeDefined();
    entry.resolve(true, true);
    expect(await asked).toBe(true);
    expect(await approvals.isAllowed(command(later))).toBe(allowed);
  });

  it("offers no allow-list key for what is not simple", async () => {
    const approvals = createApprovals({ guard: Promise.resolve(guard) });
    for (const line of [". ./script.sh", "zip -T -TT 'touch X' out.zip f", "npm test", "git reset --hard"]) {
      expect(await approvals.allowKey(command(line)), line).toBeUndefined();
    }
    expect(await approvals.allowKey(command("Ls -la"))).toBeUndefined();
    expect(await approvals.allowKey(command("git status"))).toBe("cmd:git");
    expect(await approvals.allowKey({ kind: "mcp", server: "fs", tool: "read", args: {} })).toBe("mcp:fs/read");
  });

  it("mode auto lets through all but destructive commands and memory changes", async () => {
    const approvals = createApprovals({ guard: Promise.resolve(guard) });
    const memory: ApprovalRequest = { kind: "memory", action: "add", scope: "global", text: "x" };
    expect(await approvals.autoApproves("c", command("npm test"))).toBe(false);
    approvals.set("c", "auto");
    expect(await approvals.autoApproves("c", command("npm test"))).toBe(true);
    expect(await approvals.autoApproves("c", { kind: "write", path: "a", before: null, after: "x" })).toBe(true);
    expect(await approvals.autoApproves("c", command("rm${IFS}-rf${IFS}victim"))).toBe(false);
    expect(await approvals.autoApproves("c", memory)).toBe(false);
  });

  it("waits for the guard and never judges a command safe before it is loaded", async () => {
    let load!: (guard: CommandGuard) => void;
    const approvals = createApprovals({ guard: new Promise((resolve) => (load = resolve)) });
    approvals.set("c", "auto");
    let settled = false;
    const answer = approvals.autoApproves("c", command("ls")).then((v) => ((settled = true), v));
    await new Promise((r) => setTimeout(r, 10));
    expect(settled).toBe(false);
    load(unreadableGuard);
    expect(await answer).toBe(false);
  });

  it("lays the chat's mode over its record", () => {
    const approvals = createApprovals({ guard: Promise.resolve(guard) });
    const chat = { id: "c", approval: "auto" as const, title: "t" };
    expect(approvals.apply(chat)).toBe(chat);
    approvals.set("c", "ask");
    expect(approvals.apply(chat)).toEqual({ id: "c", title: "t" });
    approvals.set("c", "auto");
    expect(approvals.apply({ id: "c" })).toEqual({ id: "c", approval: "auto" });
  });

  it("keeps the order of arrival when a command's verdict comes a moment later", async () => {
    const approvals = createApprovals({ guard: Promise.resolve(guard) });
    void approvals.confirm(command("make"));
    void approvals.confirm({ kind: "write", path: "a", before: null, after: "x" });
    await new Promise((r) => setTimeout(r, 0));
    expect(approvals.queue().map((e) => e.request.kind)).toEqual(["command", "write"]);
  });

  it("a cancelled run answers its waiting requests no; two services share nothing", async () => {
    const one = createApprovals({ guard: Promise.resolve(guard) });
    const two = createApprovals({ guard: Promise.resolve(guard) });
    const stop = new AbortController();
    const waiting = one.confirm(command("make"), { signal: stop.signal });
    await new Promise((r) => setTimeout(r, 0));
    expect(one.queue()).toHaveLength(1);
    expect(two.queue()).toHaveLength(0);
    stop.abort();
    expect(await waiting).toBe(false);
    expect(one.queue()).toHaveLength(0);
    one.allow("cmd:git");
    expect(await one.isAllowed(command("git status"))).toBe(true);
    expect(await two.isAllowed(command("git status"))).toBe(false);
  });
});
