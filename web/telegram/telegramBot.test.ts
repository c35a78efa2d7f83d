// The Telegram bot against the fake Bot API and the fake model provider over real HTTP, with
// the Node facade as the data folder and a host that stands in for the application state.
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { startFakeOpenAI, textReply, type FakeOpenAI, toolCallReply } from "../../tests/fake-openai";
import { startFakeTelegram, type FakeTelegram, type SentMessage } from "../../tests/fake-telegram";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { cliButtons, readCliAnswer, writeCliApproval } from "../outbox";
import { createChatRuns } from "../chat/chatRuns";
import { defaultConfig, type AppConfig } from "../storage/config";
import { messages } from "../texts/index";
import type { ChatRecord } from "../storage/records";
import type { ApprovalRequest } from "../tools/approvals";
import { TelegramApi, type TelegramTransport } from "./telegramApi";
import { TelegramBot, type BotClock, type BotDeps, type BotStatus } from "./telegramBot";
import { QUESTION_CANCELLED, relayProposal, relayQuestion } from "./telegramBotRemote";

const PHONE = 42;
const STRANGER = 43;
const texts = messages.telegram;

let tg: FakeTelegram;
let ai: FakeOpenAI;
let facade: NodeFacade;
let work: string;
const bots: TelegramBot[] = [];
const loops = new Map<TelegramBot, Promise<void>>();

beforeAll(async () => {
  [tg, ai] = await Promise.all([startFakeTelegram(), startFakeOpenAI()]);
});
afterAll(async () => {
  await Promise.all([tg.close(), ai.close()]);
});
beforeEach(() => {
  tg.reset();
  facade = createNodeFacade();
  work = mkdtempSync(join(tmpdir(), "pelmora-tg-work-"));
});
afterEach(async () => {
  for (const bot of bots.splice(0)) {
    if (bot.running) bot.stop();
    // The data folder goes only once every bot has stopped writing to it.
    await Promise.all([loops.get(bot), ...bot.remoteRuns]);
    loops.delete(bot);
  }
  facade.dispose();
  rmSync(work, { recursive: true, force: true });
});

interface TestClock extends BotClock {
  sleeps: number[];
  timers: { ms: number; repeat: boolean; fn: () => void; cancelled: boolean }[];
  advance(ms: number): void;
  onSleep?: (count: number) => void;
}

/** Time stands still until advanced; timers run only when a test fires them; sleeps are recorded. */
function testClock(): TestClock {
  let now = 1_700_000_000_000;
  const clock: TestClock = {
    sleeps: [],
    timers: [],
    now: () => now,
    advance: (ms) => void (now += ms),
    after(ms, fn) {
      const timer = { ms, repeat: false, fn, cancelled: false };
      clock.timers.push(timer);
      return () => void (timer.cancelled = true);
    },
    every(ms, fn) {
      const timer = { ms, repeat: true, fn, cancelled: false };
      clock.timers.push(timer);
      return () => void (timer.cancelled = true);
    },
    sleep(ms) {
      clock.sleeps.push(ms);
      clock.onSleep?.(clock.sleeps.length);
      return new Promise((resolve) => setTimeout(resolve, 1));
    },
  };
  return clock;
}

interface Host {
  deps: BotDeps;
  config(): AppConfig;
  statuses: BotStatus[];
  notices: string[];
  dialog: { request: ApprovalRequest; resolve: (answer: boolean) => void }[];
  chats: ChatRecord[];
}

function makeHost(paired: boolean): Host {
  let config: AppConfig = {
    ...defaultConfig(),
    providers: [{ id: "p", name: "Fake", baseUrl: ai.baseUrl, apiKey: "sk-test" }],
    defaultModel: "p::fake-model",
    features: { memory: false },
    telegram: { token: tg.token, ...(paired ? { chatId: PHONE, user: "@mario" } : {}) },
  };
  const runs = createChatRuns();
  const host: Host = {
    config: () => config,
    statuses: [],
    notices: [],
    dialog: [],
    chats: [],
    deps: {
      get: () => ({
        config,
        models: [{ ref: "p::fake-model", id: "fake-model", providerId: "p", providerName: "Fake", context: 64_000 }],
        skills: [],
        assistants: [],
        spaces: [],
        chats: [],
        running: runs.running(),
      }),
      saveConfig: async (next) => void (config = next),
      // The program's dialog: waits until a test or the Telegram relay answers.
      confirm: (request, { signal, handle }) =>
        new Promise<boolean>((resolve) => {
          const entry = {
            request,
            resolve: (answer: boolean) => {
              const at = host.dialog.indexOf(entry);
              if (at >= 0) host.dialog.splice(at, 1);
              resolve(answer);
            },
          };
          host.dialog.push(entry);
          signal?.addEventListener("abort", () => entry.resolve(false));
          handle?.(entry.resolve);
        }),
      runs,
      stop: (id) => runs.stop(id),
      updateChat: (chat) => void host.chats.push(chat),
      reloadChats: () => undefined,
      onStatus: (status) => void host.statuses.push(status),
      onNotice: (text) => void host.notices.push(text),
    },
  };
  return host;
}

function transportTo(base: () => string, limits?: TelegramTransport["limits"]): TelegramTransport {
  return { fetch: (input, init) => fetch(input, init), base: async () => base(), limits };
}

/** A clock whose long pauses (Telegram's own) last until their signal cuts them short. */
function pausingClock(): TestClock {
  const clock = testClock();
  const short = clock.sleep.bind(clock);
  clock.sleep = (ms, signal) => {
    if (ms < 10_000) return short(ms, signal);
    clock.sleeps.push(ms);
    return new Promise((resolve) => {
      if (signal.aborted) resolve();
      signal.addEventListener("abort", () => resolve(), { once: true });
    });
  };
  return clock;
}

function startBot(
  host: Host,
  clock = testClock(),
  token = tg.token,
  base = () => tg.baseUrl,
  limits?: TelegramTransport["limits"],
) {
  const bot = new TelegramBot(token, host.deps, {
    services: { backend: { ...facade, findAgentsMd: async () => [] } },
    clock,
    transport: transportTo(base, limits),
    log: () => undefined,
  });
  bots.push(bot);
  const loop = bot.start();
  loops.set(bot, loop);
  return { bot, clock, loop };
}

const sentTo = (chat: number) => tg.sent.filter((m) => m.chat.id === chat);
const textsTo = (chat: number) => sentTo(chat).map((m) => m.text);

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

const messageWith = (chat: number, part: string) => until(() => sentTo(chat).find((m) => m.text.includes(part)));

function buttonData(message: SentMessage): string[] {
  const markup = message.reply_markup as { inline_keyboard: { callback_data: string }[][] } | undefined;
  return (markup?.inline_keyboard ?? []).flat().map((b) => b.callback_data);
}

describe("pairing", () => {
  it("pairs the chat that sends the current code once, and refuses everyone else", async () => {
    const host = makeHost(false);
    const { bot, clock } = startBot(host);
    const first = await until(() => host.statuses.find((s) => s.state === "pairing"));
    expect(first).toMatchObject({ bot: tg.bot.username, expiresAt: clock.now() + 600_000 });
    const code = first.state === "pairing" ? first.code : "";
    expect(first.state === "pairing" && first.link).toBe(`https://t.me/${tg.bot.username}?start=${code}`);
    const commands = (await tg.waitFor("setMyCommands")).body.commands as { command: string }[];
    expect(commands.map((c) => c.command)).toEqual([
      "new",
      "chat",
      "stop",
      "status",
      "model",
      "plan",
      "build",
      "unpair",
      "help",
    ]);

    // Before pairing: anything but a good code is refused; an expired code too.
    tg.userText(STRANGER, "ciao");
    tg.userText(STRANGER, "/start SBAGLIATO");
    await until(() => textsTo(STRANGER).length === 2);
    clock.advance(600_000);
    tg.userText(PHONE, `/start ${code}`);
    await until(() => textsTo(PHONE).length === 1);
    expect([...textsTo(STRANGER), ...textsTo(PHONE)]).toEqual([texts.notPaired, texts.badCode, texts.badCode]);

    // The renewal timer makes a fresh code, which pairs in lower case.
    clock.timers.find((t) => t.ms === 600_500 && !t.cancelled)!.fn();
    const renewed = bot.current;
    expect(renewed.state === "pairing" && renewed.code).not.toBe(code);
    const fresh = renewed.state === "pairing" ? renewed.code : "";
    tg.userText(PHONE, `/start ${fresh.toLowerCase()}`, { id: PHONE, username: "mario" });
    await until(() => bot.current.state === "paired");
    expect(host.config().telegram).toEqual({ token: tg.token, chatId: PHONE, user: "@mario" });
    expect(bot.current).toEqual({ state: "paired", bot: tg.bot.username, user: "@mario" });

    // The same code again, from another chat or the paired one.
    tg.userText(STRANGER, `/start ${fresh}`);
    tg.userText(STRANGER, "fai qualcosa");
    tg.userText(PHONE, "/start");
    // Refusals go out beside the handling of updates, not before the next one.
    await until(() => textsTo(PHONE).length === 3 && textsTo(STRANGER).length === 4);
    expect(textsTo(PHONE).slice(1)).toEqual([`${texts.paired}\n\n${texts.help}`, texts.help]);
    expect(textsTo(STRANGER).slice(2)).toEqual([texts.notAuthorized, texts.notAuthorized]);
    // Every update was consumed and the offset stored.
    await until(() => JSON.parse(readFileSync(join(facade.dataFolder, "telegram.json"), "utf8")).offset >= 1);
  });
});

describe("remote turns", () => {
  it("runs a message of the paired chat through the provider and answers as HTML; other chats run nothing", async () => {
    const host = makeHost(true);
    const { bot } = startBot(host);
    const asked = ai.requests.length;
    ai.reply("/chat/completions", textReply(["Ciao **mondo**", " `x<y`"]));
    tg.userText(STRANGER, "cancella tutto");
    tg.userText(PHONE, "Saluta");
    const answer = await messageWith(PHONE, "mondo");
    expect(answer).toMatchObject({ text: "Ciao <b>mondo</b> <code>x&lt;y</code>", parse_mode: "HTML" });
    expect(textsTo(STRANGER)).toEqual([texts.notAuthorized]);
    expect(ai.requests.length - asked).toBe(1);
    expect(tg.requests.some((r) => r.method === "sendChatAction" && r.body.chat_id === PHONE)).toBe(true);

    await until(() => bot.remoteRuns.size === 0);
    const state = JSON.parse(readFileSync(join(facade.dataFolder, "telegram.json"), "utf8")) as { activeChat: string };
    const stored = JSON.parse(
      readFileSync(join(facade.dataFolder, "chats", `${state.activeChat}.json`), "utf8"),
    ) as ChatRecord;
    expect(stored.messages.map((m) => [m.role, m.content])).toEqual([
      ["user", "Saluta"],
      ["assistant", "Ciao **mondo** `x<y`"],
    ]);
    expect(host.deps.get().running.size).toBe(0);

    // Commands written with capitals and any bot's name; status of the now idle chat.
    tg.userText(PHONE, "/STOP@qualsiasi_bot");
    tg.userText(PHONE, "/status");
    await until(() => textsTo(PHONE).length === 3);
    expect(textsTo(PHONE).slice(1)).toEqual([
      texts.nothingRunning,
      texts.status({ chat: "Saluta", working: false, model: "fake-model", mode: "build", others: 0 }),
    ]);
  });

  it("answers busy, and asks nothing, while the chat runs a turn started elsewhere", async () => {
    const host = makeHost(true);
    const { bot } = startBot(host);
    ai.reply("/chat/completions", textReply(["Primo."]));
    tg.userText(PHONE, "Primo");
    await messageWith(PHONE, "Primo.");
    await until(() => bot.remoteRuns.size === 0);
    const { activeChat } = JSON.parse(readFileSync(join(facade.dataFolder, "telegram.json"), "utf8")) as {
      activeChat: string;
    };
    // A scheduled task (or the chat page) holds the chat's slot.
    let release = () => undefined as void;
    const held = host.deps.runs.run(activeChat, () => new Promise<void>((done) => (release = done)));
    const asked = ai.requests.length;
    tg.userText(PHONE, "Secondo");
    await messageWith(PHONE, texts.busy);
    expect(ai.requests.length).toBe(asked);
    release();
    await held;
  });

  it("sends the plain form when Telegram refuses the HTML, and the error of a failed turn", async () => {
    const host = makeHost(true);
    const { bot } = startBot(host);
    tg.fail("sendMessage", { status: 400, description: "Bad Request: can't parse entities" });
    ai.reply("/chat/completions", textReply(["**Pronto** <ok>"]), {
      status: 500,
      body: { error: { message: "guasto" } },
    });
    tg.userText(PHONE, "Vai");
    await messageWith(PHONE, "Pronto");
    expect(sentTo(PHONE)[0]).toMatchObject({ text: "Pronto <ok>" });
    expect(sentTo(PHONE)[0].parse_mode).toBeUndefined();
    await until(() => bot.remoteRuns.size === 0);
    tg.userText(PHONE, "Ancora");
    const failed = await messageWith(PHONE, "Errore: ");
    expect(failed.parse_mode).toBeUndefined();
  });

  it("sends an answer that Telegram refused with 429 again after the pause, as HTML", async () => {
    const host = makeHost(true);
    const { bot, clock } = startBot(host);
    tg.fail("sendMessage", { status: 429, retryAfter: 4 }, { status: 429, retryAfter: 4 });
    ai.reply("/chat/completions", textReply(["**Pronto**"]));
    tg.userText(PHONE, "Vai");
    await until(() => bot.remoteRuns.size === 0 && sentTo(PHONE).length > 0);
    expect(sentTo(PHONE).map((m) => [m.text, m.parse_mode])).toEqual([["<b>Pronto</b>", "HTML"]]);
    expect(clock.sleeps.filter((ms) => ms === 4000)).toHaveLength(2);
  });

  it("relays approvals: a press on the phone answers the dialog, an answer in the program edits the message", async () => {
    const host = makeHost(true);
    startBot(host);
    // A chat with a work folder, made active through /chat.
    const chat: ChatRecord = {
      id: "c-1",
      title: "Progetto",
      messages: [],
      createdAt: 1,
      updatedAt: 1,
      workspace: work,
    };
    await facade.write(null, "chats/c-1.json", JSON.stringify(chat));
    ai.reply(
      "/chat/completions",
      toolCallReply("write_file", { path: "a.txt", content: "uno" }),
      toolCallReply("write_file", { path: "b.txt", content: "due" }),
      textReply(["Fatto."]),
    );
    // The button of the /chat list (the list itself comes from the host's summaries).
    const job = new TelegramApi(
      tg.token,
      transportTo(() => tg.baseUrl),
    );
    const picker = await job.sendMessage(PHONE, texts.pickChat, {
      buttons: [[{ text: "Progetto", callback_data: "c:c-1" }]],
    });
    tg.press(picker.message_id, "c:c-1");
    await until(() => tg.sent.find((m) => m.message_id === picker.message_id)?.text === texts.chatPicked("Progetto"));

    tg.userText(PHONE, "Scrivi i file");
    const first = await messageWith(PHONE, "a.txt");
    expect(first.parse_mode).toBe("HTML");
    const [approve] = buttonData(first);
    expect(approve).toMatch(/^p:\w+:y$/);
    expect(host.dialog).toHaveLength(1);
    tg.press(first.message_id, approve);
    await until(() => first.text.endsWith("<b>Approvato</b>"));
    expect(first.reply_markup).toEqual({ inline_keyboard: [] });

    const second = await messageWith(PHONE, "b.txt");
    await until(() => host.dialog.length === 1);
    host.dialog[0].resolve(false);
    await until(() => second.text.endsWith(`<b>${texts.rejectedInApp}</b>`));
    await messageWith(PHONE, "Fatto.");
    expect(readFileSync(join(work, "a.txt"), "utf8")).toBe("uno");
    expect(existsSync(join(work, "b.txt"))).toBe(false);

    // A late press on an answered request finds nothing.
    tg.press(first.message_id, approve);
    await until(() => first.text === texts.expired);
  });

  it("takes a typed answer to a question, and cancels a waiting question when the bot stops", async () => {
    const host = makeHost(true);
    const { bot, loop } = startBot(host);
    tg.userText(PHONE, "/plan");
    await messageWith(PHONE, texts.planOn);
    const asked = ai.requests.length;
    ai.reply(
      "/chat/completions",
      toolCallReply("ask_user", { question: "Quale colore?", options: ["rosso", "blu"] }),
      toolCallReply("ask_user", { question: "Quale forma?", options: ["cerchio", "quadrato"] }),
      textReply(["Ok."]),
    );
    tg.userText(PHONE, "Disegna");
    const colour = await messageWith(PHONE, "Quale colore?");
    const [first, second] = buttonData(colour);
    expect(second).toBe(first.replace(/:0$/, ":1"));
    expect(first).toMatch(/^p:[a-z2-7]{8}[0-9a-z]+:0$/);
    tg.userText(PHONE, "verde");
    await until(() => colour.text === "<b>Quale colore?</b>\n\n→ verde");

    const shape = await messageWith(PHONE, "Quale forma?");
    bot.stop();
    await loop;
    expect(bot.current).toEqual({ state: "off" });
    await until(() => shape.text === `<b>Quale forma?</b>\n\n→ ${texts.cancelled}`);
    // The run goes on: the model hears the question was cancelled, not the first option.
    await messageWith(PHONE, "Ok.");
    const results = ai.requests.slice(asked).map((r) => JSON.stringify(r.json));
    expect(results[1]).toContain("Risposta dell'utente: verde");
    expect(results[2]).toContain(QUESTION_CANCELLED);
    expect(results[2]).not.toContain("Risposta dell'utente: cerchio");
  });
  it("/stop ends the remote run even after /new moved the phone to a new chat", async () => {
    const host = makeHost(true);
    const { bot } = startBot(host);
    tg.userText(PHONE, "/plan");
    await messageWith(PHONE, texts.planOn);
    ai.reply(
      "/chat/completions",
      toolCallReply("ask_user", { question: "Quale colore?", options: ["rosso"] }),
      textReply(["Ok."]),
    );
    tg.userText(PHONE, "Disegna");
    const question = await messageWith(PHONE, "Quale colore?");
    tg.userText(PHONE, "/new");
    await messageWith(PHONE, texts.newChat);
    tg.userText(PHONE, "/stop");
    await messageWith(PHONE, texts.stopped);
    await until(() => question.text === `<b>Quale colore?</b>\n\n→ ${texts.cancelled}`);
    await Promise.all(bot.remoteRuns);
    expect(host.deps.get().running.size).toBe(0);
    expect(textsTo(PHONE)).not.toContain(texts.nothingRunning);
  });

  it("after the bot stopped, a run's new question is cancelled and its proposal declined at once, nothing sent", async () => {
    const { bot, loop } = startBot(makeHost(true));
    bot.stop();
    await loop;
    const signal = new AbortController().signal;
    await expect(relayQuestion(bot, PHONE, { question: "Quale colore?", options: ["rosso"] }, signal)).rejects.toThrow(
      QUESTION_CANCELLED,
    );
    expect(await relayProposal(bot, PHONE, { tasks: [{ title: "Pagina" }] }, signal)).toBe(false);
    expect(bot.pending.size).toBe(0);
    expect(bot.pendingText).toBeUndefined();
    expect(sentTo(PHONE)).toEqual([]);
  });
});

describe("console relay", () => {
  it("answers a console job's waiting request once, only for its own message in the paired chat", async () => {
    const host = makeHost(true);
    startBot(host);
    const job = new TelegramApi(
      tg.token,
      transportTo(() => tg.baseUrl),
    );
    const asked = await job.sendMessage(PHONE, "Pubblicare?", { buttons: cliButtons("00ff") });
    const other = await job.sendMessage(PHONE, "Altro", { buttons: cliButtons("00ee") });
    await writeCliApproval(facade, { id: "00ff", text: "Pubblicare?", chatId: PHONE, messageId: asked.message_id });
    const shown = () => tg.sent.find((m) => m.message_id === asked.message_id)!.text;

    const stranger = tg.press(asked.message_id, "x:00ff:y", STRANGER);
    tg.press(other.message_id, "x:00ff:n");
    await until(() => tg.callbackAnswers.length === 2);
    expect(tg.callbackAnswers[0]).toEqual({ id: stranger, text: texts.notAuthorized });
    expect(await readCliAnswer(facade, "00ff")).toBeUndefined();

    tg.press(asked.message_id, "x:00ff:y");
    await until(() => shown() === "Pubblicare?\n\n✅ Approvato");
    expect(await readCliAnswer(facade, "00ff")).toBe("y");
    expect(existsSync(join(facade.dataFolder, "telegram-cli", "00ff.wait.json"))).toBe(false);
    // The heartbeat tells the job the bot is alive.
    expect(existsSync(join(facade.dataFolder, "telegram-cli", "bot.json"))).toBe(true);

    tg.press(asked.message_id, "x:00ff:n");
    await until(() => tg.callbackAnswers.length === 4);
    expect(await readCliAnswer(facade, "00ff")).toBe("y");
    expect(shown()).toBe("Pubblicare?\n\n✅ Approvato");
  });
});

describe("the polling loop", () => {
  it("backs off on network failures and conflicts, doubling up to 60 s, and starts again at 2 s after a success", async () => {
    // A fake Telegram of its own: a request that a stopped bot of an earlier test sends late
    // would otherwise take one of the conflicts scripted here, and this bot would back off once
    // too few times.
    const shared = tg;
    tg = await startFakeTelegram();
    try {
      const host = makeHost(false);
      let base = "http://127.0.0.1:1";
      const clock = testClock();
      clock.onSleep = (count) => {
        if (count === 3) base = tg.baseUrl;
      };
      tg.fail(
        "getUpdates",
        ...Array.from({ length: 4 }, () => ({
          status: 409,
          description: "Conflict: terminated by other getUpdates request",
        })),
      );
      const { bot } = startBot(host, clock, tg.token, () => base);
      await until(() => clock.sleeps.length === 3);
      expect(host.statuses.find((s) => s.state === "error")).toMatchObject({
        message: expect.stringMatching(/^Telegram non raggiungibile: /),
      });
      expect(JSON.stringify(host.statuses)).not.toContain(tg.token);

      tg.userText(STRANGER, "ciao");
      await until(() => textsTo(STRANGER).length === 1);
      expect(host.statuses).toContainEqual({
        state: "error",
        message: "Telegram: Conflict: terminated by other getUpdates request",
      });
      // One more conflict after the successful poll.
      tg.fail("getUpdates", { status: 409, description: "Conflict" });
      tg.userText(STRANGER, "ancora");
      await until(() => clock.sleeps.length === 8);
      expect(clock.sleeps).toEqual([2000, 4000, 8000, 16000, 32000, 60000, 60000, 2000]);
      expect(bot.running).toBe(true);
      // The second refusal is sent beside the polling: it goes out while the bot runs.
      await until(() => textsTo(STRANGER).length === 2);
    } finally {
      const own = tg;
      tg = shared;
      for (const bot of bots.splice(0)) {
        if (bot.running) bot.stop();
        await Promise.all([loops.get(bot), ...bot.remoteRuns]);
        loops.delete(bot);
      }
      await own.close();
    }
  });

  it("a pause Telegram asks for on a stranger's refusal holds up neither polling nor the paired chat", async () => {
    const host = makeHost(true);
    const { clock } = startBot(host, pausingClock());
    await until(() => tg.requests.some((r) => r.method === "getUpdates"));
    tg.fail("sendMessage", { status: 429, retryAfter: 61 });
    tg.userText(STRANGER, "ciao");
    await until(() => tg.requests.some((r) => r.method === "sendMessage" && r.body.chat_id === STRANGER));
    tg.userText(PHONE, "/help");
    await messageWith(PHONE, texts.help);
    // The refusal is tried once: a stranger gets no patience.
    expect(clock.sleeps).toEqual([]);
    expect(textsTo(STRANGER)).toEqual([]);
  });

  it("sends no refusal still waiting once the bot has stopped", async () => {
    const host = makeHost(true);
    // The first refusal hangs until the call's bound; the others wait behind it.
    const callMs = 1000;
    tg.fail("sendMessage", { status: 0, silent: true });
    const last = ["uno", "due", "tre"].map((text) => tg.userText(STRANGER, text)).at(-1) ?? 0;
    const { bot } = startBot(host, testClock(), tg.token, () => tg.baseUrl, { callMs });
    await until(() => tg.requests.some((r) => r.method === "getUpdates" && Number(r.body.offset) > last));
    await tg.waitFor("sendMessage");
    bot.stop();
    // Long enough for the hanging call to end and a queued refusal to go out after it.
    await Promise.race([tg.waitFor("sendMessage", 2), new Promise((resolve) => setTimeout(resolve, callMs * 3))]);
    expect(tg.requests.filter((r) => r.method === "sendMessage")).toHaveLength(1);
  });

  it("/stop cuts short a pause Telegram asked for before a reply to the paired chat", async () => {
    const host = makeHost(true);
    const { clock } = startBot(host, pausingClock());
    tg.fail("sendMessage", { status: 429, retryAfter: 600 });
    tg.userText(PHONE, "/help");
    await until(() => clock.sleeps.includes(600_000));
    tg.userText(PHONE, "/stop");
    await messageWith(PHONE, texts.nothingRunning);
    // The paused reply was given up, not sent after the stop's.
    expect(textsTo(PHONE)).toEqual([texts.nothingRunning]);
  });

  it("gives up a poll that never answers, and says paired again after the next good poll", async () => {
    const host = makeHost(true);
    // The bot's first poll goes to a server that takes requests and never answers. (A silent
    // failure of the fake Telegram would go to whichever poll reaches it first, which on a
    // loaded machine can be a late one of the previous test's stopped bot.)
    const silent = createServer(() => undefined);
    await new Promise<void>((resolve) => silent.listen(0, "127.0.0.1", resolve));
    const silentBase = `http://127.0.0.1:${(silent.address() as { port: number }).port}`;
    let first = true;
    const toSilent = (url: string) => {
      if (!first || !url.endsWith("/getUpdates")) return url;
      first = false;
      return silentBase + url.slice(tg.baseUrl.length);
    };
    tg.userText(PHONE, "/help");
    // The bound holds for the good polls too, so it leaves a loaded machine room to answer them.
    const bot = new TelegramBot(tg.token, host.deps, {
      services: { backend: { ...facade, findAgentsMd: async () => [] } },
      clock: testClock(),
      transport: {
        fetch: (input, init) => fetch(toSilent(String(input)), init),
        base: async () => tg.baseUrl,
        limits: { pollMs: 1000 },
      },
      log: () => undefined,
    });
    bots.push(bot);
    loops.set(bot, bot.start());
    try {
      await messageWith(PHONE, texts.help);
      const error = host.statuses.findIndex((s) => s.state === "error");
      expect(host.statuses[error]).toEqual({
        state: "error",
        message: "Telegram non risponde (nessuna risposta in 1 s).",
      });
      expect(host.statuses.slice(error)).toContainEqual({ state: "paired", bot: tg.bot.username, user: "@mario" });
      expect(bot.running).toBe(true);
    } finally {
      silent.closeAllConnections();
      await new Promise((resolve) => silent.close(resolve));
    }
  });

  it("ends on an invalid token and stops the heartbeat", async () => {
    const host = makeHost(false);
    const { bot, clock, loop } = startBot(host, testClock(), "999:wrong-secret");
    await loop;
    expect(bot.current).toEqual({ state: "error", message: "Token del bot non valido." });
    expect(clock.timers.filter((t) => t.repeat).every((t) => t.cancelled)).toBe(true);
    expect(clock.sleeps).toEqual([]);
  });

  it("a bot stopped while it starts writes no heartbeat, and its loop ends after the last one", async () => {
    const host = makeHost(true);
    const beats: string[] = [];
    let beatsDone = 0;
    const write = facade.write;
    facade.write = async (root, path, text) => {
      if (path.endsWith("bot.json")) beats.push(text);
      await write(root, path, text);
      if (path.endsWith("bot.json")) beatsDone++;
    };
    try {
      // Stopped before its stored state is in: a console job must not take it for alive.
      const early = startBot(host);
      early.bot.stop();
      await early.loop;
      expect(beats).toEqual([]);

      // Stopped while running: the loop ends only once its heartbeat writes have.
      const running = startBot(host);
      await until(() => running.bot.current.state === "paired");
      running.bot.stop();
      await running.loop;
      expect(beats.length).toBeGreaterThan(0);
      expect(beatsDone).toBe(beats.length);
    } finally {
      facade.write = write;
    }
  });

  it("stops and starts again from the stored offset; buttons of the old bot are no longer valid", async () => {
    const host = makeHost(true);
    const first = startBot(host);
    tg.userText(PHONE, "/help");
    tg.userText(PHONE, "/unpair");
    const confirm = await messageWith(PHONE, texts.unpairConfirm);
    first.bot.stop();
    await first.loop;
    expect(first.clock.timers.filter((t) => t.repeat).every((t) => t.cancelled)).toBe(true);

    const second = startBot(host);
    await until(() => second.bot.current.state === "paired");
    const polls = () => tg.requests.filter((r) => r.method === "getUpdates");
    await until(() => polls().length >= 2 && polls().at(-1)!.body.offset !== undefined);
    expect(textsTo(PHONE).filter((t) => t === texts.help)).toHaveLength(1);

    tg.press(confirm.message_id, "p:1:y");
    await until(() => tg.sent.some((m) => m.text === texts.expired));
    // Unpairing from the phone: a notice for the host and a new code.
    tg.press(confirm.message_id, "u:yes");
    await until(() => second.bot.current.state === "pairing");
    expect(confirm.text).toBe(texts.unpaired);
    expect(host.notices).toEqual([texts.unpairedFromPhone]);
    expect(host.config().telegram).toEqual({ token: tg.token });
  });
});
