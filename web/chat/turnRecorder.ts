// How a turn's record reaches the chat file, the same for every caller. The record with the
// user's message is stored once the turn's first request is out (or soon after, for a turn
// that sends none): written before it, a long chat's file would hold the request back. From
// then on each recorded change (a file change, a tool result, a multi-agent run's status) is
// stored as it happens, and so is each later user message (a loop's next turn) once its
// request is out, so a crash loses none of it. One save at a time: a record that arrives
// meanwhile replaces the one waiting, and the turn's end drops it.
import type { ChatRecord } from "../storage/records";
import { runNextTask } from "../storage/nextTask";
import { recordedState } from "./recordedState";

/** The longest the user's message waits to be stored when no request goes out first. */
export const FIRST_SAVE_WAIT_MS = 500;

export interface TurnRecorder {
  /** Each new record of the turn. */
  update(record: ChatRecord): void;
  /** A request to the model is about to go out. */
  request(): void;
  /** Stores the final record after any save under way; gives it as stored. */
  finish(final: ChatRecord): Promise<ChatRecord>;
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
  // The record as it was when the turn's latest user message came (or its first record), kept
  // for that message's save: the answer begun after it waits for the next save.
  pending?: ChatRecord;
  pendingUser?: string;
  firstSaved: boolean;
  ended: boolean;
  timer?: ReturnType<typeof setTimeout>;
  // What the file holds of the turn: its recorded state and its last user message.
  savedState?: string;
  savedUser?: string;
  waiting?: ChatRecord;
  saving: boolean;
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
      await r.save(next).catch(() => undefined);
    }
    r.saving = false;
  })();
}

/** Stores the pending record unless the file already holds its user message. */
function savePending(r: Recording): void {
  if (r.ended || !r.pending || (r.firstSaved && r.pendingUser === r.savedUser)) return;
  if (r.firstSaved) return saveRecorded(r, r.pending);
  r.firstSaved = true;
  clearTimeout(r.timer);
  r.savedState = recordedState(r.pending);
  r.savedUser = r.pendingUser;
  void r
    .save(r.pending)
    .then(() => r.stored?.())
    .catch(() => undefined);
}

function update(r: Recording, record: ChatRecord): void {
  const user = lastUserId(record);
  if (!r.pending || user !== r.pendingUser) {
    if (!r.pending) r.timer = setTimeout(() => savePending(r), r.firstWaitMs);
    r.pending = record;
    r.pendingUser = user;
  }
  if (r.firstSaved && recordedState(record) !== r.savedState) saveRecorded(r, record);
}

async function finish(r: Recording, final: ChatRecord): Promise<ChatRecord> {
  const first = !r.firstSaved;
  clearTimeout(r.timer);
  r.ended = true;
  r.firstSaved = true;
  const kept = await r.save(final);
  if (first) r.stored?.();
  return kept;
}

/** `save` stores a record and gives it as stored; `stored` is told once the first save is done. */
export function createTurnRecorder(
  save: (record: ChatRecord) => Promise<ChatRecord>,
  stored?: () => void,
  firstWaitMs = FIRST_SAVE_WAIT_MS,
): TurnRecorder {
  const r: Recording = { save, stored, firstWaitMs, firstSaved: false, ended: false, saving: false };
  return {
    update: (record) => update(r, record),
    // The request goes out first: the chat's text for the file is made in the next task, so
    // the two do not hold the page's thread together.
    request: () => runNextTask(() => savePending(r)),
    finish: (final) => finish(r, final),
  };
}
