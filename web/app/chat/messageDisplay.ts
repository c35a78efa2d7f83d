// How one message of the list reads: empty answers, structured answers, token counts, tool
// call states, icons and blocks, live tails of growing text, elapsed times and the Italian
// figures they use. No screen here; MessageView renders what these give.
import { messages } from "../../texts/index";
import type { AssistantMessage, ChatMessage, ToolMessage } from "../../storage/records";
import { isFinalRunStatus, type MultiAgentRun } from "../../engine/multiAgent";
import type { IconName } from "../layout/icons";

// Made on first use, so the locale data loads when a figure is first shown.
let italian: Intl.NumberFormat | undefined;

/** A figure with the Italian grouping. */
export function figure(n: number): string {
  italian ??= new Intl.NumberFormat("it-IT");
  return italian.format(n);
}

export function isEmptyAnswer(message: AssistantMessage): boolean {
  return (
    message.content === "" && !message.toolCalls?.length && message.error === undefined && message.multi === undefined
  );
}

/** A structured answer as shown in its JSON block: indented by 2 when it parses, else as it is. */
export function structuredText(content: string): string {
  try {
    return JSON.stringify(JSON.parse(content), null, 2);
  } catch {
    return content;
  }
}

export interface TokenInfo {
  text: string;
  title: string;
}

/** The token count of an answer and its tooltip; undefined without usage. */
export function tokenInfo(message: AssistantMessage): TokenInfo | undefined {
  const usage = message.usage;
  if (!usage) return undefined;
  const estimated = usage.estimated === true;
  const total = figure(usage.input + usage.output);
  const label = message.multi !== undefined ? messages.multi.tokens : messages.chat.tokensHint;
  const detail = messages.chat.tokens(
    total,
    figure(usage.input),
    figure(usage.output),
    estimated,
    usage.cached ? figure(usage.cached) : null,
  );
  return { text: messages.turn.tokens(total, estimated), title: `${label}: ${detail}` };
}

/** The routed model's tooltip. */
export function routedTitle(message: AssistantMessage): string | undefined {
  return message.routedVia ? messages.chat.routedHint(message.routedVia, message.model || null) : undefined;
}

export type ToolState = "running" | "interrupted" | "error" | "ok";

/**
 * A call without a finished result runs only while its chat's turn is running (`live`); in a
 * chat at rest (after a crash, say) it was interrupted and never ends.
 */
export function toolState(result: ToolMessage | undefined, live = true): ToolState {
  if (!result || result.running) return live ? "running" : "interrupted";
  return result.error !== undefined ? "error" : "ok";
}

/**
 * Whether the chat's last turn was cut short (a crash, a kill) rather than ended: every turn
 * ends on an answer that carries its end time, so a chat at rest that ends on the person's
 * message, a tool's result or an answer without one was stopped mid-turn. A multi-agent run
 * says so on its own card.
 */
export function turnCutShort(list: readonly ChatMessage[]): boolean {
  const last = list.at(-1);
  if (!last) return false;
  if (last.role !== "assistant") return true;
  return last.endedAt === undefined && last.multi === undefined;
}

export function toolIcon(name: string): IconName {
  if (name === "run_command") return "terminal";
  if (name.startsWith("mcp__")) return "server";
  if (name === "load_skill" || name === "read_skill_file") return "puzzle";
  if (name === "search_knowledge") return "book";
  if (name === "remember" || name === "forget") return "brain";
  return "tool";
}

const ESCAPES: Readonly<Record<string, string>> = {
  n: "\n",
  t: "\t",
  r: "\r",
  b: "\b",
  f: "\f",
  '"': '"',
  "\\": "\\",
  "/": "/",
};

/** The text with JSON string escapes undone, so half-streamed arguments read well. */
export function unescapeJson(text: string): string {
  return text.replace(/\\(u[0-9a-fA-F]{4}|.)/g, (whole, code: string) => {
    if (code.length === 5) return String.fromCharCode(parseInt(code.slice(1), 16));
    return ESCAPES[code] ?? whole;
  });
}

/** The last non-blank line, trimmed, of the last 200 characters of a growing text. */
export function liveTail(text: string): string {
  const lines = text.slice(-200).split("\n");
  for (let i = lines.length - 1; i >= 0; i--) if (lines[i].trim() !== "") return lines[i].trim();
  return "";
}

export const TAIL_THRESHOLD = 80;

/** The tail shown in a closed tool header while its arguments still arrive and are long. */
export function argumentsTail(args: string, writing: boolean, open: boolean): string | undefined {
  if (!writing || open || args.length <= TAIL_THRESHOLD) return undefined;
  return liveTail(unescapeJson(args));
}

export type Block =
  { kind: "json"; text: string } | { kind: "markdown"; text: string } | { kind: "plain"; text: string };

/** How an arguments or result block is shown. */
export function blockOf(text: string, plainArguments = false): Block {
  if (/^\s*[{[]/.test(text)) {
    try {
      return { kind: "json", text: JSON.stringify(JSON.parse(text), null, 2) };
    } catch {
      // falls through: shown as text
    }
  }
  const shown = plainArguments ? unescapeJson(text) : text;
  if (/^\s{0,3}```/m.test(text)) return { kind: "markdown", text: shown };
  return { kind: "plain", text: shown };
}

/** "59 sec", "1 min", "1:05 min", "1:00:00 h". */
export function formatElapsed(ms: number): string {
  const t = Math.max(0, Math.floor(ms / 1_000));
  const h = Math.floor(t / 3_600);
  const m = Math.floor((t % 3_600) / 60);
  const s = t % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  if (h > 0) return `${h}:${two(m)}:${two(s)} h`;
  if (m > 0) return s === 0 ? `${m} min` : `${m}:${two(s)} min`;
  return `${s} sec`;
}

/** "Attività «name» · <short date and time>". */
export function taskBadge(name: string, at: number): string {
  const when = new Date(at).toLocaleString("it-IT", { dateStyle: "short", timeStyle: "short" });
  return `Attività «${name}» · ${when}`;
}

/** The answer text of an answered ask_user call. */
export function askAnswerText(result: ToolMessage): string {
  return result.content.replace(/^Risposta dell'utente: /, "");
}

/** Rows of the message editor: 2 to 12 by line count. */
export function editorRows(text: string): number {
  return Math.min(12, Math.max(2, text.split("\n").length));
}

/** The prompt a multi-agent card shows: the previous non-tool message when it is the user's. */
export function multiPrompt(list: readonly ChatMessage[], index: number): string {
  for (let i = index - 1; i >= 0; i--) {
    const message = list[i];
    if (message.role === "tool") continue;
    return message.role === "user" ? message.content : "";
  }
  return "";
}

export type RunTone = "muted" | "error" | "warn" | "ok" | "active";

export interface RunLook {
  interrupted: boolean;
  status: string;
  tone: RunTone;
  /** Shows a spinner. */
  active: boolean;
}

export function runLook(run: MultiAgentRun, chatRunning: boolean): RunLook {
  const interrupted = !isFinalRunStatus(run.status) && !chatRunning;
  const s = messages.multi.status;
  const done = run.tasks.filter((t) => t.status === "done").length;
  const status = interrupted
    ? s.interrupted
    : run.status === "running"
      ? s.running(done, run.tasks.length)
      : run.status === "single"
        ? ""
        : s[run.status];
  const tone: RunTone =
    interrupted || run.status === "cancelled"
      ? "muted"
      : run.status === "error"
        ? "error"
        : run.status === "partial"
          ? "warn"
          : run.status === "done"
            ? "ok"
            : "active";
  const active = !isFinalRunStatus(run.status) && !interrupted && run.status !== "proposal";
  return { interrupted, status, tone, active };
}
