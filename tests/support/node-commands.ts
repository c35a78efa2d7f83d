// Shell commands for a Node-side facade double: runCommand starts a real `sh -c` in the work
// folder, in its own process group, streams its lines as "cmd-output" events and sends
// "cmd-exit" after both streams closed; killCommand kills the whole group, as the program does.
import { spawn, type ChildProcess } from "node:child_process";
import { stat } from "node:fs/promises";
import { createInterface } from "node:readline";
import type { BackendFacade, CommandEvent } from "../../web/backend/types";

export type CommandFacade = Pick<BackendFacade, "runCommand" | "killCommand" | "onCommandEvent">;

export interface NodeCommands extends CommandFacade {
  /** Ids of the commands still running. */
  running(): string[];
  /** Every command line started, in order. */
  readonly started: string[];
}

export function createNodeCommands(): NodeCommands {
  const handlers = new Set<(event: CommandEvent) => void>();
  const children = new Map<string, ChildProcess>();
  const started: string[] = [];
  const emit = (event: CommandEvent) => {
    for (const handler of [...handlers]) handler(event);
  };

  const commands: NodeCommands = {
    running: () => [...children.keys()],
    started,
    async runCommand(id, root, command) {
      try {
        if (!(await stat(root)).isDirectory()) throw new Error("non è una cartella");
      } catch (err) {
        throw `Cartella non trovata (${root}): ${(err as Error).message}`;
      }
      const child = spawn("/bin/sh", ["-c", command], { cwd: root, detached: true, stdio: ["ignore", "pipe", "pipe"] });
      await new Promise<void>((resolve, reject) => {
        child.once("spawn", resolve);
        child.once("error", (err) => reject(`Impossibile avviare il comando: ${err.message}`));
      });
      children.set(id, child);
      started.push(command);
      const streams = (["stdout", "stderr"] as const).map(
        (stream) =>
          new Promise<void>((resolve) => {
            const lines = createInterface({ input: child[stream]!, crlfDelay: Infinity });
            lines.on("line", (line) => emit({ type: "output", id, stream, text: `${line}\n`, count: 1 }));
            lines.on("close", resolve);
          }),
      );
      const exited = new Promise<number | null>((resolve) =>
        child.once("exit", (code, signal) => resolve(code ?? (signal ? 128 + signalNumber(signal) : null))),
      );
      void Promise.all([exited, ...streams]).then(([code]) => {
        children.delete(id);
        emit({ type: "exit", id, code });
      });
    },
    async killCommand(id) {
      const child = children.get(id);
      if (child?.pid !== undefined) {
        try {
          process.kill(-child.pid, "SIGKILL");
        } catch {
          // already gone
        }
      }
    },
    async onCommandEvent(handler) {
      handlers.add(handler);
      return () => void handlers.delete(handler);
    },
  };
  return commands;
}

function signalNumber(signal: NodeJS.Signals): number {
  return { SIGKILL: 9, SIGTERM: 15, SIGINT: 2, SIGHUP: 1 }[signal as string] ?? 0;
}
