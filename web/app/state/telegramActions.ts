// The Telegram bot: started while the settings ask for it and start-up is done, restarted when
// its token changes, told when the paired chat changes; reconnect and unpair for the settings.
import { featureFlags } from "../../storage/config";
import type { ControllerContext } from "./controllerContext";
import { telegramBotFactory, type TelegramBotFactory, type TelegramBotHandle } from "./telegramHook";
import type { AppActions, BotStatus } from "./types";

/** What the bot reaches of the rest of the controller. */
export type TelegramDeps = Pick<AppActions, "saveConfig" | "confirm" | "stop" | "updateChat" | "reloadChats">;

export interface TelegramControl {
  readonly actions: Pick<AppActions, "telegramNewCode" | "telegramReconnect" | "telegramUnpair">;
  /** Notes the paired chat as it is when the background services start. */
  begin(): void;
  /** Brings the bot in line with the settings: started, restarted or stopped, told of a new paired chat. */
  follow(chatId: number | undefined): void;
  /** Starts or stops the bot when the wanted token changed. */
  sync(): void;
  dispose(): void;
}

export function createTelegram(
  { store, get, notify, runs }: ControllerContext,
  deps: TelegramDeps,
  factoryOf: (() => TelegramBotFactory | undefined) | undefined,
): TelegramControl {
  let bot: TelegramBotHandle | undefined;
  let botToken = "";
  let botRestarts = 0;
  let pendingReconnect: ((status: BotStatus) => void) | undefined;
  let lastChatId: number | undefined;

  function stopBot(): void {
    bot?.stop();
    bot = undefined;
    botToken = "";
    store.set({ telegram: { state: "off" } });
  }

  function wantedToken(): string {
    const data = get();
    if (data.phase.state !== "ready" || !featureFlags(data.config).telegram) return "";
    return data.config.telegram?.token ?? "";
  }

  function startBot(token: string): void {
    const factory = (factoryOf ?? telegramBotFactory)();
    if (!factory || token === "") return;
    const mine = ++botRestarts;
    botToken = token;
    bot = factory(token, {
      get: () => {
        const s = get();
        return {
          config: s.config,
          models: s.models,
          skills: s.skills,
          assistants: s.assistants,
          spaces: s.spaces,
          chats: s.chats,
          running: s.running,
        };
      },
      saveConfig: deps.saveConfig,
      confirm: deps.confirm,
      runs,
      stop: deps.stop,
      updateChat: deps.updateChat,
      reloadChats: deps.reloadChats,
      onStatus: (status) => {
        if (mine !== botRestarts) return;
        store.set({ telegram: status });
        if (status.state !== "starting" && status.state !== "off") answerReconnect(status);
      },
      onNotice: (text) => {
        store.set({ telegramNotice: text });
        void notify(text, "", "attention");
      },
    });
    bot.start();
  }

  function syncBot(): void {
    const token = wantedToken();
    if (token === botToken) return;
    if (bot) stopBot();
    startBot(token);
  }

  async function telegramUnpair(): Promise<void> {
    if (bot) return bot.unpair();
    const config = get().config;
    if (!config.telegram) return;
    const { chatId: _c, user: _u, ...telegram } = config.telegram;
    await deps.saveConfig({ ...config, telegram });
  }

  function answerReconnect(status: BotStatus): void {
    const answer = pendingReconnect;
    pendingReconnect = undefined;
    answer?.(status);
  }

  function telegramReconnect(): Promise<BotStatus> {
    answerReconnect({ state: "off" });
    const answer = new Promise<BotStatus>((resolve) => (pendingReconnect = resolve));
    stopBot();
    syncBot();
    // No bot could start (no token, the feature off, no bot module): the status stays as it is.
    if (!bot) answerReconnect(get().telegram);
    return answer;
  }

  return {
    actions: { telegramNewCode: () => bot?.newCode(), telegramReconnect, telegramUnpair },
    begin() {
      lastChatId = get().config.telegram?.chatId;
    },
    follow(chatId) {
      syncBot();
      if (chatId !== lastChatId) {
        lastChatId = chatId;
        bot?.sync();
      }
    },
    sync: syncBot,
    dispose() {
      stopBot();
      answerReconnect({ state: "off" });
    },
  };
}
