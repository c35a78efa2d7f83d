// How a turn's record reaches the chat file, the same for every caller. The record with the
// user's message is stored once the answer to the turn's first request has begun, or at the
// latest FIRST_SAVE_WAIT_MS after the message (or after the request, for a later one):
// written before the request, a long chat's file would hold the request back, and written
// while the request is under way, it would hold the answer back. That save stores the newest
// record the recorder holds then, not the one the message came with: a quick answer (a
// multi-agent plan waiting to be accepted) may have come meanwhile. From then on each recorded
// change (a file change, a tool result, a multi-agent run's status) is stored as it happens,
// and so is each later user message (a loop's next turn) the same way as the first, so a
// crash loses none of it. One save at a time: a record that arrives meanwhile replaces the
// one waiting, and the turn's end drops it. Nothing else of the turn may change the disk
// before its message is there: a tool waits (`messageStored`) until a save holding the
// latest user message is done, and that save goes at once instead of after the wait.
import type { ChatRecord } from "../storage/records";
import { recordedState } from "./recordedState";

/** The longest the user's message waits to be stored when no answer begins first. */
export const FIRST_SAVE_WAIT_MS = 500;

export interface TurnRecorder {
  /** Each new record of the turn. */
  update(record: ChatRecord): void;
  /** A request to the model is about to go out. */
  request(): void;
  /** Stores the final record after any save under way; gives it as stored. */
  finish(final: ChatRecord): Promise<ChatRecord>;
  /**
   * Resolves once the chat file holds the turn's latest user message, storing the newest
   * record now when no save holding it is done; rejects when it cannot be stored.
   */
  messageStored(): Promise<void>;
}

function lastUserId(chat: ChatRecord): string | undefined {
  for (let i = chat.messages.length - 1; i >= 0; i--) {
    if (chat.messages[i].role === "user") return chat.messages[i].id;
  }
  return undefined;
}

// One turn's recording.
interface Recording {
  save: (record: ChatRecord) => Promise<ChatRecord>;
  stored?: () => void;
  firstWaitMs: number;
  // The record the turn's latest user message came with (or its first record): its save is
  // due. What is stored then is `latest`, which holds that message and whatever came since.
  pending?: ChatRecord;
  pendingUser?: string;
  latest?: ChatRecord;
  firstSaved: boolean;
  ended: boolean;
  timer?: ReturnType<typeof setTimeout>;
  // A request is out: the pending record is stored with the next record (its answer begun).
  requested: boolean;
  // What the file holds of the turn: its recorded state and its last user message.
  savedState?: string;
  savedUser?: string;
  waiting?: ChatRecord;
  saving: boolean;
  // The last user message a finished save put on the disk.
  onDisk?: string;
  // The caller was told that the first save is done.
  told: boolean;
}

/** Tells the caller, once, that the turn's first save is done. */
function tell(r: Recording): void {
  if (r.told) return;
  r.told = true;
  r.stored?.();
}

function saveRecorded(r: Recording, record: ChatRecord): void {
  r.savedState = recordedState(record);
  r.savedUser = lastUserId(record);
  r.waiting = record;
  if (r.saving) return;
  r.saving = true;
  void (async () => {
    while (r.waiting && !r.ended) {
      const next = r.waiting;
      r.waiting = undefined;
      await r
        .save(next)
        .then(() => (r.onDisk = lastUserId(next)))
        .catch(() => undefined);
    }
    r.saving = false;
  })();
}

/** Stores the newest record, with the pending user message, unless the file already holds that message. */
function savePending(r: Recording): void {
  r.requested = false;
  if (r.ended || !r.pending || (r.firstSaved && r.pendingUser === r.savedUser)) return;
  const record = r.latest ?? r.pending;
  if (r.firstSaved) return saveRecorded(r, record);
  r.firstSaved = true;
  clearTimeout(r.timer);
  r.savedState = recordedState(record);
  r.savedUser = lastUserId(record);
  const user = r.savedUser;
  void r
    .save(record)
    .then(() => {
      r.onDisk = user;
      tell(r);
    })
    .catch(() => undefined);
}

/** Whether the record ends in something of the answer to show (not an empty answer yet). */
function answerBegun(record: ChatRecord): boolean {
  const last = record.messages.at(-1);
  if (!last || last.role === "user") return false;
  if (last.role === "tool") return true;
  return last.content !== "" || !!last.reasoning || !!last.toolCalls?.length || !!last.error || !!last.multi;
}

function update(r: Recording, record: ChatRecord): void {
  r.latest = record;
  // The saver writes once the page has drawn, so the answer's first piece shows first.
  if (r.requested && answerBegun(record)) savePending(r);
  const user = lastUserId(record);
  if (!r.pending || user !== r.pendingUser) {
    if (!r.pending) r.timer = setTimeout(() => savePending(r), r.firstWaitMs);
    r.pending = record;
    r.pendingUser = user;
  }
  if (r.firstSaved && recordedState(record) !== r.savedState) saveRecorded(r, record);
}

/** A request is out: its user message is stored when the answer begins, or after the wait. */
function requested(r: Recording): void {
  if (r.ended || !r.pending || (r.firstSaved && r.pendingUser === r.savedUser)) return;
  r.requested = true;
  // The first message has its wait from when it came; a later one waits from its request.
  if (!r.firstSaved) return;
  clearTimeout(r.timer);
  r.timer = setTimeout(() => savePending(r), r.firstWaitMs);
}

async function finish(r: Recording, final: ChatRecord): Promise<ChatRecord> {
  clearTimeout(r.timer);
  r.ended = true;
  r.firstSaved = true;
  const kept = await r.save(final);
  tell(r);
  return kept;
}

async function messageStored(r: Recording): Promise<void> {
  const record = r.latest;
  const user = record && lastUserId(record);
  if (r.ended || !record || user === undefined || r.onDisk === user) return;
  clearTimeout(r.timer);
  r.requested = false;
  r.firstSaved = true;
  r.savedState = recordedState(record);
  r.savedUser = user;
  await r.save(record);
  r.onDisk = user;
  tell(r);
}

/** `save` stores a record and gives it as stored; `stored` is told once the first save is done. */
export function createTurnRecorder(
  save: (record: ChatRecord) => Promise<ChatRecord>,
  stored?: () => void,
  firstWaitMs = FIRST_SAVE_WAIT_MS,
): TurnRecorder {
  const r: Recording = {
    save,
    stored,
    firstWaitMs,
    firstSaved: false,
    ended: false,
    requested: false,
    saving: false,
    told: false,
  };
  return {
    update: (record) => update(r, record),
    request: () => requested(r),
    finish: (final) => finish(r, final),
    messageStored: () => messageStored(r),
  };
}
