// The parts of the Telegram Bot API's records that the page reads. Fields the page does not
// use are left out; every field Telegram may omit is optional.

export interface TelegramUser {
  id: number;
  is_bot?: boolean;
  first_name?: string;
  username?: string;
}

export interface TelegramChat {
  id: number;
  type?: string;
}

export interface TelegramMessage {
  message_id: number;
  chat: TelegramChat;
  from?: TelegramUser;
  date?: number;
  text?: string;
}

export interface TelegramCallbackQuery {
  id: string;
  from?: TelegramUser;
  message?: TelegramMessage;
  data?: string;
}

export interface TelegramUpdate {
  update_id: number;
  message?: TelegramMessage;
  callback_query?: TelegramCallbackQuery;
}

/** One inline button; a keyboard is a list of rows. */
export interface TelegramButton {
  text: string;
  callback_data: string;
}

export type TelegramKeyboard = TelegramButton[][];

export interface TelegramBotCommand {
  command: string;
  description: string;
}

export interface SendOptions {
  /** Send the text as Telegram's HTML subset. */
  html?: boolean;
  buttons?: TelegramKeyboard;
  /** Gives up the send (sendMessage only). */
  signal?: AbortSignal;
}
