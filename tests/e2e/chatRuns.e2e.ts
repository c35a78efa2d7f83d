// One turn per chat in the real program: a looping chat resumes by itself at start-up and its
// turn is held by the fake provider; meanwhile the chat's scheduled task falls due. The task
// waits for the turn and then runs, so the chat file ends with all four messages.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  chunk,
  SSE_DONE,
  sseEvent,
  startFakeOpenAI,
  streamReply,
  textReply,
  usageChunk,
  type FakeOpenAI,
} from "../fake-openai";
import { buildDir, startUnderXvfb, stopGui, type RunningGui } from "../support/gui";

const CHAT = "chat-attivita";
const TASK = "task-rassegna";
/** How long the fake provider holds the looping chat's answer: past the check that finds the task due. */
const HOLD_MS = 40_000;

let fake: FakeOpenAI;
let home: string;
let data: string;
let gui: RunningGui | undefined;

function place(path: string, value: unknown): void {
  const file = join(data, path);
  mkdirSync(join(file, ".."), { recursive: true, mode: 0o700 });
  writeFileSync(file, JSON.stringify(value));
}

function readJson<T>(path: string): T | null {
  const file = join(data, path);
  if (!existsSync(file)) return null;
  try {
    return JSON.parse(readFileSync(file, "utf8")) as T;
  } catch {
    return null; // caught between the write and the rename
  }
}

interface StoredChat {
  messages: { role: string; content: string }[];
}

beforeAll(async () => {
  fake = await startFakeOpenAI();
  fake.models = [{ id: "fake-model", object: "model" }];
  fake.reply(
    "/chat/completions",
    // The whole answer at once; the stream ends after the hold (a pause follows each write).
    streamReply(
      [
        [
          chunk({ role: "assistant", content: "Giro del ciclo" }),
          chunk({ content: " finito." }),
          chunk({}, "stop"),
          usageChunk(10, 4),
        ]
          .map(sseEvent)
          .join(""),
        SSE_DONE,
      ],
      { pauseMs: HOLD_MS / 2 },
    ),
    textReply(["Rassegna pronta."]),
  );
  home = mkdtempSync(join(tmpdir(), "pelmora-runs-"));
  data = join(home, "data", "Pelmora");
  place("config.json", {
    providers: [{ id: "fake", name: "Finto", baseUrl: fake.baseUrl, apiKey: "" }],
    defaultModel: "fake::fake-model",
  });
  mkdirSync(join(data, "skills", "rifinitura"), { recursive: true });
  writeFileSync(
    join(data, "skills", "rifinitura", "SKILL.md"),
    "---\nname: Rifinitura\ndescription: Migliora il testo un giro alla volta.\nloop: true\n---\nUn giro di rifinitura.\n",
  );
  const now = Date.now();
  // One loop turn is left before the limit: the resumed loop runs it and pauses.
  place(`chats/${CHAT}.json`, {
    id: CHAT,
    title: "Rassegna",
    messages: [],
    createdAt: now - 60_000,
    updatedAt: now - 60_000,
    loop: { skill: "rifinitura", goal: "Testo più chiaro", turns: 1, limit: 2, status: "running" },
  });
  place("chats/index.json", [{ id: CHAT, title: "Rassegna", looping: true, updatedAt: now - 60_000 }]);
  // Due a little after start-up: the check that finds it comes while the loop turn is held.
  place(`tasks/${TASK}.json`, {
    id: TASK,
    name: "Rassegna",
    prompt: "Prepara la rassegna",
    startAt: now + 15_000,
    repeat: "none",
    every: 1,
    enabled: true,
    chatId: CHAT,
    mcpServers: [],
    skills: [],
    createdAt: now - 60_000,
    updatedAt: now - 60_000,
    nextRunAt: now + 15_000,
  });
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

async function until<T>(read: () => T | null | undefined, ms: number, what: string): Promise<T> {
  const end = Date.now() + ms;
  for (;;) {
    const value = read();
    if (value) return value;
    if (Date.now() > end) {
      const seen = fake.requests.map((r) => `${r.method} ${r.path}`).join(", ");
      const files = [`chats/${CHAT}.json`, `tasks/${TASK}.json`].map((p) => JSON.stringify(readJson(p))).join("\n");
      throw new Error(
        `${what} non arrivato; richieste: ${seen}\n${files}\nstderr: ${gui?.stderr.join("").slice(-2000)}`,
      );
    }
    await new Promise((done) => setTimeout(done, 500));
  }
}

describe("a task due while its chat runs a turn", () => {
  it("waits for the turn and then runs: the chat keeps both turns", async () => {
    const task = await until(
      () => {
        const stored = readJson<{ lastRunAt?: number; lastError?: string }>(`tasks/${TASK}.json`);
        return stored?.lastRunAt !== undefined ? stored : null;
      },
      HOLD_MS + 60_000,
      "l'esecuzione dell'attività",
    );
    expect(task.lastError).toBeUndefined();

    const chat = readJson<StoredChat>(`chats/${CHAT}.json`);
    const kept = (chat?.messages ?? []).map((m) => [m.role, m.content]);
    expect(kept).toHaveLength(4);
    expect(kept[0][0]).toBe("user");
    expect(kept[1]).toEqual(["assistant", "Giro del ciclo finito."]);
    expect(kept[2]).toEqual(["user", "Prepara la rassegna"]);
    expect(kept[3]).toEqual(["assistant", "Rassegna pronta."]);
    // The task asked the model only once the loop turn had its answer.
    expect(fake.requests.filter((r) => r.path === "/chat/completions")).toHaveLength(2);
    expect(JSON.stringify(fake.requests.filter((r) => r.path === "/chat/completions")[1].json)).toContain(
      "Giro del ciclo finito.",
    );
  });
});
