// The console telegram job against the fake Bot API, with the relay files in a real data
// folder. The clock is virtual where the job only sleeps; long polls are real.
import { existsSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeTelegram, type FakeTelegram, type SentMessage } from "../../tests/fake-telegram";
import { createNodeFacade, type NodeFacade } from "../../tests/support/node-facade";
import { TelegramApi } from "../telegram/telegramApi";
import { startHeadless } from "./runner";
import { parseCliCallback } from "../outbox/cliText";
import { writeCliAnswer, writeHeartbeat } from "../outbox/relayFiles";
import { loadTelegramState } from "../storage/telegramState";
import { runTelegram, type TelegramJobDeps, type TelegramTask } from "./telegramJob";

const CHAT = 4242;
const TOKEN = "123456:TEST-token-abcdefgh";

let fake: FakeTelegram;
let store: NodeFacade;

beforeAll(async () => (fake = await startFakeTelegram(TOKEN)));
afterAll(() => fake.close());
beforeEach(() => {
  store = createNodeFacade();
  fake.reset();
});
afterEach(() => store.dispose());

function writeConfig(config: unknown): void {
  writeFileSync(join(store.dataFolder, "config.json"), typeof config === "string" ? config : JSON.stringify(config));
}

const paired = (extra: Record<string, unknown> = {}) => ({ telegram: { token: TOKEN, chatId: CHAT }, ...extra });

interface Outcome {
  code: number;
  stdout: string;
  stderr: string;
}

function deps(clock?: { now: number }): TelegramJobDeps {
  return {
    readConfig: () => store.read(null, "config.json"),
    readState: () => loadTelegramState(store),
    client: (token) =>
      new TelegramApi(token, { fetch: (input, init) => fetch(input, init), base: async () => fake.baseUrl }),
    relay: store,
    now: clock ? () => clock.now : Date.now,
    sleep: clock
      ? async (ms) => {
          clock.now += ms;
          await new Promise((resolve) => setTimeout(resolve, 1));
        }
      : (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  };
}

function start(task: Partial<TelegramTask>, clock?: { now: number }): Promise<Outcome> {
  const result = { code: -1, stdout: "", stderr: "" };
  return runTelegram(
    { prompt: "Posso fare il deploy?", ask: false, timeout: 600, ...task },
    { out: (t) => (result.stdout += t), err: (t) => (result.stderr += t) },
    deps(clock),
  ).then((code) => ({ ...result, code }));
}

const relayFiles = () => {
  const folder = join(store.dataFolder, "telegram-cli");
  return existsSync(folder) ? readdirSync(folder).filter((name) => name !== "bot.json") : [];
};

/** The question with buttons (the `count`-th message), once its waiting file is written. */
async function question(count = 1): Promise<{ message: SentMessage; id: string }> {
  await fake.waitFor("sendMessage", count);
  const message = fake.sent[count - 1];
  const markup = message.reply_markup as { inline_keyboard: { callback_data: string }[][] };
  const id = parseCliCallback(markup.inline_keyboard[0][0].callback_data)!.id;
  while (!relayFiles().includes(`${id}.wait.json`)) await new Promise((resolve) => setTimeout(resolve, 5));
  return { message, id };
}

describe("runTelegram", () => {
  it.each([
    [
      "no config.json",
      undefined,
      "pelmora: Telegram non è collegato. In Pelmora apri Impostazioni → Telegram e collega il bot.\n",
    ],
    [
      "the feature off",
      paired({ features: { telegram: false } }),
      "pelmora: Telegram è spento in Pelmora (Impostazioni → Funzionalità).\n",
    ],
    [
      "no chat paired",
      { telegram: { token: TOKEN } },
      "pelmora: il bot Telegram non è abbinato a nessuna chat. Abbinalo dal telefono in Pelmora (Impostazioni → Telegram).\n",
    ],
  ])("ends with 1 for %s", async (_name, config, message) => {
    if (config !== undefined) writeConfig(config);
    expect(await start({})).toEqual({ code: 1, stdout: "", stderr: message });
    expect(fake.requests).toHaveLength(0);
  });

  it("ends with 1 for a config.json that is not JSON", async () => {
    writeConfig("{");
    const r = await start({});
    expect(r.code).toBe(1);
    expect(r.stderr).toMatch(/^pelmora: config\.json non è JSON valido: .+\n$/);
  });

  it("sends a long text as several plain messages and prints nothing", async () => {
    writeConfig(paired());
    const prompt = `${"a".repeat(3000)}\n${"b".repeat(1999)}\n\n  `;
    expect(await start({ prompt })).toEqual({ code: 0, stdout: "", stderr: "" });
    expect(fake.sent.map((m) => [m.chat.id, m.text, m.reply_markup])).toEqual([
      [CHAT, "a".repeat(3000), undefined],
      [CHAT, "b".repeat(1999), undefined],
    ]);
  });

  it.each([
    ["an empty text", "   ", TOKEN, "pelmora: Telegram: Bad Request: message text is empty\n"],
    ["an invalid token", "ciao", "1:not-the-token", "pelmora: Token del bot non valido.\n"],
  ])("ends with 1 when Telegram refuses %s", async (_name, prompt, token, message) => {
    writeConfig({ telegram: { token, chatId: CHAT } });
    expect(await start({ prompt })).toEqual({ code: 1, stdout: "", stderr: message });
  });

  it("with a live bot waits for the bot's answer file and leaves getUpdates alone", async () => {
    writeConfig(paired());
    const clock = { now: 1_000_000 };
    await writeHeartbeat(store, clock.now);
    const job = start({ ask: true, prompt: "Posso fare il deploy?\n" }, clock);
    const { message, id } = await question();
    expect(message.text).toBe("Posso fare il deploy?");
    expect(relayFiles()).toEqual([`${id}.wait.json`]);
    // The bot saw the press: it records the answer (and edits the message itself).
    await writeCliAnswer(store, id, "y");
    expect(await job).toEqual({ code: 0, stdout: "approvato\n", stderr: "" });
    expect(fake.requests.map((r) => r.method)).toEqual(["sendMessage"]);
    expect(relayFiles()).toEqual([]);
  });

  it("without a live bot polls Telegram itself, ignores other requests' presses and answers the right one", async () => {
    writeConfig(paired());
    writeFileSync(join(store.dataFolder, "telegram.json"), JSON.stringify({ offset: 1 }));
    const job = start({ ask: true, prompt: `${"p".repeat(4100)}` });
    const { message, id } = await question(2);
    expect(fake.sent.map((m) => m.text.length)).toEqual([4096, 4]);
    await fake.waitFor("getUpdates");
    fake.press(message.message_id, "x:0000000000000000:y");
    fake.press(message.message_id, `x:${id}:n`, CHAT + 1);
    const pressed = fake.press(message.message_id, `x:${id}:n`);

    expect(await job).toEqual({ code: 5, stdout: "rifiutato\n", stderr: "" });
    expect(fake.callbackAnswers).toEqual([{ id: pressed }]);
    expect(message.text).toBe("pppp\n\n❌ Rifiutato");
    expect(message.reply_markup).toEqual({ inline_keyboard: [] });
    const polls = fake.requests.filter((r) => r.method === "getUpdates");
    expect(polls.every((r) => r.body.offset === 1)).toBe(true);
    expect(polls[0].body.timeout).toBe(10);
    expect(relayFiles()).toEqual([]);
  });

  it("waits out a conflict with another poller", async () => {
    writeConfig(paired());
    fake.fail("getUpdates", { status: 409, description: "Conflict: terminated by other getUpdates request" });
    const clock = { now: 5_000_000 };
    const job = start({ ask: true }, clock);
    const { message, id } = await question();
    await fake.waitFor("getUpdates", 2);
    fake.press(message.message_id, `x:${id}:y`);
    expect(await job).toEqual({ code: 0, stdout: "approvato\n", stderr: "" });
    expect(clock.now).toBe(5_001_000);
  });

  it.each([
    ["a timeout of 0 gives no answer at once", 0, false, []],
    ["a live bot that never answers", 3, true, []],
  ])("times out: %s", async (_name, timeout, alive, polls) => {
    writeConfig(paired());
    const clock = { now: 2_000_000 };
    if (alive) await writeHeartbeat(store, clock.now + 10_000);
    const r = await start({ ask: true, timeout }, clock);
    expect(r).toEqual({ code: 6, stdout: "", stderr: `pelmora: nessuna risposta da Telegram entro ${timeout} s.\n` });
    expect(fake.requests.filter((q) => q.method === "getUpdates")).toEqual(polls);
    expect(fake.sent[0].text).toBe("Posso fare il deploy?\n\n⏱ Nessuna risposta in tempo: richiesta scaduta.");
    expect(relayFiles()).toEqual([]);
  });

  it("ends with 1 on a failed poll, removing its files", async () => {
    writeConfig(paired());
    fake.fail("getUpdates", { status: 500, description: "Internal Server Error" });
    const r = await start({ ask: true });
    expect(r).toEqual({ code: 1, stdout: "", stderr: "pelmora: Telegram: Internal Server Error\n" });
    expect(relayFiles()).toEqual([]);
  });

  it("runs through the headless runner and ends the process with its code", async () => {
    writeConfig(paired());
    const calls: [string, Record<string, unknown>][] = [];
    await startHeadless(
      { kind: "telegram", prompt: "Ciao dal terminale", cwd: "/", yes: false, maxTurns: 0, ask: true, timeout: 0 },
      {
        call: async (command, args) => void calls.push([command, args]),
        backend: async () => store,
        sleep: async () => undefined,
        telegramBase: async () => fake.baseUrl,
      },
    );
    expect(calls).toEqual([
      ["cli_write", { stream: "stderr", text: "pelmora: nessuna risposta da Telegram entro 0 s.\n" }],
      ["cli_exit", { code: 6 }],
    ]);
    expect(fake.sent[0].text).toBe("Ciao dal terminale\n\n⏱ Nessuna risposta in tempo: richiesta scaduta.");
  });
});
