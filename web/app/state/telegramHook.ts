// Where the Telegram bot plugs into the application state. The bot module registers its
// factory with `setTelegramBotFactory`; until one is registered, a configured token starts
// nothing and the status stays "off".
import type { BotSnapshot } from "../../telegram/telegramBotTypes";
import type { ChatRuns } from "../../chat/chatRuns";
import type { AppConfig } from "../../storage/config";
import type { ChatRecord } from "../../storage/records";
import type { ApprovalRequest } from "../../tools/approvals";
import type { BotStatus, ConfirmOptions } from "./types";

/** The host functions the state hands the bot. */
export interface TelegramBotHost {
  /** The latest state, read at the moment of the call. */
  get(): BotSnapshot;
  saveConfig(config: AppConfig): Promise<void>;
  confirm(request: ApprovalRequest, options?: Pick<ConfirmOptions, "signal" | "handle">): Promise<boolean>;
  /** The running map: a remote turn takes its chat's slot there. */
  runs: ChatRuns;
  stop(chatId: string): void;
  updateChat(chat: ChatRecord): void;
  reloadChats(): Promise<void>;
  onStatus(status: BotStatus): void;
  onNotice(text: string): void;
}

/** What the state needs of a running bot. */
export interface TelegramBotHandle {
  start(): void;
  stop(): void;
  /** The paired chat changed in the settings. */
  sync(): void;
  newCode(): void;
  unpair(): Promise<void>;
}

export type TelegramBotFactory = (token: string, host: TelegramBotHost) => TelegramBotHandle;

let factory: TelegramBotFactory | undefined;

export function setTelegramBotFactory(next: TelegramBotFactory | undefined): void {
  factory = next;
}

export function telegramBotFactory(): TelegramBotFactory | undefined {
  return factory;
}
