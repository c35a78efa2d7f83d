// Every exit path of the real shell ends every child it started: shell commands (and what
// they started in the background, in sessions of their own too), MCP servers and their own
// children, preview servers. Children carry a marker in their environment and the test's
// HOME, so they can be counted afterwards wherever they ended up — session buses included,
// as the runs start without one.
import { spawn } from "node:child_process";
import { readdirSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { connect, type AddressInfo, type Socket } from "node:net";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { buildDir, privateEnv } from "../support/gui";

// xvfb-run and its X server carry the marker too; they are the harness's, not ours.
const HARNESS = /^(xvfb-run|Xvfb|xauth)$/;

/** Live processes whose environment holds `PELMORA_E2E_MARK=mark` or `HOME=home`. */
function leftovers(mark: string, home: string): string[] {
  const found: string[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const environ = readFileSync(`/proc/${entry}/environ`, "latin1").split("\0");
      const comm = readFileSync(`/proc/${entry}/comm`, "latin1").trim();
      if ((environ.includes(`PELMORA_E2E_MARK=${mark}`) || environ.includes(`HOME=${home}`)) && !HARNESS.test(comm)) {
        found.push(`${entry}:${comm}`);
      }
    } catch {
      // the process ended meanwhile
    }
  }
  return found;
}

/** The leftovers: none once they have gone, else those still there 10 s (a hang's margin) after `since` (or now). */
async function leftoversAfter(mark: string, home: string, since = Date.now()): Promise<string[]> {
  for (;;) {
    const left = leftovers(mark, home);
    if (left.length === 0 || Date.now() - since >= 10_000) return left;
    await new Promise((r) => setTimeout(r, 50));
  }
}

function rssKiB(pid: number): number {
  const status = readFileSync(`/proc/${pid}/status`, "latin1");
  return Number(/VmRSS:\s+(\d+)/.exec(status)![1]);
}

let server: Server | undefined;
/** The homes made by this file's shells, removed after each test. */
const homes: string[] = [];
afterEach(() => {
  server?.close();
  for (const home of homes.splice(0)) rmSync(home, { recursive: true, force: true, maxRetries: 5 });
});

/** What the test shell's page posts: its phase and the shell's pid (and in "children" mode
 * the port of its preview server). */
interface Report {
  phase?: string;
  pid: number;
  port?: number;
}

/** The flood page's last report. */
interface FloodResult extends Report {
  count: number;
  inOrder: boolean;
  code: number | null;
  killToExitMs: number;
}

type Answer = (report: Report) => Promise<string> | string;

/** Starts the test shell in `mode` under a private display, without a session bus; every
 * report the page posts is answered by `answer`. */
async function startShell(mode: string, answer: Answer, args: string[] = [], stdin?: string) {
  const mark = `${mode}-${process.pid}-${Date.now()}-${Math.random().toString(36).slice(2)}`;
  server = createServer((req, res) => {
    const body: Buffer[] = [];
    req.on("data", (d) => body.push(d));
    req.on("end", async () => res.end(await answer(JSON.parse(Buffer.concat(body).toString()))));
  });
  await new Promise<void>((d) => server!.listen(0, "127.0.0.1", d));
  const { env, home } = privateEnv({
    PELMORA_E2E_PORT: String((server!.address() as AddressInfo).port),
    PELMORA_E2E_MODE: mode,
    PELMORA_E2E_MARK: mark,
  });
  delete env.DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  homes.push(home);
  const child = spawn("xvfb-run", ["-a", join(buildDir, "pelmora-gui-e2e"), ...args], {
    env,
    stdio: ["pipe", "pipe", "pipe"],
  });
  if (stdin !== undefined) child.stdin.write(stdin);
  const exited = new Promise<number | null>((d) => child.on("exit", (code) => d(code)));
  return { child, exited, mark, home };
}

/** The shell in "children" mode: resolves with its pid once its children run. */
async function startWithChildren(answer: "exit" | "wait", args: string[] = [], stdin?: string) {
  let ready!: (report: Report) => void;
  const reported = new Promise<Report>((d) => (ready = d));
  const readyPromise = reported.then((r) => r.pid);
  const shell = await startShell(
    "children",
    (r) => {
      ready(r);
      return answer;
    },
    args,
    stdin,
  );
  return { ...shell, readyPromise, reported };
}

/** A connection to the preview server that has sent half a request: its answering thread
 * waits for the rest (up to the server's 10 s read limit). */
async function halfRequest(port: number): Promise<Socket> {
  const socket = connect(port, "127.0.0.1");
  socket.on("error", () => {});
  await new Promise<void>((d) => socket.once("connect", () => d()));
  socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  await new Promise((r) => setTimeout(r, 200));
  return socket;
}

describe("exit clean-up", () => {
  it("the orderly exit (tray's Esci, last window closed) ends every child", async () => {
    const gui = await startWithChildren("exit");
    await gui.readyPromise;
    expect(await gui.exited).toBe(0);
    expect(await leftoversAfter(gui.mark, gui.home)).toEqual([]);
  }, 60_000);

  // Signals to the windowed program: the polite ones take the orderly path, SIGKILL none at
  // all; either way nothing it started is left a second later.
  it.each(["SIGTERM", "SIGINT", "SIGHUP", "SIGKILL"] as const)(
    "%s ends every child",
    async (signal) => {
      const gui = await startWithChildren("wait");
      const pid = await gui.readyPromise;
      // sleep 300, sleep 301 and 302, setsid sleep 304, sleep 303, the second server with its two children
      await expect.poll(() => leftovers(gui.mark, gui.home).length, { timeout: 10_000 }).toBeGreaterThanOrEqual(8);
      process.kill(pid, signal);
      const since = Date.now();
      await gui.exited;
      expect(await leftoversAfter(gui.mark, gui.home, since)).toEqual([]);
    },
    60_000,
  );

  // The orderly exit stops and joins every thread the program owns, and none of them may
  // hold it up: here a preview connection waits for the rest of its request (10 s), a
  // keep-awake holder and the readers and waiters of running commands and servers wait.
  it("the orderly exit returns the code at once, whatever its threads were waiting for", async () => {
    const gui = await startWithChildren("wait");
    const { pid, port } = await gui.reported;
    const socket = await halfRequest(port!);
    process.kill(pid, "SIGTERM");
    const since = Date.now();
    expect(await gui.exited).toBe(0);
    expect(Date.now() - since).toBeLessThan(4000);
    socket.destroy();
  }, 60_000);

  it("the headless exit ends every child and returns the page's code", async () => {
    const task = JSON.stringify({ kind: "run", prompt: "x", cwd: "/tmp" }) + "\n";
    const gui = await startWithChildren("wait", ["--headless"], task);
    expect(await gui.exited).toBe(7);
    expect(await leftoversAfter(gui.mark, gui.home)).toEqual([]);
  }, 60_000);
});

describe("output flood", () => {
  // A numbered flood to a page that cannot keep up: the program's memory stays bounded (the
  // reader waits, so the command waits on its pipe), every line arrives in order, and the
  // kill ends the command at once. `yes` to a page that keeps up hands it hundreds of MB in
  // those seconds, and none of what was handed over may stay behind in the program.
  it.each([
    { mode: "flood", program: "seq" },
    { mode: "yes-bench", program: "yes" },
  ])(
    "keeps memory bounded and every line, and is killed at once ($program)",
    async ({ mode, program }) => {
      const rss: number[] = [];
      let result!: FloodResult;
      let killGoneMs = -1;
      const shell = await startShell(mode, async (r) => {
        if (r.phase === "ready") rss.push(rssKiB(r.pid));
        if (r.phase === "flooding") {
          for (let i = 0; i < 40; i++) {
            await new Promise((d) => setTimeout(d, 150));
            rss.push(rssKiB(r.pid));
          }
        }
        // cmd_kill has answered: the command must be gone at once, however far behind the page is.
        if (r.phase === "killed") {
          const since = Date.now();
          while (
            leftovers(shell.mark, shell.home).some((p) => p.endsWith(`:${program}`)) &&
            Date.now() - since < 5000
          ) {
            await new Promise((d) => setTimeout(d, 10));
          }
          killGoneMs = Date.now() - since;
        }
        if (r.phase === "done") result = r as FloodResult;
        return "ok";
      });
      expect(await shell.exited).toBe(0);
      const growthMiB = (Math.max(...rss) - rss[0]) / 1024;
      console.log(
        `${program}: ${result.count} lines in order ${result.inOrder}, growth ${growthMiB.toFixed(1)} MiB, ` +
          `command gone ${killGoneMs} ms after cmd_kill answered, cmd_kill to cmd-exit ${result.killToExitMs.toFixed(0)} ms`,
      );
      expect(result.inOrder).toBe(true);
      expect(result.count).toBeGreaterThan(10_000);
      expect(result.code).toBe(128 + 9);
      expect(growthMiB).toBeLessThan(50);
      expect(killGoneMs).toBeGreaterThanOrEqual(0);
      // Bounds that catch a hang only, with room for any load on the machine.
      expect(killGoneMs).toBeLessThan(5000);
      // What was already read still reaches the (slowed) page before "cmd-exit".
      expect(result.killToExitMs).toBeLessThan(10_000);
      expect(await leftoversAfter(shell.mark, shell.home)).toEqual([]);
    },
    90_000,
  );
});
