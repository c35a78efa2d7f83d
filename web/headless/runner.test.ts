// The headless runner end to end: a job through startHeadless against the fake provider, a
// Node facade with real files and shell commands, and a recorded cli_write / cli_exit.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import {
  chunk,
  errorReply,
  eventsReply,
  failures,
  sseEvent,
  SSE_DONE,
  startFakeOpenAI,
  streamReply,
  textReply,
  type FakeOpenAI,
  type ScriptedReply,
  toolCallReply,
} from "../../tests/fake-openai";
import { createNodeCommands, type NodeCommands } from "../../tests/support/node-commands";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import type { CliJob } from "./cliJob";
import type { AgentsFile, BackendFacade } from "../backend/types";
import { startHeadless, telegramTaskOf, type HeadlessHost } from "./runner";
import { failureText, runHeadlessTask } from "./runJob";
import { createJobOutput } from "./jobOutput";
import { runHeadlessTurn } from "../chat/headlessTurn";
import { createApprovals } from "../tools/approvals";
import { ProviderStreamError } from "../provider/providerErrors";
import { messages } from "../texts/index";

let fake: FakeOpenAI;
let facade: NodeFacade;
let commands: NodeCommands;
let cwd: string;
let agents: AgentsFile[];

beforeAll(async () => (fake = await startFakeOpenAI()));
afterAll(() => fake.close());
beforeEach(() => {
  facade = createNodeFacade();
  commands = createNodeCommands();
  cwd = mkdtempSync(join(tmpdir(), "pelmora-headless-"));
  agents = [];
  fake.requests.length = 0;
});
afterEach(() => {
  facade.dispose();
  rmSync(cwd, { recursive: true, force: true });
});

interface Run {
  stdout: string;
  stderr: string;
  code: number | undefined;
  /** Every command called past the facade, in order. */
  calls: string[];
  delays: number[];
}

function writeConfig(config: unknown): void {
  writeFileSync(join(facade.dataFolder, "config.json"), typeof config === "string" ? config : JSON.stringify(config));
}

function providerConfig(extra: Record<string, unknown> = {}, apiKey = ""): Record<string, unknown> {
  return {
    providers: [{ id: "local", name: "Locale", baseUrl: fake.baseUrl, apiKey }],
    defaultModel: "local::fake-model",
    ...extra,
  };
}

async function run(job: Partial<CliJob>, options: { failWrites?: number } = {}): Promise<Run> {
  const result: Run = { stdout: "", stderr: "", code: undefined, calls: [], delays: [] };
  let failing = options.failWrites ?? 0;
  const backend: BackendFacade = { ...facade, ...commands, findAgentsMd: async () => agents };
  const host: HeadlessHost = {
    async call(command, args) {
      result.calls.push(command);
      if (command === "cli_write") {
        if (failing-- > 0) throw "scrittura non riuscita";
        if (args.stream === "stderr") result.stderr += String(args.text);
        else result.stdout += String(args.text);
      } else if (command === "cli_exit") {
        result.code = args.code as number;
      }
      return null;
    },
    backend: async () => backend,
    sleep: async (ms) => {
      result.delays.push(ms);
    },
  };
  await startHeadless(
    { kind: "run", prompt: "Fai il lavoro.", cwd, yes: false, maxTurns: 10, ask: false, timeout: 0, ...job },
    host,
  );
  return result;
}

function textThenTool(text: string, name: string, args: unknown): ScriptedReply {
  return eventsReply([
    chunk({ role: "assistant", content: text }),
    chunk({
      tool_calls: [{ index: 0, id: "call_t", type: "function", function: { name, arguments: JSON.stringify(args) } }],
    }),
    chunk({}, "tool_calls"),
  ]);
}

describe("run job", () => {
  it("prints the final answer on stdout, progress on stderr, and exits 0 after the last write", async () => {
    writeConfig(providerConfig({ systemPrompt: "Sii breve." }));
    agents = [{ path: join(cwd, "AGENTS.md"), content: "Usa il tab." }];
    writeFileSync(join(cwd, "note.txt"), "uno\ndue\n");
    fake.reply(
      "/chat/completions",
      textThenTool("Leggo la nota.", "read_file", { path: "note.txt" }),
      textReply(["Fatto: la nota ha ", "due righe.  \n\n"]),
    );

    const r = await run({});

    expect(r.code).toBe(0);
    expect(r.stdout).toBe("Fatto: la nota ha due righe.\n");
    const lines = r.stderr.split("\n");
    expect(lines[0]).toBe("Leggo la nota.");
    expect(lines[1]).toBe('[strumento] read_file {"path":"note.txt"}');
    expect(lines[2]).toMatch(/^\[esito\] /);
    expect(r.stderr).toContain("uno");
    expect(r.calls[r.calls.length - 1]).toBe("cli_exit");
    expect(r.calls.filter((c) => c === "cli_exit")).toHaveLength(1);

    const system = (fake.requests[0].json as { messages: { role: string; content: string }[] }).messages[0];
    expect(system.role).toBe("system");
    expect(system.content.startsWith("Sii breve.\n\n")).toBe(true);
    expect(system.content).toContain(`## Istruzioni del progetto (AGENTS.md)`);
    expect(system.content).toContain(`Lavori nella cartella «${cwd}».`);
    expect(system.content).toMatch(
      /\n\n## Modalità non interattiva\nLavori senza un utente collegato \(riga di comando\): nessuno può rispondere a domande\. .*è l'output finale\.$/,
    );
  });

  it.each([
    [
      "no config.json",
      undefined,
      "pelmora: nessuna configurazione trovata. Apri Pelmora e configura un provider e un modello predefinito.\n",
    ],
    [
      "a provider that is switched off",
      {
        providers: [{ id: "p", name: " ", baseUrl: "http://127.0.0.1:9", apiKey: "", disabled: true }],
        defaultModel: "p::m",
      },
      "pelmora: il provider «Provider 1» del modello predefinito è disattivato. Attivalo in Pelmora (Provider) o scegli un altro modello predefinito.\n",
    ],
    [
      "no usable default model",
      { providers: [{ id: "p", name: "P", baseUrl: "", apiKey: "" }], defaultModel: "m" },
      "pelmora: nessun modello predefinito utilizzabile. Sceglilo in Pelmora (Provider) e riprova.\n",
    ],
    [
      "a default model of a provider that does not exist",
      { providers: [{ id: "p", name: "P", baseUrl: "http://127.0.0.1:9", apiKey: "" }], defaultModel: "altro::m" },
      "pelmora: nessun modello predefinito utilizzabile. Sceglilo in Pelmora (Provider) e riprova.\n",
    ],
  ])("ends with 1 and one message for %s", async (_name, config, message) => {
    if (config !== undefined) writeConfig(config);
    const r = await run({});
    expect(r).toMatchObject({ code: 1, stdout: "", stderr: message });
    expect(fake.requests).toHaveLength(0);
  });

  it("reports a config.json that is not JSON, and warns about bad keys but goes on", async () => {
    writeConfig("{ nope");
    const bad = await run({});
    expect(bad.code).toBe(1);
    expect(bad.stderr).toMatch(/^pelmora: config\.json non è JSON valido: .+\n$/);

    writeConfig(providerConfig({ sounds: "forte" }));
    fake.reply("/chat/completions", textReply(["Ok."]));
    const warned = await run({});
    expect(warned).toMatchObject({
      code: 0,
      stdout: "Ok.\n",
      stderr: "pelmora: attenzione, config.json: «sounds» deve essere true o false.\n",
    });
  });

  it("stops with 4 when a write needs approval without --yes, and writes nothing", async () => {
    writeConfig(providerConfig());
    fake.reply("/chat/completions", toolCallReply("write_file", { path: "a.txt", content: "ciao" }));
    const r = await run({});
    expect(r.code).toBe(4);
    expect(r.stdout).toBe("");
    expect(r.stderr).toBe(
      '[strumento] write_file {"path":"a.txt","content":"ciao"}\n' +
        "[esito] L'utente ha rifiutato la modifica. Chiedi come preferisce procedere.\n" +
        "pelmora: serve una conferma per modificare «a.txt». Rilancia con --yes per approvare in automatico.\n",
    );
    expect(existsSync(join(cwd, "a.txt"))).toBe(false);
    expect(fake.requests).toHaveLength(1);
  });

  it("with --yes writes and runs commands, but never a destructive one", async () => {
    writeConfig(providerConfig());
    fake.reply(
      "/chat/completions",
      toolCallReply("write_file", { path: "a.txt", content: "ciao" }),
      toolCallReply("run_command", { command: "cat a.txt" }, "call_2"),
      toolCallReply("run_command", { command: "rm -rf ." }, "call_3"),
    );
    const r = await run({ yes: true });
    expect(r.code).toBe(4);
    expect(readFileSync(join(cwd, "a.txt"), "utf8")).toBe("ciao");
    expect(commands.started).toEqual(["cat a.txt"]);
    expect(r.stderr).toContain(
      '[strumento] run_command {"command":"cat a.txt"}\n[esito] Codice di uscita: 0\n\nciao\n',
    );
    expect(
      r.stderr.endsWith(
        "pelmora: serve una conferma per eseguire «rm -rf .». È un comando distruttivo: --yes non lo approva, eseguilo tu se serve.\n",
      ),
    ).toBe(true);
  });

  it("stops with 3 at the step limit, and before any request when the limit is 0", async () => {
    writeConfig(providerConfig());
    const none = await run({ maxTurns: 0 });
    expect(none).toMatchObject({
      code: 3,
      stderr: "pelmora: raggiunto il limite di 0 passaggi senza completare il compito (--max-turns).\n",
    });
    expect(fake.requests).toHaveLength(0);

    fake.reply("/chat/completions", toolCallReply("list_files", {}), toolCallReply("list_files", {}, "call_2"));
    const two = await run({ maxTurns: 2 });
    expect(two.code).toBe(3);
    expect(fake.requests).toHaveLength(2);
    expect(
      two.stderr.endsWith("pelmora: raggiunto il limite di 2 passaggi senza completare il compito (--max-turns).\n"),
    ).toBe(true);
  });

  it("retries transient provider failures after 2 s and 5 s, then answers", async () => {
    writeConfig(providerConfig());
    fake.reply("/chat/completions", failures.overloaded(), failures.overloaded(), textReply(["Eccomi."]));
    const r = await run({});
    const body = JSON.stringify(failures.overloaded().body);
    expect(r).toMatchObject({ code: 0, stdout: "Eccomi.\n", delays: [2000, 5000] });
    expect(r.stderr).toBe(
      `pelmora: tentativo 1 di 3 fra 2 s dopo questo errore:\npelmora: errore del provider (HTTP 503):\n${body}\n` +
        `pelmora: tentativo 2 di 3 fra 5 s dopo questo errore:\npelmora: errore del provider (HTTP 503):\n${body}\n`,
    );
  });

  // Every retry notice is followed by its reason, never by an empty line: an answer cut short,
  // a 200 whose JSON is only an error, a provider gone quiet (a bound, with no event text).
  it.each([
    [
      "an answer cut short",
      streamReply([sseEvent(chunk({ content: "Mezza" }))], { cut: "reset", pauseMs: 50 }),
      /si è interrotta prima della fine/,
    ],
    ["a 200 that is only an error", { body: { error: { message: "quota esaurita" } } }, /quota esaurita/],
  ])("says why it tries again after %s", async (_name, failing, reason) => {
    writeConfig(providerConfig());
    fake.reply("/chat/completions", failing, textReply(["Eccomi."]));
    const r = await run({});
    expect(r).toMatchObject({ code: 0, stdout: "Eccomi.\n", delays: [2000] });
    const lines = r.stderr.split("\n");
    expect(lines[0]).toBe("pelmora: tentativo 1 di 3 fra 2 s dopo questo errore:");
    expect(lines.slice(1).join("\n")).toMatch(reason);
  });

  it("names the bound that ended a quiet answer", () => {
    const quiet = new ProviderStreamError(messages.limits.providerQuiet(120), "");
    const answer = { id: "a", role: "assistant" as const, content: "", model: "m", createdAt: 0 };
    expect(failureText(quiet, answer, { apiKey: "" })).toBe(
      `${messages.cli.streamError}\n${messages.limits.providerQuiet(120)}`,
    );
  });

  it("keeps the steps of a failed attempt in the budget and gives up on the fourth transient failure", async () => {
    writeConfig(providerConfig());
    const broken = sseEvent({ error: { message: "rotto" } });
    const streamFailure = () => streamReply([sseEvent(chunk({ role: "assistant", content: "" })), broken, SSE_DONE]);
    fake.reply(
      "/chat/completions",
      toolCallReply("list_files", {}),
      streamFailure(),
      streamFailure(),
      streamFailure(),
      streamFailure(),
    );
    const r = await run({});
    expect(r.code).toBe(1);
    expect(r.delays).toEqual([2000, 5000, 10000]);
    const text = `pelmora: errore del provider durante la risposta:\n${broken.slice("data: ".length).trim()}\n`;
    expect(r.stderr.endsWith(`pelmora: tentativo 3 di 3 fra 10 s dopo questo errore:\n${text}${text}`)).toBe(true);
    // The tool step of the first attempt stays in the history of every later one.
    const last = fake.requests[fake.requests.length - 1].json as { messages: { role: string }[] };
    expect(last.messages.map((m) => m.role)).toEqual(["system", "user", "assistant", "tool"]);

    fake.reply(
      "/chat/completions",
      toolCallReply("list_files", {}),
      failures.overloaded(),
      toolCallReply("list_files", {}, "c2"),
    );
    const limited = await run({ maxTurns: 2 });
    expect(limited.code).toBe(3);
  });

  it.each([
    ["masks an API key of 8 characters", "12345678", "***"],
    ["leaves a key of 7 characters alone", "1234567", "1234567"],
  ])("%s in error texts", async (_name, key, shown) => {
    writeConfig(providerConfig({}, ` ${key} `));
    fake.reply("/chat/completions", errorReply(401, `Incorrect API key provided: ${key}.`));
    const r = await run({});
    expect(r.code).toBe(1);
    expect(r.stderr).toBe(
      `pelmora: errore del provider (HTTP 401):\n${JSON.stringify(errorReply(401, `Incorrect API key provided: ${shown}.`).body)}\n`,
    );
  });

  it.each([
    ["on", undefined, true],
    ["off", { verify: false, params: false }, false],
  ])(
    "with the verify and params features %s, asks for checks after a write and sends the parameters",
    async (_name, features, on) => {
      writeConfig(providerConfig({ features, modelParams: { temperature: 0.3, maxTokens: 500 } }));
      writeFileSync(join(cwd, "package.json"), JSON.stringify({ scripts: { test: "vitest run" } }));
      fake.reply(
        "/chat/completions",
        toolCallReply("write_file", { path: "a.ts", content: "export {};" }),
        textReply(["Fatto."]),
        ...(on ? [textReply(["Fatto e verificato."])] : []),
      );
      const r = await run({ yes: true });
      expect(r.code).toBe(0);
      expect(r.stdout).toBe(on ? "Fatto e verificato.\n" : "Fatto.\n");
      const bodies = fake.requests.map(
        (q) => q.json as { messages: { role: string; content: string }[]; temperature?: number; max_tokens?: number },
      );
      expect(bodies).toHaveLength(on ? 3 : 2);
      expect(bodies[0].temperature).toBe(on ? 0.3 : undefined);
      expect(bodies[0].max_tokens).toBe(on ? 500 : undefined);
      if (on) {
        const nudge = bodies[2].messages[bodies[2].messages.length - 1];
        expect(nudge.role).toBe("user");
        expect(nudge.content).toContain("`npm run test`");
      }
    },
  );

  it("ends with 0 and prints nothing for a blank final answer", async () => {
    writeConfig(providerConfig());
    fake.reply("/chat/completions", textReply([""]));
    const r = await run({});
    expect(r).toMatchObject({ code: 0, stdout: "", stderr: "" });
  });
});

describe("runner", () => {
  it("writes an unexpected failure as its bare text and exits 1", async () => {
    mkdirSync(join(facade.dataFolder, "config.json"));
    const r = await run({});
    expect(r).toMatchObject({ code: 1, stdout: "", stderr: "«config.json» è una cartella\n" });
  });

  it("goes on after a failed write and still exits once, last", async () => {
    writeConfig(providerConfig({ sounds: 1 }));
    fake.reply("/chat/completions", textReply(["Ok."]));
    const r = await run({}, { failWrites: 1 });
    expect(r).toMatchObject({ code: 0, stdout: "Ok.\n", stderr: "" });
    expect(r.calls).toEqual(["cli_write", "cli_write", "cli_exit"]);
  });

  it.each([
    [
      { ask: true, timeout: 0 },
      { ask: true, timeout: 0 },
    ],
    [
      { ask: undefined, timeout: undefined },
      { ask: false, timeout: 600 },
    ],
    [
      { ask: false, timeout: 30 },
      { ask: false, timeout: 30 },
    ],
  ])("hands a telegram job %o to the telegram job as %o", (fields, expected) => {
    const job = { kind: "telegram", prompt: "ciao", cwd: "/", yes: false, maxTurns: 0, ...fields } as unknown as CliJob;
    expect(telegramTaskOf(job)).toEqual({ prompt: "ciao", ...expected });
  });
});

describe("the command guard of a run job", () => {
  it("is loaded by the first command's verdict, never by a job that runs none", async () => {
    writeConfig(providerConfig());
    writeFileSync(join(cwd, "a.txt"), "ciao\n");
    const backend: BackendFacade = { ...facade, ...commands, findAgentsMd: async () => [] };
    const jobs: [ScriptedReply[], boolean][] = [
      [[textReply(["Ciao."])], false],
      [[toolCallReply("run_command", { command: "cat a.txt" }, "call_1"), textReply(["Fatto."])], true],
    ];
    for (const [replies, loaded] of jobs) {
      fake.reply("/chat/completions", ...replies);
      const approvals = createApprovals();
      const guard = vi.spyOn(approvals, "guard");
      const code = await runHeadlessTask(
        { prompt: "Fai il lavoro.", cwd, yes: true, maxTurns: 5 },
        createJobOutput(async () => null),
        {
          backend,
          readConfig: async () => readFileSync(join(facade.dataFolder, "config.json"), "utf8"),
          findAgents: async () => [],
          runTurn: runHeadlessTurn,
          sleep: async () => {},
          approvals,
        },
      );
      expect(code).toBe(0);
      expect(guard.mock.calls.length > 0).toBe(loaded);
    }
  });
});
