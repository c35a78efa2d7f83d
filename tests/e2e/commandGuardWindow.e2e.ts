// The guard in the real window, in a chat set to "auto": a looping chat resumes by itself at
// start-up and the fake model asks for two commands. The harmless one runs unasked; the
// destructive spelling waits in the dialog (nobody answers it) and the victim folder, inside the
// test's temporary folder, stays.
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chunk, eventsReply, startFakeOpenAI, textReply, type FakeOpenAI, type ScriptedReply } from "../fake-openai";
import { buildDir, startUnderXvfb, stopGui, type RunningGui } from "../support/gui";

const CHAT = "chat-auto";

let fake: FakeOpenAI;
let home: string;
let work: string;
let gui: RunningGui | undefined;

function runCommand(command: string, id: string): ScriptedReply {
  return eventsReply([
    chunk({ role: "assistant", content: null }),
    chunk({
      tool_calls: [
        { index: 0, id, type: "function", function: { name: "run_command", arguments: JSON.stringify({ command }) } },
      ],
    }),
    chunk({}, "tool_calls"),
  ]);
}

beforeAll(async () => {
  fake = await startFakeOpenAI();
  fake.models = [{ id: "fake-model", object: "model" }];
  fake.reply(
    "/chat/completions",
    runCommand("echo${IFS}innocuo > fatto-in-auto.txt", "c1"),
    runCommand("rm${IFS}-rf${IFS}victim", "c2"),
    textReply(["Finito."]),
  );
  home = mkdtempSync(join(tmpdir(), "pelmora-guard-"));
  work = join(home, "work");
  mkdirSync(join(work, "victim"), { recursive: true });
  writeFileSync(join(work, "victim", "keep.txt"), "dati\n");
  const data = join(home, "data", "Pelmora");
  const place = (path: string, value: unknown) => {
    const file = join(data, path);
    mkdirSync(join(file, ".."), { recursive: true, mode: 0o700 });
    writeFileSync(file, JSON.stringify(value));
  };
  place("config.json", {
    providers: [{ id: "fake", name: "Finto", baseUrl: fake.baseUrl, apiKey: "" }],
    defaultModel: "fake::fake-model",
  });
  mkdirSync(join(data, "skills", "pulizia"), { recursive: true });
  writeFileSync(
    join(data, "skills", "pulizia", "SKILL.md"),
    "---\nname: Pulizia\ndescription: Riordina la cartella un giro alla volta.\nloop: true\n---\nUn giro di pulizia.\n",
  );
  const now = Date.now();
  place(`chats/${CHAT}.json`, {
    id: CHAT,
    title: "Pulizia",
    messages: [],
    createdAt: now - 60_000,
    updatedAt: now - 60_000,
    approval: "auto",
    workspace: work,
    loop: { skill: "pulizia", goal: "Cartella in ordine", turns: 1, limit: 2, status: "running" },
  });
  place("chats/index.json", [{ id: CHAT, title: "Pulizia", looping: true, updatedAt: now - 60_000 }]);
  gui = startUnderXvfb(join(buildDir, "pelmora-gui"), [], {
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
  });
});

afterAll(async () => {
  if (gui) {
    stopGui(gui);
    await Promise.race([gui.exited, new Promise((done) => setTimeout(done, 5_000))]);
  }
  await fake?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

async function until(check: () => boolean, ms: number, what: string): Promise<void> {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) {
      const seen = fake.requests.map((r) => `${r.method} ${r.path}`).join(", ");
      throw new Error(`${what} non arrivato; richieste: ${seen}\nstderr: ${gui?.stderr.join("").slice(-2000)}`);
    }
    await new Promise((done) => setTimeout(done, 250));
  }
}

const completions = () => fake.requests.filter((r) => r.path === "/chat/completions").length;

describe("a chat in mode auto", () => {
  it("runs the harmless command and asks for the destructive spelling", async () => {
    await until(() => existsSync(join(work, "fatto-in-auto.txt")), 90_000, "il comando innocuo");
    await until(() => completions() >= 2, 30_000, "la seconda richiesta al modello");
    // The destructive command waits in the dialog: nothing more reaches the model, the victim stays.
    await new Promise((done) => setTimeout(done, 5_000));
    expect(existsSync(join(work, "victim", "keep.txt"))).toBe(true);
    expect(completions()).toBe(2);
  }, 150_000);
});
