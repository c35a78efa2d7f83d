// What agents and reviewer are told, and how their work is shown while it runs: the user
// messages of the two roles, the short label of a tool call (also while its arguments are
// still streaming) and the trace of a turn.
import { messages as texts } from "../texts/index";
import type { ChatMessage } from "../storage/records";
import type { AgentTask, AgentTrace, MultiAgentRun, TaskStatus } from "./multiAgent";

const TRACE_STEPS = 100;
const TRACE_TEXT = 4_000;
export const PROGRESS_INTERVAL_MS = 250;

export function agentTaskPrompt(
  task: Pick<AgentTask, "title" | "instructions" | "area" | "context">,
  request: string,
): string {
  const parts = [
    `## Il tuo compito: ${task.title}`,
    task.instructions,
    task.area.length > 0 ? `Area che puoi modificare: ${task.area.join(", ")}` : "Compito di sola lettura.",
  ];
  if (task.context) parts.push(`## Cosa sa già il coordinatore\n${task.context}`);
  parts.push(`## Richiesta originale dell'utente (per contesto; svolgi solo il tuo compito)\n${request}`);
  return parts.join("\n\n");
}

const STATUS_WORD: Record<TaskStatus, string> = {
  done: "completato",
  error: "errore",
  cancelled: "annullato",
  waiting: "non avviato",
  running: "in corso",
};

function taskBlock(task: AgentTask, written: readonly string[]): string {
  const lines = [
    `### ${task.title} — ${STATUS_WORD[task.status]}`,
    `Compito: ${task.instructions}`,
    `Area: ${task.area.length > 0 ? task.area.join(", ") : "sola lettura"}`,
    written.length > 0 ? `File modificati: ${written.join(", ")}` : "Nessun file modificato.",
  ];
  if (task.result !== undefined) lines.push("Resoconto:", task.result);
  if (task.error !== undefined) lines.push(`Errore: ${task.error}`);
  return lines.join("\n");
}

export function reviewerInput(
  run: MultiAgentRun,
  request: string,
  writtenBy: (task: AgentTask) => readonly string[],
): string {
  const parts = [`## Richiesta dell'utente\n${request}`];
  if (run.contracts) parts.push(`## Regole comuni date agli agenti\n${run.contracts}`);
  parts.push(`## Lavoro degli agenti\n${run.tasks.map((t) => taskBlock(t, writtenBy(t))).join("\n\n")}`);
  parts.push("Ora rivedi, unisci e verifica come indicato, poi rispondi all'utente.");
  return parts.join("\n\n");
}

/** Undoes the JSON escapes of a string's inside; an escape cut off at the end is dropped. */
export function unescapeJsonText(text: string): string {
  return text.replace(/\\(u[0-9a-fA-F]{4}|u[0-9a-fA-F]{0,3}$|[^]|$)/g, (match: string, esc: string, at: number) => {
    if (esc.length === 5 && esc[0] === "u") return String.fromCharCode(parseInt(esc.slice(1), 16));
    if (at + match.length === text.length && (esc === "" || esc[0] === "u")) return "";
    return ({ n: "\n", t: "\t", r: "\r", b: "\b", f: "\f" } as Record<string, string>)[esc] ?? esc;
  });
}

/** Reads string arguments from complete JSON, or from the part of it streamed so far. */
function argumentReader(argsText: string): (key: string) => string {
  let parsed: unknown;
  try {
    parsed = JSON.parse(argsText);
  } catch {
    parsed = undefined;
  }
  if (parsed !== null && typeof parsed === "object" && !Array.isArray(parsed)) {
    const record = parsed as Record<string, unknown>;
    return (key) => {
      const value = record[key];
      return typeof value === "string" ? value : typeof value === "number" ? String(value) : "";
    };
  }
  return (key) => {
    const escaped = key.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    const found = new RegExp(`"${escaped}"\\s*:\\s*"((?:[^"\\\\]|\\\\.)*(?:\\\\)?)`).exec(argsText);
    return found ? unescapeJsonText(found[1]) : "";
  };
}

/** The short Italian label of a tool call. */
export function activityLabel(name: string, argsText: string): string {
  const label = texts.multi.activity;
  if (name.startsWith("mcp__")) {
    const rest = name.slice("mcp__".length);
    const cut = rest.indexOf("__");
    return cut < 0 ? name : label.mcp(rest.slice(0, cut), rest.slice(cut + 2));
  }
  const arg = argumentReader(argsText);
  switch (name) {
    case "call_tool": {
      const inner = arg("name");
      return inner === "" ? name : activityLabel(inner, "");
    }
    case "read_file":
      return label.read(arg("path"));
    case "list_files":
      return label.list(arg("path"));
    case "search_files":
      return label.search(arg("query"));
    case "write_file":
    case "edit_file":
      return label.write(arg("path"));
    case "run_command":
      return label.command(arg("command"));
    case "inspect_page":
      return label.inspect(arg("path"));
    case "load_skill":
      return label.skill(arg("name"));
    case "read_skill_file":
      return label.skillFile(arg("name"), arg("path"));
    case "search_knowledge":
      return label.knowledge(arg("query"));
    case "remember":
      return label.remember(arg("text"));
    case "forget":
      return label.forget(arg("text"));
    default:
      return name;
  }
}

type NamedCall = { name: string; arguments: string };

function namedCalls(message: ChatMessage): NamedCall[] {
  return message.role === "assistant" ? (message.toolCalls ?? []).filter((c) => c.name !== "") : [];
}

/** The label of the newest tool call in the messages, if any. */
export function lastToolLabel(messages: readonly ChatMessage[]): string | undefined {
  for (let i = messages.length - 1; i >= 0; i--) {
    const calls = namedCalls(messages[i]);
    if (calls.length > 0) {
      const call = calls[calls.length - 1];
      return activityLabel(call.name, call.arguments);
    }
  }
  return undefined;
}

export function agentTrace(messages: readonly ChatMessage[]): AgentTrace {
  const steps = messages.flatMap(namedCalls).map((c) => activityLabel(c.name, c.arguments));
  let text = "";
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role !== "assistant") continue;
    const calls = namedCalls(m);
    text = m.content || m.reasoning || (calls.length > 0 ? unescapeJsonText(calls[calls.length - 1].arguments) : "");
    break;
  }
  return { steps: steps.slice(-TRACE_STEPS), text: text.slice(-TRACE_TEXT) };
}

/**
 * The progress of a running turn for the run's card: at most one update every 250 ms (sooner
 * ones are dropped), each with the newest tool call's label and the turn's trace.
 */
export function progressReporter(
  onActivity: (label: string | undefined, trace: AgentTrace) => void,
  now: () => number = Date.now,
): (messages: readonly ChatMessage[]) => void {
  let last = -Infinity;
  return (messages) => {
    const at = now();
    if (at - last < PROGRESS_INTERVAL_MS) return;
    last = at;
    onActivity(lastToolLabel(messages), agentTrace(messages));
  };
}
