// One turn per chat in the real program: a looping chat resumes by itself at start-up and its
// turn is held by the fake provider; meanwhile the chat's scheduled task falls due. The task
// waits for the turn and then runs, so the chat file ends with all four messages.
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
import { endProgram, placeLoopingChat, startProgram, turnFolder, until, type TurnFolder } from "../support/chatTurn";
import type { RunningGui } from "../support/gui";

const CHAT = "chat-attivita";
const TASK = "task-rassegna";
/** How long the fake provider holds the looping chat's answer: past the check that finds the task due. */
const HOLD_MS = 40_000;

let fake: FakeOpenAI;
let folder: TurnFolder;
let gui: RunningGui | undefined;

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
  folder = turnFolder("runs", fake);
  // One loop turn is left before the limit: the resumed loop runs it and pauses.
  placeLoopingChat(folder, {
    id: CHAT,
    title: "Rassegna",
    skill: "rifinitura",
    skillName: "Rifinitura",
    goal: "Testo più chiaro",
    turns: 1,
    limit: 2,
  });
  const now = Date.now();
  // Due a little after start-up: the check that finds it comes while the loop turn is held.
  folder.place(`tasks/${TASK}.json`, {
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
  gui = startProgram(folder);
});

afterAll(async () => {
  await endProgram(gui);
  await fake?.close();
  folder?.remove();
});

describe("a task due while its chat runs a turn", () => {
  it("waits for the turn and then runs: the chat keeps both turns", async () => {
    const task = await until(
      () => {
        const stored = folder.read<{ lastRunAt?: number; lastError?: string }>(`tasks/${TASK}.json`);
        return stored?.lastRunAt !== undefined ? stored : null;
      },
      HOLD_MS + 60_000,
      "l'esecuzione dell'attività",
      {
        fake,
        gui,
        state: () => [`chats/${CHAT}.json`, `tasks/${TASK}.json`].map((p) => JSON.stringify(folder.read(p))).join("\n"),
      },
    );
    expect(task.lastError).toBeUndefined();

    const chat = folder.read<StoredChat>(`chats/${CHAT}.json`);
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
