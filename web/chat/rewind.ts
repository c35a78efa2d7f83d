// Rewind: what the answers after an edited message did, and the cut that drops them.
import type { BackendFacade } from "../backend/types";
import type { RewindEffectsText } from "../texts/index";
import type { ChatRecord } from "../storage/records";
import { completeSnapshot, fileKey, turnsFrom } from "./turnRecords";

export type RewindEffects = RewindEffectsText;

export function rewindEffects(chat: ChatRecord, turnId: string): RewindEffects {
  const files = new Set<string>();
  let commands = false;
  let memory = 0;
  for (const id of turnsFrom(chat, turnId)) {
    for (const change of chat.changes ?? []) if (change.turnId === id) files.add(fileKey(change));
    if (completeSnapshot(chat, id)) commands = true;
    memory += (chat.memoryChanges ?? []).filter((change) => change.turnId === id && !change.undone).length;
  }
  return { files: files.size, commands, memory };
}

export function hasRewindEffects(effects: RewindEffects): boolean {
  return effects.files > 0 || effects.commands || effects.memory > 0;
}

/** The chat without the message and everything after it, nor the records of those turns. */
export function cutChatAt(chat: ChatRecord, turnId: string): ChatRecord {
  const at = chat.messages.findIndex((m) => m.id === turnId);
  if (at < 0) return chat;
  const dropped = new Set(turnsFrom(chat, turnId));
  const kept = chat.messages.slice(0, at);
  const next: ChatRecord = { ...chat, messages: kept, updatedAt: Date.now() };
  if (chat.changes) next.changes = chat.changes.filter((c) => !dropped.has(c.turnId));
  if (chat.memoryChanges) next.memoryChanges = chat.memoryChanges.filter((c) => !dropped.has(c.turnId));
  if (chat.snapshots) next.snapshots = chat.snapshots.filter((s) => !dropped.has(s.turnId));
  if (chat.summary && !kept.some((m) => m.id === chat.summary?.upToId)) delete next.summary;
  return next;
}

/** Deletes the snapshot folders that the cut left without a record, one after the other. */
export async function dropOrphanSnapshots(
  backend: Pick<BackendFacade, "snapshotDelete">,
  before: ChatRecord,
  after: ChatRecord,
): Promise<void> {
  const kept = new Set((after.snapshots ?? []).map((s) => s.id));
  for (const snapshot of before.snapshots ?? []) {
    if (!kept.has(snapshot.id)) await backend.snapshotDelete(before.id, snapshot.id).catch(() => undefined);
  }
}
