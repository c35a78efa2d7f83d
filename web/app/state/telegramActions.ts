// The Telegram bot: started while the settings ask for it and start-up is done, restarted when
// its token changes, told when the paired chat changes; reconnect and unpair for the settings.
import { featureFlags } from "../../storage/config";
import type { ControllerContext } from "./controllerContext";
import {
  telegramBotFactory,
  type TelegramBotFactory,
  type TelegramBotHandle,
  type TelegramBotHost,
} from "./telegramHook";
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

// The bot as it runs now, and what the steps below share.
interface BotSlot {
  context: ControllerContext;
  deps: TelegramDeps;
  factoryOf: (() => TelegramBotFactory | undefined) | undefined;
  bot?: TelegramBotHandle;
  botToken: string;
  botRestarts: number; // so that a stopped bot's late status is ignored
  pendingReconnect?: (status: BotStatus) => void;
  lastChatId?: number;
}

function stopBot(t: BotSlot): void {
  t.bot?.stop();
  t.bot = undefined;
  t.botToken = "";
  t.context.store.set({ telegram: { state: "off" } });
}

function wantedToken(t: BotSlot): string {
  const data = t.context.get();
  if (data.phase.state !== "ready" || !featureFlags(data.config).telegram) return "";
  return data.config.telegram?.token ?? "";
}

function answerReconnect(t: BotSlot, status: BotStatus): void {
  const answer = t.pendingReconnect;
  t.pendingReconnect = undefined;
  answer?.(status);
}

// What the bot numbered `mine` reaches of the program.
function botHost(t: BotSlot, mine: number): TelegramBotHost {
  const { store, get, notify, runs } = t.context;
  const { deps } = t;
  return {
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
      if (mine !== t.botRestarts) return;
      store.set({ telegram: status });
      if (status.state !== "starting" && status.state !== "off") answerReconnect(t, status);
    },
    onNotice: (text) => {
      store.set({ telegramNotice: text });
      void notify(text, "", "attention");
    },
  };
}

function startBot(t: BotSlot, token: string): void {
  const factory = (t.factoryOf ?? telegramBotFactory)();
  if (!factory || token === "") return;
  const mine = ++t.botRestarts;
  t.botToken = token;
  t.bot = factory(token, botHost(t, mine));
  t.bot.start();
}

function syncBot(t: BotSlot): void {
  const token = wantedToken(t);
  if (token === t.botToken) return;
  if (t.bot) stopBot(t);
  startBot(t, token);
}

async function telegramUnpair(t: BotSlot): Promise<void> {
  if (t.bot) return t.bot.unpair();
  const config = t.context.get().config;
  if (!config.telegram) return;
  const { chatId: _c, user: _u, ...telegram } = config.telegram;
  await t.deps.saveConfig({ ...config, telegram });
}

function telegramReconnect(t: BotSlot): Promise<BotStatus> {
  answerReconnect(t, { state: "off" });
  const answer = new Promise<BotStatus>((resolve) => (t.pendingReconnect = resolve));
  stopBot(t);
  syncBot(t);
  // No bot could start (no token, the feature off, no bot module): the status stays as it is.
  if (!t.bot) answerReconnect(t, t.context.get().telegram);
  return answer;
}

export function createTelegram(
  context: ControllerContext,
  deps: TelegramDeps,
  factoryOf: (() => TelegramBotFactory | undefined) | undefined,
): TelegramControl {
  const t: BotSlot = { context, deps, factoryOf, botToken: "", botRestarts: 0 };
  return {
    actions: {
      telegramNewCode: () => t.bot?.newCode(),
      telegramReconnect: () => telegramReconnect(t),
      telegramUnpair: () => telegramUnpair(t),
    },
    begin() {
      t.lastChatId = context.get().config.telegram?.chatId;
    },
    follow(chatId) {
      syncBot(t);
      if (chatId !== t.lastChatId) {
        t.lastChatId = chatId;
        t.bot?.sync();
      }
    },
    sync: () => syncBot(t),
    dispose() {
      stopBot(t);
      answerReconnect(t, { state: "off" });
    },
  };
}
