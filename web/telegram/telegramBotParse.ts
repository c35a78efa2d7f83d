// Pure pieces of the Telegram bot: pairing codes and their deep link, bot commands in a
// message, and the button data it sends.
import type { TelegramKeyboard } from "./telegramTypes";

export const PAIRING_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
export const PAIRING_CODE_LENGTH = 10;
/** Telegram's public link service; "?start=<code>" opens the bot with the code. */
export const TELEGRAM_LINK_BASE = "https://t.me/";

/** Ten characters from the 32-letter alphabet, one cryptographic random byte each. */
export function newPairingCode(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(PAIRING_CODE_LENGTH));
  return Array.from(bytes, (b) => PAIRING_ALPHABET[b % PAIRING_ALPHABET.length]).join("");
}

/** Characters of the random tag that starts every request id of one bot instance. */
export const INSTANCE_TAG_LENGTH = 8;
const TAG_ALPHABET = "abcdefghijklmnopqrstuvwxyz234567";

/** Eight characters (40 random bits) from the platform's cryptographic generator. */
export function newInstanceTag(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(INSTANCE_TAG_LENGTH));
  return Array.from(bytes, (b) => TAG_ALPHABET[b % TAG_ALPHABET.length]).join("");
}

/** The request ids named by "p:<id>:<value>" buttons of a keyboard. */
export function requestIdsOf(buttons: TelegramKeyboard): string[] {
  return buttons.flat().flatMap((button) => {
    const [kind, rest] = splitData(button.callback_data);
    return kind === "p" ? [splitData(rest)[0]] : [];
  });
}

export function pairingLink(botName: string, code: string): string {
  return `${TELEGRAM_LINK_BASE}${encodeURIComponent(botName)}?start=${encodeURIComponent(code)}`;
}

export interface BotCommand {
  /** Lower case. */
  name: string;
  /** Trimmed; may hold line breaks. */
  args: string;
}

// A slash, a name of letters and underscores, an optional "@bot" and then only white space
// and arguments: "/123" and "/home/user" are ordinary text.
const COMMAND = /^\/([A-Za-z_]+)(?:@\w+)?(?:\s+([\s\S]*))?$/;

export function parseBotCommand(text: string): BotCommand | undefined {
  const found = COMMAND.exec(text.trim());
  return found ? { name: found[1].toLowerCase(), args: (found[2] ?? "").trim() } : undefined;
}

/** Kind and rest of button data, split at the first ":". */
export function splitData(data: string): [string, string] {
  const at = data.indexOf(":");
  return at < 0 ? [data, ""] : [data.slice(0, at), data.slice(at + 1)];
}

/** The first n characters (button labels). */
export function cutLabel(text: string, n = 60): string {
  return Array.from(text).slice(0, n).join("");
}
