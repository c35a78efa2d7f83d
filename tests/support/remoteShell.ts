// The test shell (pelmora-gui-e2e: the real shell with a test page and test commands) in its
// "remote" mode: its page runs the steps a test hands it, one at a time, and answers with
// each step's outcome.
import { createServer, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import { buildDir, startUnderXvfb, stopGui, type RunningGui } from "./gui";

/** A call's outcome as the test page reports it. */
export interface Outcome<T = unknown> {
  ok: boolean;
  value?: T;
  error?: string;
}

export interface RemoteShell {
  gui: RunningGui;
  /** Calls a command from the page. */
  call<T = unknown>(command: string, args?: Record<string, unknown>): Promise<Outcome<T>>;
  /** Calls one of the shell's own operations from the page. */
  shellCall<T = unknown>(op: string, args?: Record<string, unknown>): Promise<Outcome<T>>;
  /** Has the page's own script click a link with a download name. */
  download(href: string, name: string): Promise<Outcome>;
  /** Asks the shell to exit and gives its exit code. */
  exit(): Promise<number | null>;
  /** Ends the shell and its server at once (for clean-up after a failure). */
  stop(): void;
}

/** Starts the shell under a private display with `env` added to its private environment. */
export async function startRemoteShell(env: Record<string, string> = {}): Promise<RemoteShell> {
  let waiting: ServerResponse | undefined;
  let arrived!: (outcome: Outcome) => void;
  let next = new Promise<Outcome>((done) => (arrived = done));
  const server: Server = createServer((req, res) => {
    const body: Buffer[] = [];
    req.on("data", (d: Buffer) => body.push(d));
    req.on("end", () => {
      waiting = res;
      arrived(JSON.parse(Buffer.concat(body).toString()) as Outcome);
    });
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const gui = startUnderXvfb(join(buildDir, "pelmora-gui-e2e"), [], {
    PELMORA_E2E_PORT: String((server.address() as AddressInfo).port),
    PELMORA_E2E_MODE: "remote",
    ...env,
  });
  const failed = gui.exited.then((code) => {
    throw new Error(`the shell ended (${code}): ${gui.stderr.join("").slice(-2000)}`);
  });
  failed.catch(() => undefined);
  await Promise.race([next, failed]);

  const step = async (answer: unknown): Promise<Outcome> => {
    const res = waiting!;
    waiting = undefined;
    next = new Promise<Outcome>((done) => (arrived = done));
    res.end(typeof answer === "string" ? answer : JSON.stringify(answer));
    return Promise.race([next, failed]);
  };
  let stopped = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    stopGui(gui);
    server.closeAllConnections();
    server.close();
  };
  return {
    gui,
    call: (command, args = {}) => step({ call: command, args }) as Promise<Outcome<never>>,
    shellCall: (op, args = {}) => step({ shell: op, args }) as Promise<Outcome<never>>,
    download: (href, name) => step({ download: { href, name } }),
    exit: async () => {
      waiting?.end("exit");
      const code = await gui.exited;
      stop();
      return code;
    },
    stop,
  };
}
