// A crash in the middle of a turn loses nothing the turn did: the real program runs a turn
// (a looping chat resumes by itself at start-up) whose model writes a file and then hangs on
// its next request; the program is killed with SIGKILL, and the chat file already records the
// file change (which undo needs) and the tool's result.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import { chunk, eventsReply, startFakeOpenAI, type FakeOpenAI } from "../fake-openai";
import { buildDir, startUnderXvfb, stopGui, type RunningGui } from "../support/gui";

const CHAT = "chat-ciclo";

let fake: FakeOpenAI;
let home: string;
let data: string;
let work: string;
let gui: RunningGui | undefined;

function place(path: string, value: unknown): void {
  const file = join(data, path);
  mkdirSync(join(file, ".."), { recursive: true, mode: 0o700 });
  writeFileSync(file, typeof value === "string" ? value : JSON.stringify(value));
}

interface StoredChat {
  messages: { role: string; content: string }[];
  changes?: { path: string; before: string | null; after: string }[];
}

function storedChat(): StoredChat | null {
  try {
    return JSON.parse(readFileSync(join(data, `chats/${CHAT}.json`), "utf8")) as StoredChat;
  } catch {
    return null; // caught between the write and the rename
  }
}

beforeAll(async () => {
  fake = await startFakeOpenAI();
  fake.models = [{ id: "fake-model", object: "model" }];
  fake.reply(
    "/chat/completions",
    eventsReply([
      chunk({ role: "assistant", content: null }),
      chunk({
        tool_calls: [
          {
            index: 0,
            id: "c1",
            type: "function",
            function: { name: "write_file", arguments: '{"path":"nota.txt","content":"scritto"}' },
          },
        ],
      }),
      chunk({}, "tool_calls"),
    ]),
    // The next request never ends: the program is killed while it waits.
    { chunks: [], hang: true },
  );
  home = mkdtempSync(join(tmpdir(), "pelmora-crash-"));
  data = join(home, "data", "Pelmora");
  work = join(home, "lavoro");
  mkdirSync(work);
  place("config.json", {
    providers: [{ id: "fake", name: "Finto", baseUrl: fake.baseUrl, apiKey: "" }],
    defaultModel: "fake::fake-model",
  });
  place(
    "skills/rifinitura/SKILL.md",
    "---\nname: Rifinitura\ndescription: Migliora il testo un giro alla volta.\nloop: true\n---\nUn giro di rifinitura.\n",
  );
  const now = Date.now();
  place(`chats/${CHAT}.json`, {
    id: CHAT,
    title: "Nota",
    messages: [],
    workspace: work,
    approval: "auto",
    createdAt: now - 60_000,
    updatedAt: now - 60_000,
    loop: { skill: "rifinitura", goal: "Scrivi la nota", turns: 0, limit: 3, status: "running" },
  });
  place("chats/index.json", [{ id: CHAT, title: "Nota", looping: true, updatedAt: now - 60_000 }]);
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
      throw new Error(`${what}: ${JSON.stringify(storedChat())}\nstderr: ${gui?.stderr.join("").slice(-2000)}`);
    }
    await new Promise((done) => setTimeout(done, 200));
  }
}

it("a file change and its result are in the chat file when the program is killed mid-turn", async () => {
  const completions = () => fake.requests.filter((r) => r.path === "/chat/completions").length;
  await until(() => completions() >= 2 && existsSync(join(work, "nota.txt")), 90_000, "il secondo passo del turno");
  // The change is recorded as it happens, not when the turn ends (it never ends here).
  await until(
    () => {
      const chat = storedChat();
      return (chat?.changes?.length ?? 0) > 0 && chat!.messages.some((m) => m.role === "tool" && m.content !== "");
    },
    10_000,
    "la modifica registrata",
  );
  stopGui(gui!);
  await gui!.exited;
  gui = undefined;
  const chat = storedChat();
  expect(chat?.changes?.map((c) => [c.path, c.before, c.after])).toEqual([["nota.txt", null, "scritto"]]);
  expect(chat?.messages.find((m) => m.role === "tool")?.content).toBe("File creato: nota.txt");
  expect(readFileSync(join(work, "nota.txt"), "utf8")).toBe("scritto");
}, 150_000);
