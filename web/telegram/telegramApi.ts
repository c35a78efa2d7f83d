// The Telegram Bot API client: every method is one POST of a JSON body to
// "<base>/bot<token>/<method>" through the facade's fetch (outside the page's cross-origin
// rules). Failures become a TelegramError whose text never holds the token.
import { getBackend } from "../backend";
import { invoke, shellInternals } from "../backend/shell";
import type { BackendFacade } from "../backend/types";
import type { SendOptions, TelegramBotCommand, TelegramMessage, TelegramUpdate, TelegramUser } from "./telegramTypes";

/** The public Bot API endpoint, used when the program names no other. */
export const DEFAULT_TELEGRAM_API_BASE = "https://api.telegram.org";

export class TelegramError extends Error {
  /** The HTTP status of Telegram's answer; absent when no answer came. */
  readonly code?: number;
  /** Seconds to wait before calling again, when Telegram asked for a pause (429). */
  readonly retryAfter?: number;

  constructor(message: string, code?: number, retryAfter?: number) {
    super(message);
    this.name = "TelegramError";
    if (code !== undefined) this.code = code;
    if (retryAfter !== undefined) this.retryAfter = retryAfter;
  }
}

/** The pause Telegram asked for before the next call, in ms; undefined for any other failure. */
export function retryDelayMs(err: unknown): number | undefined {
  if (!(err instanceof TelegramError) || err.code !== 429) return undefined;
  return Math.max(1, err.retryAfter ?? 1) * 1000;
}

/** The text with every occurrence of the token replaced by "***". */
export function maskToken(text: string, token: string): string {
  return token === "" ? text : text.split(token).join("***");
}

/** How the client reaches Telegram; tests hand their own. */
export interface TelegramTransport {
  fetch: BackendFacade["fetch"];
  /** The base address, without a trailing slash. */
  base(): Promise<string>;
}

let pageBase: Promise<string> | undefined;

/**
 * The base address, asked of the program once per page: a non-empty answer of
 * `telegram_api_base` wins, anything else (null, a failure, the browser preview) means the
 * public endpoint.
 */
export function telegramApiBase(): Promise<string> {
  pageBase ??= (async () => {
    if (!shellInternals()) return DEFAULT_TELEGRAM_API_BASE;
    try {
      const answer = await invoke<unknown>("telegram_api_base");
      return typeof answer === "string" && answer.trim() !== "" ? answer.trim() : DEFAULT_TELEGRAM_API_BASE;
    } catch {
      return DEFAULT_TELEGRAM_API_BASE;
    }
  })();
  return pageBase;
}

function pageTransport(): TelegramTransport {
  return {
    fetch: async (input, init) => (await getBackend()).fetch(input, init),
    base: telegramApiBase,
  };
}

function textOf(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) {
    // Node's fetch hides the reason (refused, reset...) in `cause`.
    const cause = (err as { cause?: unknown }).cause;
    return cause instanceof Error && cause.message !== "" ? `${err.message} (${cause.message})` : err.message;
  }
  return String(err);
}

interface BotAnswer {
  ok?: unknown;
  result?: unknown;
  description?: unknown;
  parameters?: { retry_after?: unknown };
}

export class TelegramApi {
  readonly #token: string;
  readonly #transport: TelegramTransport;

  constructor(token: string, transport: TelegramTransport = pageTransport()) {
    this.#token = token;
    this.#transport = transport;
  }

  /** Calls one Bot API method and gives the `result` of its answer. */
  async call<T = unknown>(method: string, body: Record<string, unknown> = {}, signal?: AbortSignal): Promise<T> {
    const base = (await this.#transport.base()).replace(/\/+$/, "");
    let response: Response;
    try {
      response = await this.#transport.fetch(`${base}/bot${this.#token}/${method}`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(body),
        signal,
      });
    } catch (err) {
      if (signal?.aborted) throw err;
      throw new TelegramError(`Telegram non raggiungibile: ${maskToken(textOf(err), this.#token)}`);
    }
    let answer: BotAnswer | undefined;
    try {
      const parsed: unknown = JSON.parse(await response.text());
      if (typeof parsed === "object" && parsed !== null) answer = parsed as BotAnswer;
    } catch (err) {
      if (signal?.aborted) throw err;
      answer = undefined;
    }
    if (!answer || answer.ok !== true) {
      const status = response.status;
      if (status === 401 || status === 404) throw new TelegramError("Token del bot non valido.", status);
      const description =
        typeof answer?.description === "string" && answer.description !== "" ? answer.description : `errore ${status}`;
      const retry = answer?.parameters?.retry_after;
      const retryAfter = typeof retry === "number" && Number.isFinite(retry) && retry >= 0 ? retry : undefined;
      throw new TelegramError(`Telegram: ${maskToken(description, this.#token)}`, status, retryAfter);
    }
    return answer.result as T;
  }

  getMe(): Promise<TelegramUser> {
    return this.call("getMe");
  }

  /** Updates from `offset` on, held open up to `timeout` seconds while there are none. */
  getUpdates(offset: number | undefined, timeout: number, signal?: AbortSignal): Promise<TelegramUpdate[]> {
    const body: Record<string, unknown> = {};
    if (offset !== undefined) body.offset = offset;
    body.timeout = timeout;
    body.allowed_updates = ["message", "callback_query"];
    return this.call("getUpdates", body, signal);
  }

  sendMessage(chatId: number, text: string, options: SendOptions = {}): Promise<TelegramMessage> {
    const body: Record<string, unknown> = { chat_id: chatId, text };
    if (options.html) body.parse_mode = "HTML";
    if (options.buttons) body.reply_markup = { inline_keyboard: options.buttons };
    body.link_preview_options = { is_disabled: true };
    return this.call("sendMessage", body);
  }

  /** Replaces the text of a sent message; the keyboard is always sent, so no buttons removes them. */
  editMessage(chatId: number, messageId: number, text: string, options: SendOptions = {}): Promise<unknown> {
    const body: Record<string, unknown> = { chat_id: chatId, message_id: messageId, text };
    if (options.html) body.parse_mode = "HTML";
    body.reply_markup = { inline_keyboard: options.buttons ?? [] };
    body.link_preview_options = { is_disabled: true };
    return this.call("editMessageText", body);
  }

  answerCallback(callbackId: string, text?: string): Promise<unknown> {
    return this.call("answerCallbackQuery", { callback_query_id: callbackId, text });
  }

  typing(chatId: number): Promise<unknown> {
    return this.call("sendChatAction", { chat_id: chatId, action: "typing" });
  }

  setCommands(commands: TelegramBotCommand[]): Promise<unknown> {
    return this.call("setMyCommands", { commands });
  }
}
