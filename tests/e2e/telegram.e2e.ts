// `pelmora telegram` end to end: the real launcher starts the real program hidden under a
// private X server, and its page talks to the fake Bot API, whose loopback address a test
// build takes from PELMORA_TEST_TELEGRAM_API.
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeTelegram, type FakeTelegram } from "../fake-telegram";
import { privateEnv, runLauncher, type LauncherResult } from "../support/gui";

const CHAT = 4242;
let fake: FakeTelegram;
let env: NodeJS.ProcessEnv;
let home: string;

beforeAll(async () => {
  fake = await startFakeTelegram();
  ({ env, home } = privateEnv({ PELMORA_TEST_TELEGRAM_API: `${fake.baseUrl}/` }));
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const data = join(env.XDG_DATA_HOME!, "Pelmora");
  mkdirSync(data, { recursive: true, mode: 0o700 });
  writeFileSync(join(data, "config.json"), JSON.stringify({ telegram: { token: fake.token, chatId: CHAT } }));
});

beforeEach(() => fake.reset());

afterAll(async () => {
  await fake?.close();
  rmSync(home, { recursive: true, force: true });
});

function pelmoraTelegram(args: string[]): Promise<LauncherResult> {
  return runLauncher(["telegram", ...args], home, env);
}

describe("pelmora telegram", () => {
  it("writes the text to the paired chat and exits 0", async () => {
    const r = await pelmoraTelegram(["Ciao dal terminale"]);
    expect(r).toEqual({ code: 0, stdout: "", stderr: "" });
    expect(fake.sent.map((m) => [m.chat.id, m.text])).toEqual([[CHAT, "Ciao dal terminale"]]);
  });

  it("asks with buttons and exits 0 when the answer is yes", async () => {
    const run = pelmoraTelegram(["--ask", "--timeout", "60", "Posso fare il deploy?"]);
    await fake.waitFor("getUpdates");
    const [message] = fake.sent;
    const buttons = (message.reply_markup as { inline_keyboard: { callback_data: string }[][] }).inline_keyboard.flat();
    const yes = buttons.find((b) => b.callback_data.endsWith(":y"))!;
    fake.press(message.message_id, yes.callback_data, CHAT);
    expect(await run).toEqual({ code: 0, stdout: "approvato\n", stderr: "" });
  });
});
