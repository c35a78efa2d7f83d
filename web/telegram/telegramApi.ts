// The Telegram Bot API client: every method is one POST of a JSON body to
// "<base>/bot<token>/<method>" through the facade's fetch (outside the page's cross-origin
// rules). Failures become a TelegramError whose text never holds the token.
import { getBackend } from "../backend";
import { invoke, shellInternals } from "../backend/shell";
import type { BackendFacade } from "../backend/types";
import { PeerLimitError, readTextWithin, requestSignal, within } from "../backend/boundedRead";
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

/** The bounds of one Bot API call. */
export interface TelegramLimits {
  /** The longest a call may take, answer included (a long poll gets its own wait on top). */
  callMs: number;
  /** Added to a long poll's own timeout: the longest a getUpdates may take beyond it. */
  pollGraceMs: number;
  /** The whole bound of a long poll, instead of its timeout plus the grace. */
  pollMs?: number;
  /** The longest quiet stretch inside an answer's body. */
  idleMs: number;
  /** The largest answer read. */
  maxBytes: number;
}

export const TELEGRAM_LIMITS: TelegramLimits = {
  callMs: 30_000,
  pollGraceMs: 15_000,
  idleMs: 15_000,
  maxBytes: 16 * 1024 * 1024,
};

/** How the client reaches Telegram; tests hand their own. */
export interface TelegramTransport {
  fetch: BackendFacade["fetch"];
  /** The base address, without a trailing slash. */
  base(): Promise<string>;
  /** Bounds other than the usual ones (tests make them short). */
  limits?: Partial<TelegramLimits>;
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

/** The text of a call that ran into a bound. */
function limitText(err: PeerLimitError): string {
  if (err.limit === "size") return "Telegram: risposta troppo grande.";
  return `Telegram non risponde (nessuna risposta in ${Math.max(1, Math.round(err.bound / 1000))} s).`;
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

  /**
   * Calls one Bot API method and gives the `result` of its answer. The whole call ends within
   * its bound (a long poll's timeout plus a grace), its answer's body may not stay quiet or grow
   * past its bounds: past one, the request is cancelled and the call fails as unanswered.
   */
  async call<T = unknown>(method: string, body: Record<string, unknown> = {}, signal?: AbortSignal): Promise<T> {
    const limits = { ...TELEGRAM_LIMITS, ...this.#transport.limits };
    const poll = method === "getUpdates" && typeof body.timeout === "number" ? body.timeout * 1000 : undefined;
    const bound = poll !== undefined ? (limits.pollMs ?? poll + limits.pollGraceMs) : limits.callMs;
    const link = requestSignal(signal);
    try {
      return await within(this.#exchange<T>(method, body, link.signal, limits), bound, (err) => link.abort(err));
    } catch (err) {
      if (signal?.aborted) throw err;
      if (err instanceof PeerLimitError) throw new TelegramError(limitText(err));
      throw err;
    } finally {
      link.dispose();
    }
  }

  async #exchange<T>(
    method: string,
    body: Record<string, unknown>,
    signal: AbortSignal,
    limits: TelegramLimits,
  ): Promise<T> {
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
      if (signal.aborted) throw signal.reason ?? err;
      throw new TelegramError(`Telegram non raggiungibile: ${maskToken(textOf(err), this.#token)}`);
    }
    let answer: BotAnswer | undefined;
    try {
      const parsed: unknown = JSON.parse(await readTextWithin(response, limits));
      if (typeof parsed === "object" && parsed !== null) answer = parsed as BotAnswer;
    } catch (err) {
      if (signal.aborted) throw signal.reason ?? err;
      if (err instanceof PeerLimitError) throw err;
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
    return this.call("sendMessage", body, options.signal);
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
