// Read-only views of a chat's per-turn records. A turn is named by the id of the user
// message that opened it; file changes, snapshots and memory changes carry that id.
import type { ChatMessage, ChatRecord, FileChange, SnapshotRef } from "../storage/records";

/**
 * A path below the work folder as the file commands resolve it: white space trimmed, only "/"
 * separating, empty and "." names dropped and ".." applied, so "./n.txt", "n.txt" and
 * "d/../n.txt" name one file.
 */
export function resolvedPath(path: string): string {
  const kept: string[] = [];
  for (const part of path.trim().split("/")) {
    if (part === "" || part === ".") continue;
    if (part === ".." && kept.length > 0 && kept[kept.length - 1] !== "..") kept.pop();
    else kept.push(part);
  }
  return kept.join("/");
}

/** Root and resolved path joined by U+0000: two changes touch the same file when their keys match. */
export function fileKey(change: Pick<FileChange, "root" | "path">): string {
  return `${change.root}\u0000${resolvedPath(change.path)}`;
}

export function turnChanges(chat: ChatRecord, turnId: string): FileChange[] {
  return (chat.changes ?? []).filter((change) => change.turnId === turnId);
}

export function completeSnapshot(chat: ChatRecord, turnId: string): SnapshotRef | undefined {
  return (chat.snapshots ?? []).find((snapshot) => snapshot.turnId === turnId && snapshot.complete);
}

export function undoableCount(chat: ChatRecord, turnId: string): number {
  return turnChanges(chat, turnId).length + (completeSnapshot(chat, turnId) ? 1 : 0);
}

/** The ids of the user messages from this one to the end; just the id when it names none. */
export function turnsFrom(chat: ChatRecord, turnId: string): string[] {
  const at = chat.messages.findIndex((m) => m.id === turnId && m.role === "user");
  if (at < 0) return [turnId];
  return chat.messages
    .slice(at)
    .filter((m) => m.role === "user")
    .map((m) => m.id);
}

export function laterTurnCount(chat: ChatRecord, turnId: string): number {
  return Math.max(0, turnsFrom(chat, turnId).length - 1);
}

/** The messages after the user message up to the next user message. */
export function turnMessages(chat: ChatRecord, turnId: string): ChatMessage[] {
  const at = chat.messages.findIndex((m) => m.id === turnId);
  if (at < 0) return [];
  const rest = chat.messages.slice(at + 1);
  const next = rest.findIndex((m) => m.role === "user");
  return next < 0 ? rest : rest.slice(0, next);
}

/** Whether two lists hold the same message objects in [0, end): what was worked out from one holds for the other. */
export function samePrefix(a: readonly ChatMessage[], b: readonly ChatMessage[], end: number): boolean {
  if (a.length < end || b.length < end) return false;
  for (let i = 0; i < end; i++) if (a[i] !== b[i]) return false;
  return true;
}
