import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { createNodeCommands } from "../../tests/support/node-commands";
import {
  cleanCommandOutput,
  CommandRegistry,
  commandResultText,
  commandTimeoutSeconds,
  createCommandTool,
  runShellCommand,
  tailText,
  type CommandBackend,
  truncateMiddle,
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

  it.each([
    ["50%\r75%\r100%\r\n", "100%\n"],
    ["x\nx\nx\nx\nx", "x\n[riga ripetuta 5 volte]"],
    ["x\nx", "x\nx"],
    ["a\n\n\n\n\n\nb", "a\n\n\nb"],
    ["\x1b[31merror\x1b[0m", "error"],
    ["trailing   \t\nok", "trailing\nok"],
  ])("cleans %j", (raw, clean) => {
    expect(cleanCommandOutput(raw)).toBe(clean);
  });

  it("cuts long output around a marker and keeps the tail of progress", () => {
    const text = "a".repeat(20_000) + "b".repeat(20_000);
    const cut = truncateMiddle(text, 30_000);
    expect(cut).toBe(
      "a".repeat(7_500) +
        "\n[… 10000 caratteri omessi: se servono, ripeti filtrando l'output]\n" +
        "a".repeat(2_500) +
        "b".repeat(20_000),
    );
    expect(tailText("abcdef", 2)).toBe("[… 4 caratteri iniziali omessi]\nef");
    expect(commandResultText({ output: "", code: 0, timedOut: false, aborted: false }, 120)).toBe(
      "Codice di uscita: 0\n\n(nessun output)",
    );
    expect(commandResultText({ output: "x\n", code: null, timedOut: false, aborted: false }, 120)).toBe(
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
    expect(outcome.output.split("\n").sort()).toEqual(["", "one", root, "two"].sort());
    expect(progress.at(-1)).toBe(outcome.output);
    expect(backend.running()).toEqual([]);
  });

  it("kills the whole process tree on time-out and keeps the output so far", async () => {
    const backend = createNodeCommands();
    const outcome = await runShellCommand(backend, root, "echo before; sleep 30 & sleep 30; echo after", 1);
    expect(outcome.timedOut).toBe(true);
    expect(outcome.output).toBe("before\n");
    expect(commandResultText(outcome, 1).split("\n")[0]).toBe("Comando interrotto dopo 1 s (timeout).");
  });

  it("shows the progress of a batch of lines once, after its last line", async () => {
    // The shell hands lines over in batches, each in one go: 2,000 lines, then the end.
    let handler: (event: CommandEvent) => void = () => undefined;
    const backend: CommandBackend = {
      onCommandEvent: async (h) => {
        handler = h;
        return () => undefined;
      },
      killCommand: async () => undefined,
      runCommand: async (id) => {
        queueMicrotask(() => {
          for (let i = 0; i < 2_000; i++) handler({ type: "output", id, stream: "stdout", line: `riga ${i}` });
          handler({ type: "exit", id, code: 0 });
        });
      },
    };
    const progress: string[] = [];
    const outcome = await runShellCommand(backend, root, "seq", 10, { onProgress: (text) => progress.push(text) });
    expect(outcome.output.split("\n")).toHaveLength(2_001);
    expect(progress).toEqual([tailText(outcome.output, 8_000)]);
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
