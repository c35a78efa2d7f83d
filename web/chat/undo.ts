// Undo of one turn's file changes: through the turn's snapshot (which also undoes what its
// shell commands did, and everything later turns did) or file by file. Nothing here saves
// the chat; the caller publishes and stores the record it gets back.
import type { BackendFacade, RestoreSummary } from "../backend/types";
import type { ChatRecord, FileChange, SnapshotRef } from "../storage/records";
import { completeSnapshot, fileKey, turnChanges, turnsFrom, undoableCount } from "./turnRecords";

export interface RestoreStep {
  root: string;
  path: string;
  /** The text to write back, or null: delete the file. */
  restore: string | null;
  conflict: boolean;
}

export interface UndoTexts {
  conflict(paths: readonly string[]): string;
  snapshot(restored: number, deleted: number, laterTurns: number): string;
  /** The same, asked again because the folder changed after the first confirmation. */
  snapshotChanged(restored: number, deleted: number, laterTurns: number): string;
}

export type UndoBackend = Pick<BackendFacade, "read" | "write" | "remove" | "snapshotRestore" | "snapshotDelete">;

export type AskFn = (message: string) => Promise<boolean>;

/**
 * An undo that failed after it had already put some files back. `chat` is the record that
 * matches the files as they now are; the caller stores it before showing the error.
 */
export class PartialUndoError extends Error {
  constructor(
    readonly reason: unknown,
    readonly chat: ChatRecord,
  ) {
    super(reason instanceof Error ? reason.message : String(reason));
    this.name = "PartialUndoError";
  }
}

/** One step per file, in order of first appearance: back to the first before, conflict when changed since the last after. */
export function planRestore(
  changes: readonly FileChange[],
  current: ReadonlyMap<string, string | null>,
): RestoreStep[] {
  const sorted = [...changes].sort((a, b) => a.at - b.at);
  const spans = new Map<string, { first: FileChange; last: FileChange }>();
  for (const change of sorted) {
    const key = fileKey(change);
    const span = spans.get(key);
    if (span) span.last = change;
    else spans.set(key, { first: change, last: change });
  }
  return [...spans].map(([key, { first, last }]) => ({
    root: first.root,
    path: first.path,
    restore: first.before,
    conflict: (current.get(key) ?? null) !== last.after,
  }));
}

async function applyStep(backend: UndoBackend, step: RestoreStep): Promise<void> {
  if (step.restore === null) await backend.remove(step.root, step.path);
  else await backend.write(step.root, step.path, step.restore);
}

/** Applies the steps one after the other; rejects with the keys already restored. */
async function applySteps(backend: UndoBackend, steps: readonly RestoreStep[]): Promise<void> {
  const done = new Set<string>();
  for (const step of steps) {
    try {
      await applyStep(backend, step);
    } catch (err) {
      throw { reason: err, done };
    }
    done.add(fileKey(step));
  }
}

function isStepFailure(value: unknown): value is { reason: unknown; done: Set<string> } {
  return typeof value === "object" && value !== null && "done" in value && "reason" in value;
}

function withRecords(
  chat: ChatRecord,
  keepChange: (change: FileChange) => boolean,
  keepSnapshot: (snapshot: SnapshotRef) => boolean,
): ChatRecord {
  const next: ChatRecord = { ...chat, updatedAt: Date.now() };
  if (chat.changes) next.changes = chat.changes.filter(keepChange);
  if (chat.snapshots) next.snapshots = chat.snapshots.filter(keepSnapshot);
  return next;
}

async function deleteSnapshots(backend: UndoBackend, chatId: string, snapshots: readonly SnapshotRef[]): Promise<void> {
  for (const snapshot of snapshots) await backend.snapshotDelete(chatId, snapshot.id).catch(() => undefined);
}

export async function undoByFiles(
  backend: UndoBackend,
  chat: ChatRecord,
  turnId: string,
  changes: readonly FileChange[],
  confirm: AskFn,
  texts: UndoTexts,
): Promise<ChatRecord | null> {
  const current = new Map<string, string | null>();
  for (const change of changes) {
    const key = fileKey(change);
    if (current.has(key)) continue;
    current.set(key, await backend.read(change.root, change.path).catch(() => null));
  }
  const steps = planRestore(changes, current);
  const conflicts = steps.filter((step) => step.conflict).map((step) => step.path);
  if (conflicts.length > 0 && !(await confirm(texts.conflict(conflicts)))) return null;
  try {
    await applySteps(backend, steps);
  } catch (failure) {
    if (!isStepFailure(failure)) throw failure;
    if (failure.done.size === 0) throw failure.reason;
    // Files already put back lose their records; the others stay undoable.
    throw new PartialUndoError(
      failure.reason,
      withRecords(
        chat,
        (c) => c.turnId !== turnId || !failure.done.has(fileKey(c)),
        () => true,
      ),
    );
  }
  return withRecords(
    chat,
    (c) => c.turnId !== turnId,
    () => true,
  );
}

const sameLists = (a: RestoreSummary, b: RestoreSummary) =>
  JSON.stringify([a.restored, a.deleted]) === JSON.stringify([b.restored, b.deleted]);

/**
 * Restores the folder from the snapshot after the person confirmed the dry run's lists. The
 * restore acts only while its lists are still those: when the folder changed in between it
 * refuses, and the person is asked again with the new ones. False when they declined.
 */
async function restoreConfirmed(
  backend: UndoBackend,
  chatId: string,
  snapshot: SnapshotRef,
  laterTurns: number,
  confirm: AskFn,
  texts: UndoTexts,
): Promise<boolean> {
  let dry = await backend.snapshotRestore(snapshot.root, chatId, snapshot.id, true);
  let ask = texts.snapshot;
  for (;;) {
    if (!(await confirm(ask(dry.restored.length, dry.deleted.length, laterTurns)))) return false;
    try {
      await backend.snapshotRestore(snapshot.root, chatId, snapshot.id, false, dry);
      return true;
    } catch (failure) {
      const now = await backend.snapshotRestore(snapshot.root, chatId, snapshot.id, true).catch(() => null);
      if (now === null || sameLists(now, dry)) throw failure;
      dry = now;
      ask = texts.snapshotChanged;
    }
  }
}

/** The turn undone, or null when the user declined; throws when a restore, write or delete fails. */
export async function undoTurn(
  backend: UndoBackend,
  chat: ChatRecord,
  turnId: string,
  confirm: AskFn,
  texts: UndoTexts,
): Promise<ChatRecord | null> {
  const snapshot = completeSnapshot(chat, turnId);
  if (!snapshot) return undoByFiles(backend, chat, turnId, turnChanges(chat, turnId), confirm, texts);

  const turns = new Set(turnsFrom(chat, turnId));
  const later = [...turns].slice(1).filter((id) => undoableCount(chat, id) > 0);
  if (!(await restoreConfirmed(backend, chat.id, snapshot, later.length, confirm, texts))) return null;

  // The snapshot holds the turn's own writes made before its first command: undo those too.
  const early = turnChanges(chat, turnId).filter((change) => change.at < snapshot.at);
  const current = new Map<string, string | null>();
  for (const change of early) if (!current.has(fileKey(change))) current.set(fileKey(change), change.after);
  const laterSnapshots = (chat.snapshots ?? []).filter((s) => turns.has(s.turnId) && s.turnId !== turnId);
  try {
    await applySteps(backend, planRestore(early, current));
  } catch (failure) {
    if (!isStepFailure(failure)) throw failure;
    // The folder is back before the first command: later turns' records go; this turn keeps
    // its snapshot and the early writes not yet reverted, so a second undo can finish.
    await deleteSnapshots(backend, chat.id, laterSnapshots);
    throw new PartialUndoError(
      failure.reason,
      withRecords(
        chat,
        (c) => !turns.has(c.turnId) || (c.turnId === turnId && c.at < snapshot.at && !failure.done.has(fileKey(c))),
        (s) => !turns.has(s.turnId) || s.turnId === turnId,
      ),
    );
  }
  await deleteSnapshots(
    backend,
    chat.id,
    (chat.snapshots ?? []).filter((s) => turns.has(s.turnId)),
  );
  return withRecords(
    chat,
    (c) => !turns.has(c.turnId),
    (s) => !turns.has(s.turnId),
  );
}
