// What one turn did, for the summary row under its last answer, and the chat's changes
// grouped by turn for the changes panel.
import type {
  AssistantMessage,
  ChatMessage,
  ChatRecord,
  FileChange,
  MemoryChange,
  SnapshotRef,
  TokenUsageRecord,
  ToolMessage,
} from "../storage/records";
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

/** What one turn's summary is made of. */
interface TurnParts {
  /** The messages after the turn's user message, up to the next user message. */
  turn: readonly ChatMessage[];
  user: ChatMessage | undefined;
  changes: readonly FileChange[];
  memory: readonly MemoryChange[];
}

function summaryOf({ turn, user, changes, memory }: TurnParts): TurnSummary {
  const results = new Map<string, ToolMessage>();
  for (const m of turn) if (m.role === "tool") results.set(m.toolCallId, m);

  const files: TurnSummary["files"] = [];
  const seen = new Set<string>();
  for (const change of [...changes].sort((a, b) => a.at - b.at)) {
    const key = resolvedPath(change.path);
    if (seen.has(key)) continue;
    seen.add(key);
    files.push({ path: change.path, created: change.before === null });
  }

  const commands: TurnSummary["commands"] = [];
  const tools = new Map<string, { name: string; count: number; errors: number }>();
  let last: AssistantMessage | undefined;
  let ended: number | undefined;
  for (const m of turn) {
    if (m.role !== "assistant") continue;
    last = m;
    if (m.endedAt !== undefined) ended = m.endedAt;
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
  ended ??= multiEndedAt(last?.multi);

  const summary: TurnSummary = {
    files,
    commands,
    // Array sort is stable: ties keep the order in which the names were first met.
    tools: [...tools.values()].sort((a, b) => b.count - a.count),
    memory: memory.filter((c) => !c.undone).length,
  };
  if (last?.usage) summary.usage = last.usage;
  if (ended !== undefined && user && ended >= user.createdAt) summary.duration = ended - user.createdAt;
  return summary;
}

export function turnSummary(chat: ChatRecord, turnId: string): TurnSummary {
  return summaryOf({
    turn: turnMessages(chat, turnId),
    user: chat.messages.find((m) => m.id === turnId),
    changes: (chat.changes ?? []).filter((c) => c.turnId === turnId),
    memory: memoryChangesOfTurn(chat, turnId),
  });
}

/** Records grouped by the turn they belong to, in their order. */
export function byTurn<T extends { turnId: string }>(records: readonly T[] | undefined): Map<string, T[]> {
  const groups = new Map<string, T[]>();
  for (const record of records ?? []) {
    const group = groups.get(record.turnId);
    if (group) group.push(record);
    else groups.set(record.turnId, [record]);
  }
  return groups;
}

/** A turn's summary with what it was made of: the same objects again give the same summary. */
interface KeptSummary {
  turn: readonly ChatMessage[];
  changes: readonly FileChange[];
  memory: readonly MemoryChange[];
  summary: TurnSummary;
}

/**
 * The last summary of each turn, kept with its user message. Messages and change records are
 * never changed in place (a new state is a new object), so a turn whose messages and records
 * are the same objects as last time has the same summary: while an answer streams in, only
 * the turn being written is worked out again, however long the chat.
 */
const keptSummaries = new WeakMap<ChatMessage, KeptSummary>();
const NONE: readonly never[] = [];

function sameList<T>(kept: readonly T[], now: readonly T[]): boolean {
  if (kept.length !== now.length) return false;
  for (let i = 0; i < kept.length; i++) if (kept[i] !== now[i]) return false;
  return true;
}

/** A turn's summary, from the kept one when its messages and records are the same objects. */
function keptOrNew(parts: TurnParts & { user: ChatMessage }): TurnSummary {
  const kept = keptSummaries.get(parts.user);
  if (
    kept &&
    sameList(kept.turn, parts.turn) &&
    sameList(kept.changes, parts.changes) &&
    sameList(kept.memory, parts.memory)
  )
    return kept.summary;
  const summary = summaryOf(parts);
  keptSummaries.set(parts.user, { turn: parts.turn, changes: parts.changes, memory: parts.memory, summary });
  return summary;
}

/**
 * The summary of each turn of one chat, keyed by the id of its user message and worked out
 * when first asked for: a long chat shows a few turns at a time, so opening it or streaming an
 * answer into it works out only those, however many turns it has. Each equals `turnSummary`.
 */
export class TurnSummaries {
  private readonly messages: readonly ChatMessage[];
  private readonly chat: Pick<ChatRecord, "changes" | "memoryChanges">;
  private readonly done = new Map<string, TurnSummary | undefined>();
  private changes: Map<string, FileChange[]> | undefined;
  private memory: Map<string, MemoryChange[]> | undefined;

  constructor(chat: Pick<ChatRecord, "messages" | "changes" | "memoryChanges">) {
    this.messages = chat.messages;
    this.chat = chat;
  }

  /**
   * The summary of the turn of the user message `turnId`; undefined when there is no such
   * message. `near`, a position at or after that message (the row being drawn), spares a
   * search of the whole list.
   */
  get(turnId: string, near?: number): TurnSummary | undefined {
    if (this.done.has(turnId)) return this.done.get(turnId);
    const messages = this.messages;
    let at = -1;
    if (near !== undefined)
      for (let i = Math.min(near, messages.length - 1); i >= 0; i--)
        if (messages[i].id === turnId) {
          at = i;
          break;
        }
    if (at < 0) at = messages.findIndex((m) => m.id === turnId);
    let summary: TurnSummary | undefined;
    if (at >= 0 && messages[at].role === "user") {
      let to = at + 1;
      while (to < messages.length && messages[to].role !== "user") to++;
      this.changes ??= byTurn(this.chat.changes);
      this.memory ??= byTurn(this.chat.memoryChanges);
      summary = keptOrNew({
        turn: messages.slice(at + 1, to),
        user: messages[at],
        changes: this.changes.get(turnId) ?? NONE,
        memory: this.memory.get(turnId) ?? NONE,
      });
    }
    this.done.set(turnId, summary);
    return summary;
  }
}

/** The summaries of a chat's turns, each worked out on first use; see `TurnSummaries`. */
export function turnSummaries(chat: Pick<ChatRecord, "messages" | "changes" | "memoryChanges">): TurnSummaries {
  return new TurnSummaries(chat);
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
