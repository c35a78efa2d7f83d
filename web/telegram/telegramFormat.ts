// Every text the Telegram bot sends: answers as Telegram HTML messages within the message
// limit, approval requests as one HTML text, and the plain form sent when Telegram refuses
// the HTML. Pure functions: text in, text out.
import { messages } from "../texts/index";
import type { ApprovalRequest, CommandVerdict } from "../tools/approvals";

/** The longest message built. */
export const MESSAGE_LIMIT = 4000;
/** A code piece leaves room for "<pre>" and "</pre>". */
export const CODE_PIECE = MESSAGE_LIMIT - "<pre></pre>".length;
/** A text piece leaves room for the inline markup. */
export const TEXT_PIECE = Math.floor(MESSAGE_LIMIT / 1.3);
export const COMMAND_EXCERPT = 3000;
export const CONTENT_EXCERPT = 2500;

export function escapeTelegramHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

// A cut at a fixed position never separates the two halves of a surrogate pair: a lone half
// is not valid UTF-8 and Telegram would refuse the whole message.
function safeCut(text: string, at: number): number {
  const code = text.charCodeAt(at - 1);
  return at > 1 && code >= 0xd800 && code <= 0xdbff ? at - 1 : at;
}

/** Text longer than n becomes its first n characters, a line break and "…". */
export function clipText(text: string, n: number): string {
  return text.length > n ? `${text.slice(0, safeCut(text, n))}\n…` : text;
}

/** Pieces of at most n characters, cut at a line break, else a space, else at n. */
export function splitText(text: string, n: number): string[] {
  const size = Math.max(1, Math.floor(n));
  const pieces: string[] = [];
  let rest = text;
  while (rest.length > size) {
    let cut = rest.lastIndexOf("\n", size);
    if (cut < size / 2) cut = rest.lastIndexOf(" ", size);
    if (cut < size / 2) cut = safeCut(rest, size);
    pieces.push(rest.slice(0, cut));
    rest = rest.slice(cut);
    if (rest.startsWith("\n") || rest.startsWith(" ")) rest = rest.slice(1);
  }
  if (rest !== "") pieces.push(rest);
  return pieces;
}

// A code span or a link, whichever starts first: a link inside code stays code, and marks
// inside a link's address stay part of the address.
const CODE_OR_LINK = /`([^`\n]+)`|\[([^\]\n]+)\]\((https?:\/\/[^)\s]+)\)/gi;
const HOLDER = /\u0000(\d+)\u0000/g;

/** Bold, then italics that hold no tag, so that marks never cross (Telegram refuses that). */
function marks(html: string): string {
  return html
    .replace(/\*\*([^*\n]+)\*\*/g, "<b>$1</b>")
    .replace(/(^|[\s(])\*([^*\n<]+)\*(?=[\s).,;:!?]|$)/g, "$1<i>$2</i>");
}

/**
 * Every line break as "\n": a heading ends at any of them, while code spans and marks only
 * stop at "\n", so a bare carriage return would let a heading's tag cross a code span's.
 */
function plainLineBreaks(text: string): string {
  return text.replace(/\r\n?|[\u2028\u2029]/g, "\n");
}

/** Telegram HTML of one piece of answer text: headings, code, bold, italics and links. */
export function formatInline(text: string): string {
  let html = escapeTelegramHtml(plainLineBreaks(text));
  html = html.replace(/^ {0,3}#{1,6}[ \t]+(.+)$/gm, "<b>$1</b>");
  // Code spans and links are set aside so that the marks below leave their contents and
  // addresses alone (globs, pointers, "**" in a path): Telegram refuses marks inside code.
  const held: string[] = [];
  const hold = (piece: string) => `\u0000${held.push(piece) - 1}\u0000`;
  html = html.replace(CODE_OR_LINK, (_all, code: string | undefined, label: string, address: string) =>
    code !== undefined
      ? hold(`<code>${code}</code>`)
      : hold(`<a href="${address.replace(/"/g, "&quot;")}">${marks(label)}</a>`),
  );
  html = marks(html);
  return html.replace(HOLDER, (all, index: string) => held[Number(index)] ?? all);
}

// A fence line (three backquotes at the start of a line, with the rest of the line and its
// line break) separates text from code.
const FENCE = /^```[^\n]*(?:\n|$)/m;

/** The Telegram HTML messages of an answer, each at most MESSAGE_LIMIT characters. */
export function toTelegramHtml(text: string): string[] {
  const pieces: string[] = [];
  plainLineBreaks(text)
    .split(FENCE)
    .forEach((segment, index) => {
      if (segment.trim() === "") return;
      if (index % 2 === 1) {
        for (const piece of splitText(segment.replace(/\r?\n$/, ""), CODE_PIECE)) {
          pieces.push(`<pre>${escapeTelegramHtml(piece)}</pre>`);
        }
      } else {
        for (const piece of splitText(segment.trim(), TEXT_PIECE)) pieces.push(formatInline(piece));
      }
    });

  const out: string[] = [];
  for (const piece of pieces) {
    const last = out.length - 1;
    if (last >= 0 && out[last].length + piece.length + 2 <= MESSAGE_LIMIT) out[last] += `\n\n${piece}`;
    else out.push(piece);
  }
  return out;
}

function unescapeHtml(text: string): string {
  return text
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&quot;/g, '"')
    .replace(/&amp;/g, "&");
}

/** The plain form of a Telegram HTML text, sent when Telegram refuses the HTML; links keep their address. */
export function htmlToPlain(html: string): string {
  const linked = html.replace(/<a href="([^"]*)">([\s\S]*?)<\/a>/g, (_all, address: string, label: string) => {
    const shown = label.replace(/<[^>]*>/g, "");
    return shown === address ? shown : `${shown} (${address})`;
  });
  return unescapeHtml(linked.replace(/<[^>]*>/g, ""));
}

function pre(text: string, n: number): string {
  return `<pre>${escapeTelegramHtml(clipText(text, n))}</pre>`;
}

function approvalBody(request: ApprovalRequest, verdict: CommandVerdict | undefined): string {
  const texts = messages.telegram;
  switch (request.kind) {
    case "command": {
      // A command without a verdict counts as destructive.
      const warning = (verdict?.destructive ?? true) ? `⚠️ ${messages.confirm.destructive}\n\n` : "";
      return `${warning}${texts.approvalCommand}\n${pre(request.command, COMMAND_EXCERPT)}`;
    }
    case "write": {
      const verb = request.before === null ? texts.approvalNewFile : texts.approvalEdit;
      return `${verb} <code>${escapeTelegramHtml(request.path)}</code>\n${pre(request.after, CONTENT_EXCERPT)}`;
    }
    case "memory": {
      const memory = messages.memory;
      const scope = request.scope === "global" ? memory.scopeGlobal : memory.scopeProject;
      const question =
        request.action === "add"
          ? memory.confirmAdd(scope)
          : request.action === "update"
            ? memory.confirmUpdate(scope)
            : memory.confirmRemove(scope);
      const previous = request.previous ? `<s>${escapeTelegramHtml(request.previous)}</s>\n` : "";
      return `${escapeTelegramHtml(question)}\n\n${previous}<i>${escapeTelegramHtml(request.text)}</i>`;
    }
    case "mcp": {
      // Same words as the desktop notification of an MCP approval.
      const head = escapeTelegramHtml(messages.notify.mcp(request.server, request.tool));
      return `${head}\n${pre(JSON.stringify(request.args ?? {}, null, 2), CONTENT_EXCERPT)}`;
    }
  }
}

/** The Telegram HTML text of an approval request in the named chat, with the guard's verdict on a command. */
export function approvalMessage(request: ApprovalRequest, chatTitle: string, verdict?: CommandVerdict): string {
  const agent = request.agent ? ` (${escapeTelegramHtml(request.agent)})` : "";
  const head = `<b>${messages.telegram.approvalTitle}</b>${agent}\n<i>${escapeTelegramHtml(chatTitle)}</i>`;
  return `${head}\n\n${approvalBody(request, verdict)}`;
}
