// The Telegram bot plugged into the application state: the page registers it at start-up, so
// that a configured token starts a bot whose turns use the page's own services. The bot's code
// (its client, commands and formatting) is loaded when a token first starts a bot: a window
// with no token set never reads it.
import type { TurnServices } from "../../chat/chatTurn";
import type { TelegramBotOptions } from "../../telegram/telegramBot";
import { errorMessage } from "../../backend/errors";
import { messages } from "../../texts/index";
import { setTelegramBotFactory, type TelegramBotHandle, type TelegramBotHost } from "./telegramHook";

type BotModule = typeof import("../../telegram/telegramBot");

const loadBotModule = (): Promise<BotModule> => import("../../telegram/telegramBot");

export function registerTelegramBot(
  services: TurnServices,
  extra: Omit<TelegramBotOptions, "services"> = {},
  load: () => Promise<BotModule> = loadBotModule,
): void {
  setTelegramBotFactory((token, host) =>
    botLoadedLater(load, (bot) => new bot.TelegramBot(token, host, { ...extra, services }), host),
  );
}

/**
 * A bot handle whose bot is made once its code is in. Until then it says "starting"; a stop
 * before then means the bot is never made; a load that fails is the bot's error status.
 */
export function botLoadedLater(
  load: () => Promise<BotModule>,
  make: (bot: BotModule) => TelegramBotHandle,
  host: Pick<TelegramBotHost, "onStatus">,
): TelegramBotHandle {
  let bot: TelegramBotHandle | undefined;
  let started = false;
  let stopped = false;
  let loading: Promise<TelegramBotHandle> | undefined;
  const loaded = (): Promise<TelegramBotHandle> =>
    (loading ??= load().then(
      (module) => {
        bot = make(module);
        if (stopped) bot.stop();
        else if (started) bot.start();
        return bot;
      },
      (err: unknown) => {
        const message = messages.app.codeLoadFailed(errorMessage(err));
        if (!stopped) host.onStatus({ state: "error", message });
        throw new Error(message);
      },
    ));
  return {
    start() {
      if (started || stopped) return;
      started = true;
      host.onStatus({ state: "starting" });
      loaded().catch(() => undefined);
    },
    stop() {
      stopped = true;
      bot?.stop();
    },
    // The bot reads the paired chat when it starts: before then there is nothing to tell it.
    sync: () => bot?.sync(),
    newCode: () => bot?.newCode(),
    unpair: async () => (await loaded()).unpair(),
  };
}
