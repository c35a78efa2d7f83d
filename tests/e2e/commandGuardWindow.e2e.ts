// The guard in the real window, in a chat set to "auto": a looping chat resumes by itself at
// start-up and the fake model asks for two commands. The harmless one runs unasked; the
// destructive one (a command given in an editor's option, which the fixed patterns do not see)
// waits in the dialog (nobody answers it) and the victim folder, inside the test's temporary
// folder, stays.
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startFakeOpenAI, textReply, type FakeOpenAI } from "../fake-openai";
import {
  completions,
  endProgram,
  placeLoopingChat,
  startProgram,
  toolCallReply,
  turnFolder,
  until,
  type TurnFolder,
} from "../support/chatTurn";
import type { RunningGui } from "../support/gui";

let fake: FakeOpenAI;
let folder: TurnFolder;
let gui: RunningGui | undefined;

beforeAll(async () => {
  fake = await startFakeOpenAI();
  fake.models = [{ id: "fake-model", object: "model" }];
  fake.reply(
    "/chat/completions",
    toolCallReply("run_command", { command: "vim --version > /dev/null; echo${IFS}innocuo > fatto-in-auto.txt" }, "c1"),
    toolCallReply("run_command", { command: "vim -es -c '!find victim -delete' -c q" }, "c2"),
    textReply(["Finito."]),
  );
  folder = turnFolder("guard", fake);
  mkdirSync(join(folder.work, "victim"), { recursive: true });
  writeFileSync(join(folder.work, "victim", "keep.txt"), "dati\n");
  placeLoopingChat(folder, {
    id: "chat-auto",
    title: "Pulizia",
    skill: "pulizia",
    skillName: "Pulizia",
    goal: "Cartella in ordine",
    turns: 1,
    limit: 2,
    extra: { approval: "auto", workspace: folder.work },
  });
  gui = startProgram(folder);
});

afterAll(async () => {
  await endProgram(gui);
  await fake?.close();
  folder?.remove();
});

describe("a chat in mode auto", () => {
  it("runs the harmless command and asks for the destructive one", async () => {
    const seen = { fake, gui };
    await until(() => existsSync(join(folder.work, "fatto-in-auto.txt")), 90_000, "il comando innocuo", seen);
    await until(() => completions(fake) >= 2, 30_000, "la seconda richiesta al modello", seen);
    // The destructive command waits in the dialog: nothing more reaches the model, the victim stays.
    await new Promise((done) => setTimeout(done, 5_000));
    expect(existsSync(join(folder.work, "victim", "keep.txt"))).toBe(true);
    expect(completions(fake)).toBe(2);
  }, 150_000);
});
