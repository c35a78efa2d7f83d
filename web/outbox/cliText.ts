// The texts and buttons of a console request sent to Telegram: the request id, the
// Approve/Reject keyboard and its button data, the outcome line and the splitting of long
// console texts into messages Telegram accepts.

/** Rows of buttons in the form of Telegram's inline keyboard (kept here: the relay sits below the bot). */
export type CliKeyboard = { text: string; callback_data: string }[][];

/** Telegram's longest message. */
export const CLI_TEXT_LIMIT = 4096;

export type CliAnswerValue = "y" | "n";

/** 16 lower-case hexadecimal digits from 8 bytes of the platform's cryptographic generator. */
export function newRequestId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export function cliButtons(id: string): CliKeyboard {
  return [
    [
      { text: "Approva", callback_data: `x:${id}:y` },
      { text: "Rifiuta", callback_data: `x:${id}:n` },
    ],
  ];
}

const CLI_DATA = /^x:([0-9a-f]{1,32}):([yn])$/;

/** The request and answer of a console button's data, or undefined for any other data. */
export function parseCliCallback(data: unknown): { id: string; answer: CliAnswerValue } | undefined {
  if (typeof data !== "string") return undefined;
  const found = CLI_DATA.exec(data);
  return found ? { id: found[1], answer: found[2] as CliAnswerValue } : undefined;
}

/** A cut at `at` that would split a surrogate pair moves one place back. */
function safeCut(text: string, at: number): number {
  const code = text.charCodeAt(at - 1);
  return at > 1 && code >= 0xd800 && code <= 0xdbff ? at - 1 : at;
}

/** The question's text followed by how it ended, within Telegram's limit. */
export function cliOutcome(text: string, answer: CliAnswerValue | undefined): string {
  const line =
    answer === "y"
      ? "✅ Approvato"
      : answer === "n"
        ? "❌ Rifiutato"
        : "⏱ Nessuna risposta in tempo: richiesta scaduta.";
  const whole = `${text}\n\n${line}`;
  return whole.length <= CLI_TEXT_LIMIT ? whole : whole.slice(0, safeCut(whole, CLI_TEXT_LIMIT));
}

/**
 * Pieces of at most 4,096 characters: a long rest is cut at its last line break within the
 * limit when that lies past the middle, else at the limit; the line break at a cut is
 * dropped. An empty text gives one empty piece.
 */
export function splitCliText(text: string): string[] {
  const n = CLI_TEXT_LIMIT;
  const pieces: string[] = [];
  let rest = text;
  while (rest.length > n) {
    const lineEnd = rest.lastIndexOf("\n", n);
    const cut = lineEnd > n / 2 ? lineEnd : safeCut(rest, n);
    pieces.push(rest.slice(0, cut));
    rest = rest.slice(cut);
    if (rest.startsWith("\n")) rest = rest.slice(1);
  }
  if (rest !== "" || pieces.length === 0) pieces.push(rest);
  return pieces;
}
