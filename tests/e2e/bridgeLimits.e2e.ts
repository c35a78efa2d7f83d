// Hostile requests against the real shell: a body nested 100,000 deep, a 50 MB upload with
// small calls going on beside it, a 50 MB argument refused, an MCP server whose program does
// not exist, and the process keeper killed (once, then every keeper). The shell must answer
// each, keep serving, and say why when it can no longer start anything.
import { spawn } from "node:child_process";
import { readdirSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildDir, privateEnv } from "../support/gui";
import { endXvfbGroup } from "../support/xvfbGroup";

interface Outcome<T = unknown> {
  ok: boolean;
  value?: T;
  error?: string;
  length?: number;
}

interface Results {
  deep: Outcome;
  afterDeep: Outcome;
  hugeArg: Outcome;
  overBound: Outcome;
  declared: [string, Outcome][];
  upload: Outcome;
  uploadMs: number;
  uploadLoopStallMs: number;
  requestsLoopStallMs: number;
  calls: number;
  longestWaitMs: number;
  uploaded: [string, number][];
  mcpMissingStart: Outcome;
  mcpMissingSend: Outcome;
  cmdAfterKill: Outcome;
  cmdAfterKillExit?: { id: string; code: number };
  cmdAfterKillLines: string[];
  mcpAfterKill: Outcome;
  mcpSendAfterKill: Outcome;
  mcpLineAfterKill?: { id: string; line: string } | null;
  cmdWithoutKeeper: Outcome;
  mcpWithoutKeeper: Outcome;
}

interface Report {
  phase: string;
  pid: number;
}

/** The keepers of this run: processes named so that carry the run's private HOME. */
function keepers(home: string, parent?: number): number[] {
  const found: number[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "latin1");
      const [, comm, rest] = /^\d+ \((.*)\) (.*)$/s.exec(stat)!;
      const [state, ppid] = rest.split(" ");
      if (comm !== "pelmora-keeper" || state === "Z") continue;
      if (parent !== undefined && Number(ppid) !== parent) continue;
      if (!readFileSync(`/proc/${entry}/environ`, "latin1").split("\0").includes(`HOME=${home}`)) continue;
      found.push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  return found;
}

async function killAndWait(pids: number[], home: string): Promise<void> {
  for (const pid of pids) process.kill(pid, "SIGKILL");
  const since = Date.now();
  while (keepers(home).some((k) => pids.includes(k)) && Date.now() - since < 5000) {
    await new Promise((d) => setTimeout(d, 20));
  }
}

let results: Results;
let server: Server;
let home: string;
let killed: number[] = [];
let killedAll: number[] = [];
let stderr = "";

beforeAll(async () => {
  let deliver!: (r: Results) => void;
  const delivered = new Promise<Results>((d) => (deliver = d));
  server = createServer((req, res) => {
    const body: Buffer[] = [];
    req.on("data", (d) => body.push(d));
    req.on("end", async () => {
      const report = JSON.parse(Buffer.concat(body).toString()) as Report;
      if (report.phase === "kill-keeper") {
        // The program's own keeper (its direct child), not a spare.
        killed = keepers(home, report.pid);
        await killAndWait(killed, home);
      } else if (report.phase === "kill-every-keeper") {
        killedAll = keepers(home);
        await killAndWait(killedAll, home);
      } else if (report.phase === "done") {
        deliver(report as unknown as Results);
      }
      res.end("ok");
    });
  });
  await new Promise<void>((d) => server.listen(0, "127.0.0.1", d));
  const prepared = privateEnv({
    PELMORA_E2E_PORT: String((server.address() as AddressInfo).port),
    PELMORA_E2E_MODE: "limits",
  });
  home = prepared.home;
  const env = prepared.env;
  delete env.DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const child = spawn("xvfb-run", ["-a", join(buildDir, "pelmora-gui-e2e")], {
    env,
    stdio: ["ignore", "ignore", "pipe"],
    detached: true,
  });
  child.stderr!.on("data", (d) => (stderr += String(d)));
  const exited = new Promise<never>((_, fail) =>
    child.on("exit", (code, signal) => fail(new Error(`the shell ended (${code ?? signal}); stderr: ${stderr}`))),
  );
  const timeout = new Promise<never>((_, fail) =>
    setTimeout(() => fail(new Error(`no results; stderr: ${stderr}`)), 150_000),
  );
  try {
    results = await Promise.race([delivered, exited, timeout]);
  } finally {
    endXvfbGroup(child.pid);
  }
}, 180_000);

afterAll(() => {
  server?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

describe("requests the shell must survive", () => {
  it("refuses a body nested 100,000 deep and goes on serving", () => {
    expect(results.deep.ok).toBe(false);
    expect(results.deep.error).toMatch(/^invalid args for command `test_echo`: .*64/);
    expect(results.afterDeep).toEqual({ ok: true, value: "vivo" });
  });

  it("quotes only the start of a 50 MB argument in its refusal", () => {
    expect(results.hugeArg.ok).toBe(false);
    expect(results.hugeArg.error).toMatch(/^invalid args `code` for command `cli_exit`: invalid type: string "a+…"/);
    expect(results.hugeArg.length).toBeLessThan(1000);
  });

  it("refuses a body over the command's bound", () => {
    expect(results.overBound).toEqual({
      ok: false,
      error: "Richiesta troppo grande per il comando `test_echo` (oltre 1 MiB)",
      length: 64,
    });
  });

  it("refuses a body from the length it declares over the command's bound", () => {
    const served = { ok: true, value: "d" };
    expect(results.declared).toEqual([
      [String(1024 * 1024 + 1), results.overBound],
      [String(1024 * 1024), served],
      ["1e9", served],
    ]);
  });

  it("takes a 50 MB upload while other calls go on", () => {
    // The answer is the identity of the file put in place: device, inode, size and two times.
    expect(results.upload).toEqual({ ok: true, value: expect.stringMatching(/^\d+:\d+:52428800:\d+:\d+$/) });
    expect(results.uploaded).toEqual([["limiti/grande.bin", 50 * 1024 * 1024]]);
    console.log(
      `upload of 50 MB: ${results.uploadMs.toFixed(0)} ms; ${results.calls} calls beside it, ` +
        `the longest ${results.longestWaitMs.toFixed(0)} ms; main loop's longest stall ` +
        `${results.uploadLoopStallMs} ms (deep and huge requests: ${results.requestsLoopStallMs} ms)`,
    );
    expect(results.calls).toBeGreaterThan(0);
    // Read on the main loop, 50 MB held it for seconds; now the body comes in a chunk per turn
    // of the loop and is parsed on a worker. (WebKit's own hand-over of the body before the
    // shell sees it is not counted, and the calls beside the upload also wait while the page's
    // engine sends it: neither is the shell's to shorten.) The bound catches a freeze only, with
    // room for any load on the machine; the figures are printed above.
    expect(results.uploadLoopStallMs).toBeLessThan(3000);
    expect(results.requestsLoopStallMs).toBeLessThan(3000);
  });
});

describe("MCP server whose program does not exist", () => {
  it("is reported with the process's own text, not as a broken pipe", () => {
    expect(results.mcpMissingStart).toEqual({ ok: true, value: null });
    expect(results.mcpMissingSend.ok).toBe(false);
    expect(results.mcpMissingSend.error).toMatch(/pelmora-programma-inesistente: not found/);
    expect(results.mcpMissingSend.error).not.toMatch(/Broken pipe/);
  });
});

describe("process keeper", () => {
  it("is replaced once killed: commands and servers still start", () => {
    expect(killed).toHaveLength(1);
    expect(results.cmdAfterKill).toEqual({ ok: true, value: null });
    expect(results.cmdAfterKillLines).toEqual(["vivo"]);
    expect(results.cmdAfterKillExit).toEqual({ id: "dopo", code: 0 });
    expect(results.mcpAfterKill).toEqual({ ok: true, value: null });
    expect(results.mcpSendAfterKill).toEqual({ ok: true, value: null });
    expect(results.mcpLineAfterKill).toEqual({ id: "dopo#1", line: '{"eco":1}' });
  });

  it("with every keeper killed, a start says why it cannot run", () => {
    expect(killedAll.length).toBeGreaterThanOrEqual(1);
    for (const outcome of [results.cmdWithoutKeeper, results.mcpWithoutKeeper]) {
      expect(outcome.ok).toBe(false);
      expect(outcome.error).toMatch(/Riavvia Pelmora/);
      expect(outcome.error).not.toMatch(/Broken pipe/);
    }
  });
});
