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
import { resolvedPath, samePrefix, turnMessages } from "./turnRecords";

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

/** Whether `messages[from..to)` are the kept turn's messages. */
function sameRange(kept: readonly ChatMessage[], messages: readonly ChatMessage[], from: number, to: number): boolean {
  if (kept.length !== to - from) return false;
  for (let i = from; i < to; i++) if (kept[i - from] !== messages[i]) return false;
  return true;
}

/**
 * The last list summarised: its messages and records, where its last turn starts, and the
 * summaries of the turns before that. A list that keeps those same objects (an answer
 * streaming into the last turn, a new turn after it) starts from there.
 */
let lastList:
  | {
      messages: readonly ChatMessage[];
      changes: ChatRecord["changes"];
      memoryChanges: ChatRecord["memoryChanges"];
      lastTurn: number;
      before: ReadonlyMap<string, TurnSummary>;
    }
  | undefined;

/** Where the earlier list's last turn starts in `messages`, when everything before it is unchanged. */
function keptPrefix(chat: ChatRecord): number {
  const last = lastList;
  if (!last || last.changes !== chat.changes || last.memoryChanges !== chat.memoryChanges) return -1;
  return samePrefix(chat.messages, last.messages, last.lastTurn + 1) ? last.lastTurn : -1;
}

/**
 * The summary of every turn, keyed by the id of its user message: the same as `turnSummary`
 * for each turn, in one pass over the messages (a long chat's list stays linear to draw).
 */
export function turnSummaries(chat: ChatRecord): Map<string, TurnSummary> {
  const changes = byTurn(chat.changes);
  const memory = byTurn(chat.memoryChanges);
  const messages = chat.messages;
  const start = keptPrefix(chat);
  const summaries = new Map<string, TurnSummary>(start >= 0 ? lastList!.before : []);
  const close = (user: ChatMessage | undefined, from: number, to: number) => {
    if (!user || summaries.has(user.id)) return;
    const turnChanges = changes.get(user.id) ?? NONE;
    const turnMemory = memory.get(user.id) ?? NONE;
    const kept = keptSummaries.get(user);
    if (
      kept &&
      sameRange(kept.turn, messages, from, to) &&
      sameList(kept.changes, turnChanges) &&
      sameList(kept.memory, turnMemory)
    ) {
      summaries.set(user.id, kept.summary);
      return;
    }
    const turn = messages.slice(from, to);
    const summary = summaryOf({ turn, user, changes: turnChanges, memory: turnMemory });
    keptSummaries.set(user, { turn, changes: turnChanges, memory: turnMemory, summary });
    summaries.set(user.id, summary);
  };
  let user: ChatMessage | undefined;
  let from = 0;
  for (let i = Math.max(0, start), n = messages.length; i < n; i++) {
    const m = messages[i];
    if (m.role === "user") {
      close(user, from, i);
      user = m;
      from = i + 1;
    }
  }
  const lastTurn = from - 1;
  // Still the same last turn: the summaries before it are the ones kept.
  const before = start >= 0 && lastTurn === start ? lastList!.before : new Map(summaries);
  lastList = user
    ? { messages, changes: chat.changes, memoryChanges: chat.memoryChanges, lastTurn, before }
    : undefined;
  close(user, from, messages.length);
  return summaries;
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
