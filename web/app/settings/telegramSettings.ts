// The Telegram tab's rules, without React: what the tab shows for a config and a bot status,
// connecting a token, the code's expiry line, keep-awake, verification and removal. The bot
// itself runs in the application state; the tab only reads its status and calls its actions.
import { TELEGRAM_LINK_BASE } from "../../telegram/telegramBotParse";
import { TelegramApi } from "../../telegram/telegramApi";
import type { TelegramUser } from "../../telegram/telegramTypes";
import { featureFlags, type AppConfig } from "../../storage/config";

import { errorMessage } from "../../backend/errors";
import { messages } from "../../texts/index";
import type { BotStatus } from "../state/types";

/** Telegram's public link to the bot that creates bots. */
export const BOTFATHER_URL = `${TELEGRAM_LINK_BASE}BotFather`;

/** How often the expiry line is recomputed. */
export const EXPIRY_REFRESH_MS = 15_000;

export const QR_SIZE = 168;

/** What the tab shows; the components only follow this. */
export interface TelegramTabView {
  featureOff: boolean;
  browserNote: boolean;
  /** No token yet: the steps, the token field and "Collega". */
  setup: boolean;
  /** The status line (starting, error, pairing panel, paired); shown only while the feature is on. */
  status: BotStatus | null;
  keepAwake: boolean;
  verify: boolean;
  unpair: boolean;
  remove: boolean;
}

/**
 * Whether the tab counts the bot as paired: the published status while the bot runs; with
 * the bot off (feature switched off), the pairing stored in the settings.
 */
export function isPaired(config: AppConfig, status: BotStatus): boolean {
  if (status.state === "paired") return true;
  return status.state === "off" && config.telegram?.chatId !== undefined;
}

/** The paired user's name for the unpair question. */
export function pairedUser(config: AppConfig, status: BotStatus): string {
  if (status.state === "paired") return status.user;
  const telegram = config.telegram;
  return telegram?.user ?? (telegram?.chatId !== undefined ? String(telegram.chatId) : "");
}

export function telegramTabView(config: AppConfig, status: BotStatus, desktop: boolean): TelegramTabView {
  const on = featureFlags(config).telegram;
  const hasToken = config.telegram !== undefined;
  return {
    featureOff: !on,
    browserNote: !desktop,
    setup: !hasToken,
    status: hasToken && on ? status : null,
    keepAwake: hasToken && on,
    verify: hasToken && on,
    unpair: hasToken && isPaired(config, status),
    remove: hasToken,
  };
}

// ---- connecting ----

/** The part of the Bot API client that connecting needs. */
export interface TokenChecker {
  getMe(): Promise<TelegramUser>;
}

export interface ConnectDeps {
  /** The latest settings, read after the check. */
  config(): AppConfig;
  saveConfig(config: AppConfig): Promise<void>;
  /** A new client for the token; the page's own by default. */
  client?: (token: string) => TokenChecker;
}

/**
 * Checks the token with `getMe` and saves it as the whole `telegram` entry (an older pairing
 * and keep-awake choice are dropped). Gives the error text to show under the field, or null
 * on success. Nothing is saved on failure.
 */
export async function connectToken(typed: string, deps: ConnectDeps): Promise<string | null> {
  const token = typed.trim();
  if (token === "") return null;
  const client = (deps.client ?? ((t: string) => new TelegramApi(t)))(token);
  try {
    await client.getMe();
  } catch (err) {
    return errorMessage(err);
  }
  try {
    await deps.saveConfig({ ...deps.config(), telegram: { token } });
  } catch (err) {
    return errorMessage(err);
  }
  return null;
}

// ---- pairing panel ----

/** Minutes left, rounded up, never below 0. */
export function expiryMinutes(expiresAt: number, now: number): number {
  return Math.max(0, Math.ceil((expiresAt - now) / 60_000));
}

export function expiryText(expiresAt: number, now: number): string {
  return messages.telegram.expires(expiryMinutes(expiresAt, now));
}

// ---- keep-awake ----

export function keepAwakeOn(config: AppConfig): boolean {
  return config.telegram?.keepAwake !== false;
}

/** Off is stored as false; on removes the key. */
export function withKeepAwake(config: AppConfig, on: boolean): AppConfig {
  if (!config.telegram) return config;
  const telegram = { ...config.telegram };
  if (on) delete telegram.keepAwake;
  else telegram.keepAwake = false;
  return { ...config, telegram };
}

// ---- verification and removal ----

export type VerifyState = "idle" | "checking" | "ok";

/** The restarted bot's first settled status decides: it answers and receives again, or not. */
export async function verifyConnection(reconnect: () => Promise<BotStatus>): Promise<VerifyState> {
  const status = await reconnect();
  return status.state === "pairing" || status.state === "paired" ? "ok" : "idle";
}

/** The verified line shows as long as the bot is not in error. */
export function showVerified(verify: VerifyState, status: BotStatus): boolean {
  return verify === "ok" && status.state !== "error";
}

export interface RemoveDeps {
  config(): AppConfig;
  status(): BotStatus;
  unpair(): Promise<void>;
  saveConfig(config: AppConfig): Promise<void>;
}

/** Unpairs first when paired (the running bot tells the phone), then deletes the whole entry. */
export async function removeBot(deps: RemoveDeps): Promise<void> {
  if (deps.status().state === "paired") await deps.unpair();
  const { telegram: _, ...rest } = deps.config();
  await deps.saveConfig(rest);
}
