// The Telegram bot plugged into the application state: the page registers it at start-up, so
// that a configured token starts a bot whose turns use the page's own services.
import { TelegramBot, type TelegramBotOptions } from "../../telegram/telegramBot";
import type { TurnServices } from "../../chat/chatTurn";
import { setTelegramBotFactory } from "./telegramHook";

export function registerTelegramBot(services: TurnServices, extra: Omit<TelegramBotOptions, "services"> = {}): void {
  setTelegramBotFactory((token, host) => new TelegramBot(token, host, { ...extra, services }));
}
