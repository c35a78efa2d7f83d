// The settings page's save path and the Telegram tab's flow, driven through the real
// application state with the Node facade as the data folder and the bot talking to the fake
// Bot API over HTTP.
import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { startFakeTelegram, type FakeTelegram } from "../../../tests/fake-telegram";
import { createNodeFacade, type NodeFacade } from "../../../tests/support/node-facade";
import { TelegramApi, type TelegramTransport } from "../../telegram/telegramApi";
import { TelegramBot } from "../../telegram/telegramBot";
import { messages } from "../../texts/index";
import { createAppController, type AppController } from "../state/controller";
import type { AppData, BotStatus } from "../state/types";
import { withSwitch } from "./settingsForm";
import { connectToken, removeBot, verifyConnection } from "./telegramSettings";

const PHONE = 4242;

let tg: FakeTelegram;
let facade: NodeFacade;
let app: AppController | undefined;

beforeAll(async () => (tg = await startFakeTelegram()));
afterAll(() => tg.close());
beforeEach(() => {
  tg.reset();
  facade = createNodeFacade();
});
afterEach(() => {
  app?.dispose();
  app = undefined;
  facade.dispose();
});

const transport: TelegramTransport = { fetch: (input, init) => fetch(input, init), base: async () => tg.baseUrl };

function writeFile(text: string): void {
  writeFileSync(join(facade.dataFolder, "config.json"), text);
}

function fileConfig(): Record<string, unknown> {
  return JSON.parse(readFileSync(join(facade.dataFolder, "config.json"), "utf8"));
}

const backups = () => readdirSync(facade.dataFolder).filter((name) => name.startsWith("config.backup-"));

async function startApp(): Promise<AppController> {
  app = createAppController({
    backend: facade,
    online: false,
    notify: async () => undefined,
    telegramFactory: () => (token, host) =>
      new TelegramBot(token, host, { services: { backend: facade, mcp: app!.mcp }, transport, log: () => undefined }),
  });
  await app.start();
  return app;
}

/** Resolves with the state once the check holds (the store changes on every step). */
function until(controller: AppController, check: (data: AppData) => boolean): Promise<AppData> {
  return new Promise((resolve) => {
    const test = () => {
      const data = controller.store.get();
      if (!check(data)) return false;
      stop();
      resolve(data);
      return true;
    };
    const stop = controller.store.subscribe(() => void test());
    test();
  });
}

const stateIs =
  <S extends BotStatus["state"]>(state: S) =>
  (d: AppData) =>
    d.telegram.state === state;

describe("save path", () => {
  it("backs up a config.json with problems once, then writes the page's change", async () => {
    const broken = '{ "maxSteps": 0, "autoUpdate": false, "sounds": true }';
    writeFile(broken);
    const controller = await startApp();
    expect(controller.store.get().configErrors).toEqual(["«maxSteps» deve essere un numero intero fra 1 e 1000."]);

    const config = controller.store.get().config;
    await controller.actions.saveConfig(withSwitch(config, "sounds", false));
    expect(backups().map((name) => readFileSync(join(facade.dataFolder, name), "utf8"))).toEqual([broken]);
    expect(fileConfig()).toMatchObject({ autoUpdate: false, sounds: false });
    expect(fileConfig()).not.toHaveProperty("maxSteps");
    expect(controller.store.get().configErrors).toEqual([]);

    // The file is valid now: the next save replaces it without another backup, and a reload
    // shows what was saved.
    await controller.actions.saveConfig(withSwitch(controller.store.get().config, "sounds", true));
    await controller.actions.reloadConfig();
    expect(backups()).toHaveLength(1);
    expect(controller.store.get().config.sounds).toBe(true);
  });
});

describe("Telegram tab", () => {
  it("connects, pairs, verifies and removes the bot", async () => {
    // An old bot whose token Telegram refuses: it stays in error until the token is replaced.
    writeFile(
      JSON.stringify({ autoUpdate: false, telegram: { token: "999:old", chatId: 7, user: "@old", keepAwake: false } }),
    );
    const controller = await startApp();
    await until(controller, stateIs("error"));

    const deps = {
      config: () => controller.store.get().config,
      saveConfig: controller.actions.saveConfig,
      client: (token: string) => new TelegramApi(token, transport),
    };
    expect(await connectToken("111:wrong", deps)).toBe("Token del bot non valido.");
    expect(fileConfig().telegram).toMatchObject({ token: "999:old" });
    expect(await connectToken("   ", deps)).toBeNull();

    // Connecting keeps only the token; the state starts a new bot, which offers a fresh code.
    expect(await connectToken(`  ${tg.token} `, deps)).toBeNull();
    expect(fileConfig().telegram).toEqual({ token: tg.token });
    const pairing = (await until(controller, stateIs("pairing"))).telegram as Extract<BotStatus, { state: "pairing" }>;
    expect(pairing.bot).toBe(tg.bot.username);
    expect(pairing.link).toBe(`https://t.me/${tg.bot.username}?start=${pairing.code}`);

    tg.userText(PHONE, `/start ${pairing.code}`, { id: PHONE, username: "mario" });
    await until(controller, stateIs("paired"));
    expect(fileConfig().telegram).toEqual({ token: tg.token, chatId: PHONE, user: "@mario" });

    // Verification restarts the bot and settles on its next status.
    expect(await verifyConnection(controller.actions.telegramReconnect)).toBe("ok");
    expect(controller.store.get().telegram).toMatchObject({ state: "paired", user: "@mario" });

    // Removal tells the phone first, then deletes the whole entry; the bot stops.
    const sentBefore = tg.sent.length;
    await removeBot({
      config: () => controller.store.get().config,
      status: () => controller.store.get().telegram,
      unpair: controller.actions.telegramUnpair,
      saveConfig: controller.actions.saveConfig,
    });
    expect(tg.sent.slice(sentBefore).map((m) => [m.chat.id, m.text])).toContainEqual([
      PHONE,
      messages.telegram.unpairedFromApp,
    ]);
    expect(fileConfig()).not.toHaveProperty("telegram");
    expect(controller.store.get().telegram.state).toBe("off");
  });

  it("with the bot off, removal only deletes the entry", async () => {
    writeFile(
      JSON.stringify({
        autoUpdate: false,
        features: { telegram: false },
        telegram: { token: tg.token, chatId: PHONE },
      }),
    );
    const controller = await startApp();
    expect(controller.store.get().telegram.state).toBe("off");
    await removeBot({
      config: () => controller.store.get().config,
      status: () => controller.store.get().telegram,
      unpair: controller.actions.telegramUnpair,
      saveConfig: controller.actions.saveConfig,
    });
    expect(tg.requests).toEqual([]);
    expect(existsSync(join(facade.dataFolder, "config.json"))).toBe(true);
    expect(fileConfig()).not.toHaveProperty("telegram");
  });
});
