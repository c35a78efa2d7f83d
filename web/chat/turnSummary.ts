// What one turn did, for the summary row under its last answer, and the chat's changes
// grouped by turn for the changes panel.
import type { ChatRecord, FileChange, SnapshotRef, TokenUsageRecord, ToolMessage } from "../storage/records";
import { memoryChangesOfTurn } from "../tools/memory";
import { resolvedPath, turnMessages } from "./turnRecords";

export interface TurnSummary {
  files: { path: string; created: boolean }[];
  commands: { command: string; error: boolean }[];
  tools: { name: string; count: number; errors: number }[];
  memory: number;
  usage?: TokenUsageRecord;
  duration?: number;
}

const NOT_COUNTED = new Set(["remember", "forget", "ask_user"]);

function commandOf(argumentsText: string): string {
  try {
    const args: unknown = JSON.parse(argumentsText);
    const command = args !== null && typeof args === "object" ? (args as { command?: unknown }).command : undefined;
    return command === undefined || command === null ? "" : String(command);
  } catch {
    return "";
  }
}

function multiEndedAt(multi: unknown): number | undefined {
  const ended = multi !== null && typeof multi === "object" ? (multi as { endedAt?: unknown }).endedAt : undefined;
  return typeof ended === "number" ? ended : undefined;
}

export function turnSummary(chat: ChatRecord, turnId: string): TurnSummary {
  const turn = turnMessages(chat, turnId);
  const results = new Map<string, ToolMessage>();
  for (const m of turn) if (m.role === "tool") results.set(m.toolCallId, m);

  const files: TurnSummary["files"] = [];
  const seen = new Set<string>();
  const changes = (chat.changes ?? []).filter((c) => c.turnId === turnId).sort((a, b) => a.at - b.at);
  for (const change of changes) {
    const key = resolvedPath(change.path);
    if (seen.has(key)) continue;
    seen.add(key);
    files.push({ path: change.path, created: change.before === null });
  }

  const commands: TurnSummary["commands"] = [];
  const tools = new Map<string, { name: string; count: number; errors: number }>();
  for (const m of turn) {
    if (m.role !== "assistant") continue;
    for (const call of m.toolCalls ?? []) {
      const error = results.get(call.id)?.error !== undefined;
      if (call.name === "run_command") commands.push({ command: commandOf(call.arguments), error });
      else if (!NOT_COUNTED.has(call.name)) {
        const entry = tools.get(call.name) ?? { name: call.name, count: 0, errors: 0 };
        entry.count++;
        if (error) entry.errors++;
        tools.set(call.name, entry);
      }
    }
  }

  const answers = turn.filter((m) => m.role === "assistant");
  const last = answers[answers.length - 1];
  const ended = [...answers].reverse().find((m) => m.endedAt !== undefined)?.endedAt ?? multiEndedAt(last?.multi);
  const user = chat.messages.find((m) => m.id === turnId);
  const summary: TurnSummary = {
    files,
    commands,
    // Array sort is stable: ties keep the order in which the names were first met.
    tools: [...tools.values()].sort((a, b) => b.count - a.count),
    memory: memoryChangesOfTurn(chat, turnId).filter((c) => !c.undone).length,
  };
  if (last?.usage) summary.usage = last.usage;
  if (ended !== undefined && user && ended >= user.createdAt) summary.duration = ended - user.createdAt;
  return summary;
}

export function hasSummaryContent(summary: TurnSummary): boolean {
  return summary.files.length + summary.commands.length + summary.tools.length + summary.memory > 0;
}

export function formatDuration(ms: number): string {
  const s = Math.max(1, Math.round(ms / 1000));
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return s % 60 === 0 ? `${m} min` : `${m} min ${s % 60} s`;
  const h = Math.floor(m / 60);
  return m % 60 === 0 ? `${h} h` : `${h} h ${m % 60} min`;
}

export interface ChangeGroup {
  turnId: string;
  /** The text of the turn's user message, empty when it is gone. */
  prompt: string;
  changes: FileChange[];
  snapshot?: SnapshotRef;
}

/** One group per turn with records, newest turn first; turns whose message is gone last. */
export function groupChangesByTurn(chat: ChatRecord): ChangeGroup[] {
  const groups = new Map<string, ChangeGroup>();
  const group = (turnId: string): ChangeGroup => {
    let found = groups.get(turnId);
    if (!found) {
      const message = chat.messages.find((m) => m.id === turnId && m.role === "user");
      found = { turnId, prompt: message?.content ?? "", changes: [] };
      groups.set(turnId, found);
    }
    return found;
  };
  for (const change of chat.changes ?? []) group(change.turnId).changes.push(change);
  for (const snapshot of chat.snapshots ?? []) group(snapshot.turnId).snapshot = snapshot;
  const position = (turnId: string) => chat.messages.findIndex((m) => m.id === turnId);
  return [...groups.values()].sort((a, b) => {
    const pa = position(a.turnId);
    const pb = position(b.turnId);
    if (pa < 0 || pb < 0) return (pa < 0 ? 1 : 0) - (pb < 0 ? 1 : 0);
    return pb - pa;
  });
}
