// Every exit path of the real shell ends every child it started: shell commands (and what
// they started in the background), MCP servers, preview servers. Children carry a marker in
// their environment, so they can be counted afterwards wherever they ended up.
import { spawn } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { buildDir, privateEnv } from "../support/gui";

function marked(mark: string): number[] {
  const found: number[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const environ = readFileSync(`/proc/${entry}/environ`, "latin1");
      const comm = readFileSync(`/proc/${entry}/comm`, "latin1").trim();
      // xvfb-run and its X server carry the marker too; they are the harness's, not ours.
      if (environ.split("\0").includes(`PELMORA_E2E_MARK=${mark}`) && !/^(xvfb-run|Xvfb|xauth)$/.test(comm)) {
        found.push(Number(entry));
      }
    } catch {
      // the process ended meanwhile
    }
  }
  return found;
}

async function settleDown(mark: string): Promise<number[]> {
  for (let i = 0; i < 50; i++) {
    const left = marked(mark);
    if (left.length === 0) return left;
    await new Promise((r) => setTimeout(r, 100));
  }
  return marked(mark);
}

let server: Server | undefined;
afterEach(() => server?.close());

/** Starts the test shell in "children" mode; resolves once its children run. */
async function startWithChildren(mark: string, answer: "exit" | "wait", args: string[] = [], stdin?: string) {
  let ready!: (r: { pid: number }) => void;
  const readyPromise = new Promise<{ pid: number }>((d) => (ready = d));
  server = createServer((req, res) => {
    const body: Buffer[] = [];
    req.on("data", (d) => body.push(d));
    req.on("end", () => {
      res.end(answer);
      ready(JSON.parse(Buffer.concat(body).toString()));
    });
  });
  await new Promise<void>((d) => server!.listen(0, "127.0.0.1", d));
  const { env } = privateEnv({
    PELMORA_E2E_PORT: String((server!.address() as AddressInfo).port),
    PELMORA_E2E_MODE: "children",
    PELMORA_E2E_MARK: mark,
  });
  delete env.DISPLAY;
  const child = spawn("xvfb-run", ["-a", join(buildDir, "pelmora-gui-e2e"), ...args], {
    env,
    stdio: ["pipe", "pipe", "pipe"],
  });
  if (stdin !== undefined) child.stdin.write(stdin);
  const exited = new Promise<number | null>((d) => child.on("exit", (code) => d(code)));
  return { child, readyPromise, exited };
}

describe("exit clean-up", () => {
  it("the orderly exit (tray's Esci, last window closed) ends every child", async () => {
    const mark = `exit-${process.pid}-${Date.now()}`;
    const gui = await startWithChildren(mark, "exit");
    await gui.readyPromise;
    expect(await gui.exited).toBe(0);
    expect(await settleDown(mark)).toEqual([]);
  }, 60_000);

  it("SIGTERM ends every child", async () => {
    const mark = `term-${process.pid}-${Date.now()}`;
    const gui = await startWithChildren(mark, "wait");
    const { pid } = await gui.readyPromise;
    expect(marked(mark).length).toBeGreaterThanOrEqual(4);
    process.kill(pid, "SIGTERM");
    await gui.exited;
    expect(await settleDown(mark)).toEqual([]);
  }, 60_000);

  it("the headless exit ends every child and returns the page's code", async () => {
    const mark = `headless-${process.pid}-${Date.now()}`;
    const task = JSON.stringify({ kind: "run", prompt: "x", cwd: "/tmp" }) + "\n";
    const gui = await startWithChildren(mark, "wait", ["--headless"], task);
    expect(await gui.exited).toBe(7);
    expect(await settleDown(mark)).toEqual([]);
  }, 60_000);
});
