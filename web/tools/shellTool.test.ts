import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { createNodeCommands } from "../../tests/support/node-commands";
import { CommandOutput } from "./commandOutput";
import {
  CommandRegistry,
  commandResultText,
  commandTimeoutSeconds,
  createCommandTool,
  runShellCommand,
  type CommandBackend,
} from "./shellTool";
import { VerificationTracker } from "./verification";
import type { CommandEvent } from "../backend/types";

const root = mkdtempSync(join(tmpdir(), "pelmora-shell-"));
afterAll(() => rmSync(root, { recursive: true, force: true }));

describe("command text helpers", () => {
  it.each([
    [undefined, 120],
    [0, 120],
    [-5, 120],
    ["abc", 120],
    ["30", 30],
    [900, 600],
    [2.5, 3],
    [0.3, 1],
  ])("timeout %s → %s s", (value, seconds) => {
    expect(commandTimeoutSeconds(value)).toBe(seconds);
  });

  it("heads the result with how the command ended", () => {
    const output = (...lines: string[]) => {
      const kept = new CommandOutput(30_000, 8_000);
      for (const line of lines) kept.addLine(line);
      return kept;
    };
    expect(commandResultText({ output: output(), code: 0, timedOut: false, aborted: false }, 120)).toBe(
      "Codice di uscita: 0\n\n(nessun output)",
    );
    expect(commandResultText({ output: output("x"), code: null, timedOut: false, aborted: false }, 120)).toBe(
      "Codice di uscita: sconosciuto\n\nx\n",
    );
  });
});

describe("runShellCommand with real processes", () => {
  it("streams interleaved output and the exit code", async () => {
    const backend = createNodeCommands();
    const progress: string[] = [];
    const outcome = await runShellCommand(backend, root, "echo one; echo two >&2; pwd; exit 3", 10, {
      onProgress: (text) => progress.push(text),
    });
    expect(outcome.code).toBe(3);
    const text = outcome.output.progressText();
    expect(text.split("\n").sort()).toEqual(["", "one", root, "two"].sort());
    expect(progress.at(-1)).toBe(text);
    expect(backend.running()).toEqual([]);
  });

  it("kills the whole process tree on time-out and keeps the output so far", async () => {
    const backend = createNodeCommands();
    const outcome = await runShellCommand(backend, root, "echo before; sleep 30 & sleep 30; echo after", 1);
    expect(outcome.timedOut).toBe(true);
    expect(outcome.output.progressText()).toBe("before\n");
    expect(commandResultText(outcome, 1).split("\n")[0]).toBe("Comando interrotto dopo 1 s (timeout).");
  });

  // A shell that hands the lines over in one batch, each in one go, then the end.
  function batchBackend(count: number, line: (i: number) => string): CommandBackend {
    let handler: (event: CommandEvent) => void = () => undefined;
    return {
      onCommandEvent: async (h) => {
        handler = h;
        return () => undefined;
      },
      killCommand: async () => undefined,
      runCommand: async (id) => {
        queueMicrotask(() => {
          for (let i = 0; i < count; i++)
            handler({ type: "output", id, stream: "stdout", text: `${line(i)}\n`, count: 1 });
          handler({ type: "exit", id, code: 0 });
        });
      },
    };
  }

  it("shows the progress of a batch of lines once, after its last line", async () => {
    const backend = batchBackend(2_000, (i) => `riga ${i}`);
    const progress: string[] = [];
    const outcome = await runShellCommand(backend, root, "seq", 10, { onProgress: (text) => progress.push(text) });
    // Every line arrived: the note counts all that came before the tail.
    let printed = 0;
    for (let i = 0; i < 2_000; i++) printed += `riga ${i}\n`.length;
    const text = outcome.output.progressText();
    expect(text.startsWith(`[… ${printed - 8_000} caratteri iniziali omessi]\n`)).toBe(true);
    expect(text.endsWith("\nriga 1998\nriga 1999\n")).toBe(true);
    expect(progress).toEqual([text]);
  });

  it("keeps a bounded amount of a command's output, however much it prints", async () => {
    // About 50 MB of lines, as a command like `yes` prints long before its time-out.
    const backend = batchBackend(500_000, (i) => `${i} ${"y".repeat(95)}`);
    const outcome = await runShellCommand(backend, root, "yes", 10);
    expect(JSON.stringify(outcome).length).toBeLessThan(200_000);
  });

  it("rejects when the command cannot start", async () => {
    await expect(runShellCommand(createNodeCommands(), join(root, "missing"), "true", 5)).rejects.toMatch(
      /^Cartella non trovata/,
    );
  });

  it("stopAll stops the commands of every chat", async () => {
    const backend = createNodeCommands();
    const registry = new CommandRegistry();
    let going = 0;
    const run = () =>
      createCommandTool({
        backend,
        root,
        confirm: async () => true,
        unverified: new VerificationTracker(),
        registry,
      }).run({ command: "echo go; sleep 30" }, { signal: new AbortController().signal, onProgress: () => going++ });
    const both = Promise.all([run(), run()]);
    // Stop once both commands have printed their first line.
    while (going < 2) await new Promise((r) => setTimeout(r, 10));
    registry.stopAll();
    expect(await both).toEqual(["Comando interrotto dall'utente.\n\ngo\n", "Comando interrotto dall'utente.\n\ngo\n"]);
  });

  it("a refused or empty command never runs; a refused check still counts as verification", async () => {
    const backend = createNodeCommands();
    const tracker = new VerificationTracker();
    tracker.wrote("src/a.ts");
    const tool = createCommandTool({ backend, root, confirm: async () => false, unverified: tracker });
    expect(await tool.run({ command: "  npm test  " }, {})).toBe(
      "L'utente ha rifiutato il comando. Chiedi come preferisce procedere.",
    );
    expect(tracker.pending).toBe(false);
    await expect(tool.run({ command: "   " }, {})).rejects.toThrow("Comando vuoto");
    expect(backend.started).toEqual([]);
  });
});
