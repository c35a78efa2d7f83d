// MCP servers for a Node-side facade double, run the way the program runs them: the command and
// its arguments through `sh -c 'exec "$0" "$@"'` (a missing command is reported by the shell on
// standard error, and mcpStart still succeeds), in its own process group that a stop kills whole,
// one JSON-RPC message per line. Events: "line" for each non-blank line of standard output,
// "stderr" for every line of standard error, "exit" once standard output has ended or held a
// line that is not UTF-8.
import { spawn, type ChildProcess } from "node:child_process";
import type { BackendFacade, McpEvent } from "../../web/backend/types";

export type McpProcessFacade = Pick<BackendFacade, "mcpStart" | "mcpSend" | "mcpStop" | "onMcpEvent">;

export interface NodeMcp extends McpProcessFacade {
  /** Ids of the servers recorded (until stopped, also after they ended). */
  running(): string[];
  /** Every message sent, as "<id> <message>", in order. */
  readonly sent: string[];
  /** Kills every server. */
  dispose(): void;
}

/** Hands each line of a byte stream, without its "\n" or "\r\n", to `onLine`; `end` flushes a last unended line. */
function splitLines(onLine: (bytes: Buffer) => void): { push(chunk: Buffer): void; end(): void } {
  let rest = Buffer.alloc(0);
  return {
    push(chunk) {
      let data = rest.length > 0 ? Buffer.concat([rest, chunk]) : chunk;
      for (let nl = data.indexOf(10); nl >= 0; nl = data.indexOf(10)) {
        const end = nl > 0 && data[nl - 1] === 13 ? nl - 1 : nl;
        onLine(data.subarray(0, end));
        data = data.subarray(nl + 1);
      }
      rest = Buffer.from(data);
    },
    end() {
      if (rest.length > 0) onLine(rest);
      rest = Buffer.alloc(0);
    },
  };
}

function kill(child: ChildProcess): void {
  if (child.pid === undefined) return;
  try {
    process.kill(-child.pid, "SIGKILL");
  } catch {
    // already gone
  }
}

export function createNodeMcp(): NodeMcp {
  const handlers = new Set<(event: McpEvent) => void>();
  const servers = new Map<string, ChildProcess>();
  const sent: string[] = [];
  const lastWords = new Map<string, () => Promise<string | undefined>>();
  const emit = (event: McpEvent) => {
    for (const handler of [...handlers]) handler(event);
  };

  function stop(id: string): void {
    const child = servers.get(id);
    servers.delete(id);
    if (child) kill(child);
  }

  return {
    sent,
    running: () => [...servers.keys()],
    dispose() {
      for (const id of [...servers.keys()]) stop(id);
    },

    async mcpStart(id, launch) {
      stop(id);
      const child = spawn("/bin/sh", ["-c", 'exec "$0" "$@"', launch.command, ...(launch.args ?? [])], {
        cwd: launch.cwd || undefined,
        env: { ...process.env, ...(launch.env ?? {}) },
        detached: true,
        stdio: ["pipe", "pipe", "pipe"],
      });
      await new Promise<void>((resolve, reject) => {
        child.once("spawn", resolve);
        child.once("error", (err) => reject(`Impossibile avviare «${launch.command}»: ${err.message}`));
      });
      child.stdin!.on("error", () => undefined);
      servers.set(id, child);

      const strict = new TextDecoder("utf-8", { fatal: true });
      // As natively: the exit follows the end of standard error (waited for half a second at
      // most), and a send that finds the process gone quotes its last three lines there.
      const tail: string[] = [];
      let stderrEnded!: () => void;
      const stderrEnd = new Promise<void>((resolve) => (stderrEnded = resolve));
      const withinMs = (ms: number) =>
        Promise.race([stderrEnd.then(() => true), new Promise<boolean>((r) => setTimeout(() => r(false), ms))]);
      lastWords.set(id, async () => ((await withinMs(1000)) ? tail.join(" ") : undefined));
      let reading = true;
      const finish = () => {
        if (!reading) return;
        reading = false;
        void withinMs(500).then(() => emit({ type: "exit", id }));
      };
      const stdout = splitLines((bytes) => {
        if (!reading) return;
        let line: string;
        try {
          line = strict.decode(bytes);
        } catch {
          finish();
          return;
        }
        if (line.trim() !== "") emit({ type: "line", id, line });
      });
      child.stdout!.on("data", (chunk: Buffer) => stdout.push(chunk));
      child.stdout!.on("end", () => {
        stdout.end();
        finish();
      });
      child.stdout!.on("error", finish);

      let errReading = true;
      const stderr = splitLines((bytes) => {
        if (!errReading) return;
        try {
          const line = strict.decode(bytes);
          tail.push(line);
          if (tail.length > 3) tail.shift();
          emit({ type: "stderr", id, line });
        } catch {
          errReading = false;
        }
      });
      child.stderr!.on("data", (chunk: Buffer) => stderr.push(chunk));
      child.stderr!.on("end", () => {
        stderr.end();
        stderrEnded();
      });
    },

    async mcpSend(id, message) {
      const child = servers.get(id);
      if (!child) throw "Server MCP non attivo";
      sent.push(`${id} ${message}`);
      const failure = await new Promise<Error | null | undefined>((resolve) =>
        child.stdin!.write(`${message}\n`, (err) => resolve(err)),
      );
      if (!failure) return;
      const words = (failure as NodeJS.ErrnoException).code === "EPIPE" ? await lastWords.get(id)?.() : undefined;
      if (words !== undefined) throw `Il processo si è chiuso.${words === "" ? "" : ` ${words}`}`;
      throw `Scrittura verso il server MCP fallita: ${failure.message}`;
    },

    async mcpStop(id) {
      stop(id);
    },

    async onMcpEvent(handler) {
      handlers.add(handler);
      return () => void handlers.delete(handler);
    },
  };
}
