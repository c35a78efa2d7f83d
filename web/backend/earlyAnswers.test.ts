// Calls asked early: the first identical call takes the answer already on its way, once; any
// other call, a later one, or one after a write goes to the shell.
import { describe, expect, it } from "vitest";
import type { ShellTransport } from "./desktop";
import { createEarlyAnswers, type EarlyCall } from "./earlyAnswers";

/** A shell that answers each call with its number, or fails those whose path says so. */
function countingShell() {
  const asked: string[] = [];
  const shell: ShellTransport = {
    invoke: async <T>(command: string, args: Record<string, unknown>) => {
      asked.push(`${command} ${JSON.stringify(args)}`);
      if (args.path === "broken.json") throw "Accesso negato (os error 13)";
      return asked.length as T;
    },
    invokeRaw: async <T>(command: string) => {
      asked.push(command);
      return null as T;
    },
    shellCall: async <T>() => null as T,
    listen: () => () => undefined,
    listenRuns: () => () => undefined,
    httpFetch: async () => new Response(""),
    version: () => "1",
  };
  return { shell, asked };
}

const config: EarlyCall = { command: "fs_read_bytes", args: { root: null, path: "config.json" } };
const broken: EarlyCall = { command: "fs_read_bytes", args: { root: null, path: "broken.json" } };

type Step = { call: EarlyCall } | { write: true };

describe("answers asked early", () => {
  it.each<{ name: string; early: EarlyCall[]; steps: Step[]; answers: unknown[]; shellCalls: number }>([
    {
      name: "the same call takes the early answer",
      early: [config],
      steps: [{ call: config }],
      answers: [1],
      shellCalls: 1,
    },
    {
      name: "the same arguments in another order are the same call",
      early: [config],
      steps: [{ call: { command: "fs_read_bytes", args: { path: "config.json", root: null } } }],
      answers: [1],
      shellCalls: 1,
    },
    {
      name: "other arguments go to the shell",
      early: [config],
      steps: [{ call: { command: "fs_read_bytes", args: { root: "/w", path: "config.json" } } }],
      answers: [2],
      shellCalls: 2,
    },
    {
      name: "another command with the same arguments goes to the shell",
      early: [config],
      steps: [{ call: { command: "fs_read", args: config.args } }],
      answers: [2],
      shellCalls: 2,
    },
    {
      name: "the second identical call goes to the shell",
      early: [config],
      steps: [{ call: config }, { call: config }],
      answers: [1, 2],
      shellCalls: 2,
    },
    {
      name: "one asked twice early is asked once",
      early: [config, config],
      steps: [{ call: config }, { call: config }],
      answers: [1, 2],
      shellCalls: 2,
    },
    {
      name: "a write drops the answers not yet taken",
      early: [config],
      steps: [{ write: true }, { call: config }],
      answers: [3],
      shellCalls: 3,
    },
    {
      name: "the failure is the taker's",
      early: [broken],
      steps: [{ call: broken }],
      answers: ["failed: Accesso negato (os error 13)"],
      shellCalls: 1,
    },
  ])("$name", async ({ early, steps, answers, shellCalls }) => {
    const { shell, asked } = countingShell();
    const answering = createEarlyAnswers(shell);
    answering.ask(early);
    // The answers come in before the code that takes them has loaded.
    await new Promise((r) => setTimeout(r, 0));
    const got: unknown[] = [];
    for (const step of steps) {
      if ("write" in step) {
        await answering.transport.invoke("fs_write", { root: null, path: "config.json", content: "{}" });
        continue;
      }
      got.push(
        await answering.transport.invoke(step.call.command, step.call.args).catch((err: unknown) => `failed: ${err}`),
      );
    }
    expect(got).toEqual(answers);
    expect(asked).toHaveLength(shellCalls);
  });

  it("hands out nothing once forgotten, and a raw write drops what was asked", async () => {
    const { shell, asked } = countingShell();
    const answering = createEarlyAnswers(shell);
    answering.ask([config]);
    answering.forget();
    expect(await answering.transport.invoke(config.command, config.args)).toBe(2);
    answering.ask([config]);
    await answering.transport.invokeRaw("data_write_bytes", new Uint8Array([1]), { path: "config.json" });
    expect(await answering.transport.invoke(config.command, config.args)).toBe(5);
    expect(asked).toHaveLength(5);
  });
});
