// `pelmora run` end to end: the real launcher starts the real windowed program hidden under
// a private X server, its page runs the task against the fake provider, and the terminal
// sees the answer, the progress and the exit code.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chunk, eventsReply, startFakeOpenAI, textReply, type FakeOpenAI, type ScriptedReply } from "../fake-openai";
import { buildDir, privateEnv } from "../support/gui";

let fake: FakeOpenAI;
let env: NodeJS.ProcessEnv;
let home: string;

interface Finished {
  code: number | null;
  stdout: string;
  stderr: string;
}

beforeAll(async () => {
  fake = await startFakeOpenAI();
  ({ env, home } = privateEnv());
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const data = join(env.XDG_DATA_HOME!, "Pelmora");
  mkdirSync(data, { recursive: true, mode: 0o700 });
  writeFileSync(
    join(data, "config.json"),
    JSON.stringify({
      providers: [{ id: "fake", name: "Finto", baseUrl: fake.baseUrl, apiKey: "" }],
      defaultModel: "fake::fake-model",
    }),
  );
});

afterAll(async () => {
  await fake.close();
  rmSync(home, { recursive: true, force: true });
});

/** Runs `pelmora run <args>` in a fresh work folder under xvfb-run and waits for its end. */
function pelmoraRun(args: string[]): Promise<Finished & { folder: string }> {
  const folder = mkdtempSync(join(home, "work-"));
  const child = spawn("xvfb-run", ["-a", join(buildDir, "pelmora"), "run", ...args], {
    cwd: folder,
    env,
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (d) => (stdout += String(d)));
  child.stderr.on("data", (d) => (stderr += String(d)));
  const guard = setTimeout(() => {
    try {
      process.kill(-child.pid!, "SIGKILL");
    } catch {
      // already gone
    }
  }, 90_000);
  return new Promise((done) =>
    child.on("close", (code) => {
      clearTimeout(guard);
      done({ code, stdout, stderr, folder });
    }),
  );
}

function toolCall(name: string, args: unknown): ScriptedReply {
  return eventsReply([
    chunk({ role: "assistant", content: null }),
    chunk({ tool_calls: [{ index: 0, id: "call_1", type: "function", function: { name, arguments: JSON.stringify(args) } }] }),
    chunk({}, "tool_calls"),
  ]);
}

describe("pelmora run", () => {
  it("prints the model's answer and exits 0", async () => {
    fake.requests.length = 0;
    fake.reply("/chat/completions", textReply(["Ciao ", "dal modello."]));
    const r = await pelmoraRun(["Saluta."]);
    expect(r).toMatchObject({ code: 0, stdout: "Ciao dal modello.\n", stderr: "" });
    const request = fake.requests.find((q) => q.path === "/chat/completions")!.json as {
      messages: { role: string; content: string }[];
    };
    expect(request.messages[1]).toEqual({ role: "user", content: "Saluta." });
    expect(request.messages[0].content).toContain(`Lavori nella cartella «${r.folder}».`);
  });

  it("exits 3 when the step budget is used up", async () => {
    fake.reply("/chat/completions", toolCall("list_files", {}));
    const r = await pelmoraRun(["--max-turns", "1", "Elenca i file."]);
    expect(r.code).toBe(3);
    expect(r.stdout).toBe("");
    expect(r.stderr).toBe(
      "[strumento] list_files {}\n[esito] (cartella vuota)\n" +
        "pelmora: raggiunto il limite di 1 passaggi senza completare il compito (--max-turns).\n",
    );
  });

  it("exits 4 when a change needs approval and --yes is not given", async () => {
    fake.reply("/chat/completions", toolCall("write_file", { path: "nota.txt", content: "ciao" }));
    const r = await pelmoraRun(["Scrivi una nota."]);
    expect(r.code).toBe(4);
    expect(r.stdout).toBe("");
    expect(r.stderr).toBe(
      '[strumento] write_file {"path":"nota.txt","content":"ciao"}\n' +
        "[esito] L'utente ha rifiutato la modifica. Chiedi come preferisce procedere.\n" +
        "pelmora: serve una conferma per modificare «nota.txt». Rilancia con --yes per approvare in automatico.\n",
    );
    expect(existsSync(join(r.folder, "nota.txt"))).toBe(false);
  });
});
