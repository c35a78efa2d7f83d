// Records that cannot be read and a clock that was wrong, in the real program over WebDriver: a
// task whose chat file was cut short keeps that file (moved aside, the person told once) and
// starts a new chat; a damaged chat index is rebuilt, each unreadable file moved aside and named
// once; a daily task run while the page's clock was 30 days ahead is planned again for its next
// real day once the clock is set right.
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { textReply } from "../fake-openai";
import { sessionPerTest } from "../webkit/support/perTest";

const each = sessionPerTest();
const DAY_MS = 86_400_000;
const CHAT = "chat-rassegna";
const TASK = "task-rassegna";

interface StoredTask {
  nextRunAt?: number;
  lastRunAt?: number;
  lastError?: string;
}

function task(fields: Record<string, unknown>): Record<string, unknown> {
  const now = Date.now();
  return {
    id: TASK,
    name: "Rassegna",
    prompt: "Prepara la rassegna",
    every: 1,
    enabled: true,
    chatId: CHAT,
    mcpServers: [],
    skills: [],
    createdAt: now - DAY_MS,
    updatedAt: now - DAY_MS,
    ...fields,
  };
}

describe("a task whose chat file is damaged", () => {
  it("moves the file aside, starts a new chat beside it and says so once", async () => {
    const now = Date.now();
    const whole = JSON.stringify({
      id: CHAT,
      title: "Rassegna",
      createdAt: now - DAY_MS,
      updatedAt: now - DAY_MS,
      messages: [{ id: "u1", role: "user", content: "La rassegna di ieri", createdAt: now - DAY_MS }],
    });
    const truncated = whole.slice(0, 60);
    each.fake.reply("/chat/completions", textReply(["Rassegna pronta."]));
    const gui = await each.start({
      files: {
        "config.json": each.config(),
        [`chats/${CHAT}.json`]: truncated,
        "chats/index.json": [{ id: CHAT, title: "Rassegna", updatedAt: now - DAY_MS }],
        [`tasks/${TASK}.json`]: task({ startAt: now - 1_000, repeat: "none", nextRunAt: now - 1_000 }),
      },
    });
    await gui.waitUntil(`return document.querySelector(".toast")`, 60_000);
    const ran = () => gui.readData<StoredTask>(`tasks/${TASK}.json`)?.lastRunAt !== undefined;
    await gui.driver.wait(async () => ran(), 60_000, "the task's run");
    expect(gui.readData<StoredTask>(`tasks/${TASK}.json`)?.lastError).toBeUndefined();

    const chats = readdirSync(join(gui.data, "chats"));
    const aside = chats.filter((name) => name.startsWith(`${CHAT}.damaged-`));
    expect(aside).toHaveLength(1);
    expect(gui.readText(`chats/${aside[0]}`)).toBe(truncated);
    const chat = gui.readData<{ messages: { role: string; content: string }[] }>(`chats/${CHAT}.json`);
    expect(chat?.messages.map((m) => [m.role, m.content])).toEqual([
      ["user", "Prepara la rassegna"],
      ["assistant", "Rassegna pronta."],
    ]);

    // Told once, by name, where the file went; opening the chat says nothing more.
    await (await gui.find(`[data-chat="${CHAT}"]`)).click();
    await gui.find(".message.assistant", "Rassegna pronta.");
    const notices = await gui.texts(".toast");
    expect(notices.filter((text) => text.includes("danneggiato"))).toEqual([
      expect.stringContaining(`chats/${aside[0]}`),
    ]);
  }, 150_000);
});

describe("a daily task after the clock was ahead", () => {
  it("is planned for its next real day once the page's clock is set right", async () => {
    const now = Date.now();
    // Its next real run is in two hours: nothing runs unless the clock is ahead.
    const next = now + 2 * 3_600_000;
    each.fake.reply("/chat/completions", textReply(["Rassegna del futuro."]));
    const gui = await each.start({
      files: {
        "config.json": each.config(),
        [`tasks/${TASK}.json`]: task({ startAt: next - DAY_MS, repeat: "days", nextRunAt: next }),
      },
    });
    const stored = () => gui.readData<StoredTask>(`tasks/${TASK}.json`);
    await gui.run(
      `const real = Date.now; window.__realNow = real; Date.now = () => real.call(Date) + arguments[0];`,
      30 * DAY_MS,
    );
    // The next check (every 30 s) finds the task due on the wrong clock and runs it.
    await gui.driver.wait(async () => (stored()?.lastRunAt ?? 0) > now + 29 * DAY_MS, 90_000, "the run ahead");
    expect(stored()?.nextRunAt).toBeGreaterThan(now + 30 * DAY_MS);

    await gui.run(`Date.now = window.__realNow;`);
    await gui.driver.wait(async () => (stored()?.nextRunAt ?? Infinity) < now + DAY_MS, 90_000, "the new plan");
    expect(stored()?.nextRunAt).toBe(next);
  }, 240_000);
});

describe("a damaged chat index", () => {
  it("is rebuilt from the chat files; each file that cannot be read is moved aside and named once", async () => {
    const now = Date.now();
    const chat = (id: string, title: string) => ({ id, title, createdAt: now, updatedAt: now, messages: [] });
    const gui = await each.start({
      files: {
        "config.json": each.config(),
        "chats/index.json": JSON.stringify([{ id: "sana", title: "Sana" }]).slice(0, 20),
        "chats/sana.json": chat("sana", "Sana"),
        "chats/rotta.json": JSON.stringify(chat("rotta", "Rotta")).slice(0, 30),
      },
    });
    await gui.find(`[data-chat="sana"]`);
    const aside = () => readdirSync(join(gui.data, "chats")).filter((name) => name.includes(".damaged-"));
    await gui.driver.wait(async () => aside().length === 2, 30_000, "both files moved aside");
    expect(aside().map((name) => name.replace(/-\d+/, ""))).toEqual(
      expect.arrayContaining(["index.damaged.json", "rotta.damaged.json"]),
    );
    expect(await gui.texts(".chat-row")).toHaveLength(1);
    await gui.waitUntil(`return document.querySelectorAll(".toast").length >= 2`, 30_000);
    const notices = (await gui.texts(".toast")).filter((text) => text.includes("danneggiato"));
    expect(notices).toHaveLength(2);
    for (const name of aside()) expect(notices.filter((text) => text.includes(`chats/${name}`))).toHaveLength(1);
  }, 120_000);
});
