import { describe, expect, it, vi } from "vitest";
import type { BotStatus } from "./types";
import type { TelegramBotHandle } from "./telegramHook";
import { botLoadedLater } from "./telegramSetup";

type BotModule = Parameters<Parameters<typeof botLoadedLater>[1]>[0];

function fakeBot(): TelegramBotHandle {
  return { start: vi.fn(), stop: vi.fn(), sync: vi.fn(), newCode: vi.fn(), unpair: vi.fn(async () => undefined) };
}

function setUp(load: () => Promise<BotModule>) {
  const statuses: BotStatus[] = [];
  const bot = fakeBot();
  const handle = botLoadedLater(load, () => bot, { onStatus: (s) => statuses.push(s) });
  return { statuses, bot, handle };
}

const loads = () => Promise.resolve({} as BotModule);
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("a Telegram bot whose code loads on its first start", () => {
  it("says it is starting at once and starts the bot once its code is in", async () => {
    const { statuses, bot, handle } = setUp(loads);
    handle.start();
    expect(statuses).toEqual([{ state: "starting" }]);
    await settle();
    expect(bot.start).toHaveBeenCalledTimes(1);
    handle.sync();
    expect(bot.sync).toHaveBeenCalledTimes(1);
  });

  it("never starts a bot stopped while its code loads", async () => {
    const { bot, handle } = setUp(loads);
    handle.start();
    handle.stop();
    await settle();
    expect(bot.start).not.toHaveBeenCalled();
  });

  it("shows a code that cannot be loaded as the bot's error, and unpairing fails with it", async () => {
    const { statuses, handle } = setUp(() => Promise.reject(new Error("rete assente")));
    handle.start();
    await settle();
    const last = statuses.at(-1);
    expect(last?.state).toBe("error");
    expect(last?.state === "error" && last.message).toMatch(/non si è caricata \(rete assente\)/);
    await expect(handle.unpair()).rejects.toThrow(/non si è caricata/);
  });
});
