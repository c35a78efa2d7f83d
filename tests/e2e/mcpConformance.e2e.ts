// The official MCP conformance suite's client scenarios against the real program: the suite
// serves each scenario's MCP server and starts its client command (mcp-conformance/client.mjs),
// which hands the server's address to this test; the test configures it in the real
// pelmora-gui as an HTTP server, runs a chat turn that uses it, and lets the client end. The
// suite then reports what the server saw. "initialize" serves at an address with no path.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, symlinkSync } from "node:fs";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { Key } from "selenium-webdriver";
import { afterEach, describe, expect, it } from "vitest";
import { chunk, eventsReply, startFakeOpenAI, textReply, type FakeOpenAI } from "../fake-openai";
import { startGui, type GuiSession } from "../webkit/support/session";

const here = fileURLToPath(new URL(".", import.meta.url));
const suite = fileURLToPath(
  new URL("../../node_modules/@modelcontextprotocol/conformance/dist/index.js", import.meta.url),
);

let gui: GuiSession | undefined;
let fake: FakeOpenAI | undefined;

afterEach(async () => {
  await gui?.close();
  gui = undefined;
  await fake?.close();
  fake = undefined;
});

interface SuiteRun {
  code: number | null;
  /** Each check the suite reported: id → status. */
  checks: Map<string, string>;
  output: string;
}

/**
 * Runs one client scenario: `drive` gets the scenario server's address and uses it through
 * the program; the client command ends once it has.
 */
async function runScenario(scenario: string, drive: (address: string) => Promise<void>): Promise<SuiteRun> {
  const failures: unknown[] = [];
  const relay = createServer((req, res) => {
    let body = "";
    req.on("data", (piece: Buffer) => (body += piece.toString()));
    req.on("end", () => {
      drive(body)
        .then(() => res.end("ok"))
        .catch((err: unknown) => {
          failures.push(err);
          res.statusCode = 500;
          res.end();
        });
    });
  });
  await new Promise<void>((resolve) => relay.listen(0, "127.0.0.1", resolve));
  const port = (relay.address() as AddressInfo).port;
  const cwd = mkdtempSync(join(tmpdir(), "pelmora-conformance-"));
  // The suite splits its client command at spaces: the command names links in the temporary
  // folder, so a clone (or a private Node) under a folder with a space in its name still runs.
  symlinkSync(process.execPath, join(cwd, "node"));
  symlinkSync(join(here, "mcp-conformance/client.mjs"), join(cwd, "client.mjs"));
  try {
    const child = spawn(
      process.execPath,
      [
        "--import",
        join(here, "mcp-conformance/older-node.mjs"),
        suite,
        "client",
        "--command",
        `${join(cwd, "node")} ${join(cwd, "client.mjs")}`,
        "--scenario",
        scenario,
        "--timeout",
        "110000",
      ],
      { cwd, env: { ...process.env, PELMORA_CONFORMANCE_RELAY: `http://127.0.0.1:${port}/` } },
    );
    let output = "";
    child.stdout.on("data", (d) => (output += String(d)));
    child.stderr.on("data", (d) => (output += String(d)));
    const code = await new Promise<number | null>((done) => child.on("close", done));
    if (failures.length > 0) throw failures[0];
    const plain = output.replace(/\u001b\[[0-9;]*m/g, "");
    const checks = new Map<string, string>();
    for (const [, id, status] of plain.matchAll(/\[([\w-]+)\s*\] (SUCCESS|FAILURE|WARNING|INFO)\b/g)) {
      if (status !== "INFO") checks.set(id, status);
    }
    return { code, checks, output: plain };
  } finally {
    relay.close();
    rmSync(cwd, { recursive: true, force: true });
  }
}

/** The real program with the scenario's server configured and a provider that answers as given. */
async function chatWithServer(address: string, ...replies: Parameters<FakeOpenAI["reply"]>[1][]): Promise<void> {
  fake = await startFakeOpenAI();
  fake.models = [{ id: "fake-model", object: "model" }];
  fake.reply("/chat/completions", ...replies);
  gui = await startGui({
    files: {
      "config.json": {
        providers: [{ id: "fake", name: "Finto", baseUrl: fake.baseUrl, apiKey: "" }],
        defaultModel: "fake::fake-model",
        autoApproveDefault: true,
        mcpServers: { prova: { url: address } },
      },
    },
  });
  await (await gui.find("textarea.composer-field")).sendKeys("Usa il server.", Key.ENTER);
  await gui.find(".message.assistant", "Fatto.");
}

const sentTools = (f: FakeOpenAI) =>
  f.requests
    .filter((r) => r.path === "/chat/completions")
    .map((r) => r.json as { tools?: { function: { name: string } }[]; messages: { role: string; content: string }[] });

describe("the MCP conformance suite's client scenarios", () => {
  it("initialize: the server at an address without a path is reached and greeted", async () => {
    let address = "";
    const run = await runScenario("initialize", async (url) => {
      address = url;
      await chatWithServer(url, textReply(["Fatto."]));
    });
    expect(new URL(address).pathname).toBe("/");
    expect(address.endsWith("/")).toBe(false);
    expect(Object.fromEntries(run.checks), run.output).toEqual({ "mcp-client-initialization": "SUCCESS" });
    expect(run.code, run.output).toBe(0);
  }, 180_000);

  it("tools_call: the model's call reaches the server's tool and its result comes back", async () => {
    let requests: ReturnType<typeof sentTools> = [];
    const run = await runScenario("tools_call", async (url) => {
      await chatWithServer(
        url,
        eventsReply([
          chunk({ role: "assistant", content: null }),
          chunk({
            tool_calls: [
              {
                index: 0,
                id: "call_0",
                type: "function",
                function: { name: "mcp__prova__add_numbers", arguments: '{"a":2,"b":3}' },
              },
            ],
          }),
          chunk({}, "tool_calls"),
        ]),
        textReply(["Fatto."]),
      );
      requests = sentTools(fake!);
    });
    expect(requests[0].tools?.map((t) => t.function.name)).toContain("mcp__prova__add_numbers");
    expect(requests[1].messages.at(-1)).toMatchObject({ role: "tool", content: "The sum of 2 and 3 is 5" });
    expect(Object.fromEntries(run.checks), run.output).toEqual({ "tool-add-numbers": "SUCCESS" });
    expect(run.code, run.output).toBe(0);
  }, 180_000);
});
