// Button presses and sends of the Telegram bot against the fake Bot API: a press counts only
// for the request and the message it was made for, also across bot instances sharing one
// chat, and Telegram's request to slow down (429) delays a send instead of losing it.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { createChatRuns } from "../chat/chatRuns";
import { startFakeTelegram, type FakeTelegram, type SentMessage } from "../../tests/fake-telegram";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { defaultConfig, type AppConfig } from "../storage/config";
import { messages } from "../texts/index";
import type { ApprovalRequest } from "../tools/approvals";
import { TelegramBot, type BotClock, type BotDeps } from "./telegramBot";
import { relayApproval } from "./telegramBotRemote";

const PHONE = 42;
const texts = messages.telegram;

let tg: FakeTelegram;
let facade: NodeFacade;
const bots: TelegramBot[] = [];
const loops = new Map<TelegramBot, Promise<void>>();

beforeAll(async () => {
  tg = await startFakeTelegram();
});
afterAll(() => tg.close());
beforeEach(() => {
  tg.reset();
  facade = createNodeFacade();
});
afterEach(async () => {
  // The data folder goes only once every bot has stopped writing to it.
  for (const bot of bots.splice(0)) {
    if (bot.running) bot.stop();
    await Promise.all([loops.get(bot), ...bot.remoteRuns]);
    loops.delete(bot);
  }
  facade.dispose();
});

/** Time stands still; sleeps are recorded and last a millisecond. */
function testClock(): BotClock & { sleeps: number[] } {
  const sleeps: number[] = [];
  return {
    sleeps,
    now: () => 1_700_000_000_000,
    after: () => () => undefined,
    every: () => () => undefined,
    sleep(ms) {
      sleeps.push(ms);
      return new Promise((resolve) => setTimeout(resolve, 1));
    },
  };
}

interface Dialog {
  request: ApprovalRequest;
  answer?: boolean;
}

/** A host paired with PHONE whose dialog keeps every request until a press answers it. */
function host(dialogs: Dialog[]): BotDeps {
  const config: AppConfig = { ...defaultConfig(), telegram: { token: tg.token, chatId: PHONE, user: "@mario" } };
  // Only what polling, buttons and sends use.
  const deps: Partial<BotDeps> = {
    get: () => ({ config, models: [], skills: [], assistants: [], spaces: [], chats: [], running: new Set<string>() }),
    saveConfig: async () => undefined,
    confirm: (request, { handle }) =>
      new Promise<boolean>((resolve) => {
        const dialog: Dialog = { request };
        dialogs.push(dialog);
        handle?.((answer) => {
          dialog.answer = answer;
          resolve(answer);
        });
      }),
    runs: createChatRuns(),
    stop: () => undefined,
    updateChat: () => undefined,
    reloadChats: () => undefined,
    onStatus: () => undefined,
    onNotice: () => undefined,
  };
  return deps as BotDeps;
}

function startBot(deps: BotDeps, clock = testClock()) {
  const bot = new TelegramBot(tg.token, deps, {
    services: { backend: { ...facade, findAgentsMd: async () => [] } },
    clock,
    transport: { fetch: (input, init) => fetch(input, init), base: async () => tg.baseUrl },
    log: () => undefined,
  });
  bots.push(bot);
  const loop = bot.start();
  loops.set(bot, loop);
  return { bot, clock, loop };
}

async function until<T>(find: () => T | undefined | false): Promise<T> {
  return vi.waitFor(
    () => {
      const found = find();
      if (!found) throw new Error("not yet");
      return found;
    },
    { timeout: 60_000, interval: 5 },
  );
}

const command = (line: string): ApprovalRequest => ({ kind: "command", command: line, cwd: "/w" });
const approvalWith = (part: string) => until(() => tg.sent.find((m) => m.text.includes(part) && m.reply_markup));

function buttonData(message: SentMessage): string[] {
  const markup = message.reply_markup as { inline_keyboard: { callback_data: string }[][] } | undefined;
  return (markup?.inline_keyboard ?? []).flat().map((b) => b.callback_data);
}

describe("button presses", () => {
  it("a stale button of an earlier bot on the same chat approves nothing of the next one", async () => {
    const firstDialogs: Dialog[] = [];
    const first = startBot(host(firstDialogs));
    await until(() => first.bot.current.state === "paired");
    const signal = new AbortController().signal;
    void relayApproval(first.bot, PHONE, "c", "Chat", command("echo innocuo"), signal);
    const old = await approvalWith("echo innocuo");
    const [oldApprove] = buttonData(old);
    // The program quits; on the phone the old message may still show its buttons.
    first.bot.stop();
    await first.loop;

    const dialogs: Dialog[] = [];
    const second = startBot(host(dialogs));
    await until(() => second.bot.current.state === "paired");
    const approved = relayApproval(second.bot, PHONE, "c", "Chat", command("rm -rf important"), signal);
    const fresh = await approvalWith("rm -rf important");
    const [approve] = buttonData(fresh);
    expect(approve).not.toBe(oldApprove);
    for (const data of buttonData(fresh)) expect(new TextEncoder().encode(data).length).toBeLessThanOrEqual(64);

    tg.press(old.message_id, oldApprove);
    await until(() => old.text === texts.expired);
    // The new request's own data pressed on another message does not count either.
    const other = await second.bot.api.sendMessage(PHONE, "altro");
    tg.press(other.message_id, approve);
    await until(() => tg.sent.find((m) => m.message_id === other.message_id)?.text === texts.expired);
    expect(dialogs).toEqual([{ request: command("rm -rf important") }]);

    tg.press(fresh.message_id, approve);
    expect(await approved).toBe(true);
    await until(() => fresh.text.endsWith(`<b>${texts.approved}</b>`));
  });

  it("a model list pressed after a newer list was sent is no longer valid", async () => {
    const deps = host([]);
    const models = [
      { ref: "p::uno", id: "uno", providerId: "p", providerName: "P", context: 1 },
      { ref: "p::due", id: "due", providerId: "p", providerName: "P", context: 1 },
    ];
    const get = deps.get;
    deps.get = () => ({ ...get(), models });
    const { bot } = startBot(deps);
    await until(() => bot.current.state === "paired");
    tg.userText(PHONE, "/model");
    const older = await until(() => tg.sent.find((m) => m.text === texts.pickModel));
    tg.userText(PHONE, "/model");
    const newer = await until(() => tg.sent.find((m) => m.text === texts.pickModel && m !== older));
    tg.press(older.message_id, "m:1");
    await until(() => older.text === texts.expired);
    tg.press(newer.message_id, "m:1");
    await until(() => newer.text.startsWith("Modello: "));
  });
});

describe("Telegram asking to slow down (429)", () => {
  it("sends an answer again after the pause Telegram asked for instead of dropping it", async () => {
    const clock = testClock();
    const { bot } = startBot(host([]), clock);
    await until(() => bot.current.state === "paired");
    clock.sleeps.length = 0;
    tg.fail("sendMessage", { status: 429, retryAfter: 3 }, { status: 429, retryAfter: 5 });
    const sent = await bot.sendHtml(PHONE, "<b>Risposta</b>");
    expect(sent).toMatchObject({ text: "<b>Risposta</b>", parse_mode: "HTML" });
    expect(clock.sleeps).toEqual([3000, 5000]);
    expect(tg.sent.filter((m) => m.chat.id === PHONE).map((m) => m.text)).toEqual(["<b>Risposta</b>"]);

    tg.fail("sendMessage", { status: 429, retryAfter: 2 });
    await bot.reply(PHONE, "semplice");
    expect(tg.sent.at(-1)?.text).toBe("semplice");
    expect(clock.sleeps.at(-1)).toBe(2000);
  });

  it("still sends the plain form when Telegram refuses the HTML", async () => {
    const { bot } = startBot(host([]));
    await until(() => bot.current.state === "paired");
    tg.fail("sendMessage", { status: 400, description: "Bad Request: can't parse entities" });
    expect(await bot.sendHtml(PHONE, "<b>Pronto</b>")).toMatchObject({ text: "Pronto" });
  });

  it("waits as long as Telegram asks before polling again", async () => {
    const clock = testClock();
    tg.fail("getUpdates", { status: 429, retryAfter: 30 }, { status: 429, retryAfter: 1 });
    const { bot } = startBot(host([]), clock);
    await until(() => clock.sleeps.length === 2);
    // The pause asked for wins over a shorter back-off, never the other way round.
    expect(clock.sleeps).toEqual([30_000, 4000]);
    expect(bot.running).toBe(true);
  });
});
