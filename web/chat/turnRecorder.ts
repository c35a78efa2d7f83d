// How a turn's record reaches the chat file, the same for every caller. The record with the
// user's message is stored once the turn's first request is out (or soon after, for a turn
// that sends none): written before it, a long chat's file would hold the request back. From
// then on each recorded change (a file change, a tool result, a multi-agent run's status) is
// stored as it happens, and so is each later user message (a loop's next turn) once its
// request is out, so a crash loses none of it. One save at a time: a record that arrives
// meanwhile replaces the one waiting, and the turn's end drops it.
import type { ChatRecord } from "../storage/records";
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

/** `save` stores a record and gives it as stored; `stored` is told once the first save is done. */
export function createTurnRecorder(
  save: (record: ChatRecord) => Promise<ChatRecord>,
  stored?: () => void,
  firstWaitMs = FIRST_SAVE_WAIT_MS,
): TurnRecorder {
  // The record as it was when the turn's latest user message came (or its first record), kept
  // for that message's save: the answer begun after it waits for the next save.
  let pending: ChatRecord | undefined;
  let pendingUser: string | undefined;
  let firstSaved = false;
  let ended = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  // What the file holds of the turn: its recorded state and its last user message.
  let savedState: string | undefined;
  let savedUser: string | undefined;
  let waiting: ChatRecord | undefined;
  let saving = false;

  const saveRecorded = (record: ChatRecord) => {
    savedState = recordedState(record);
    savedUser = lastUserId(record);
    waiting = record;
    if (saving) return;
    saving = true;
    void (async () => {
      while (waiting && !ended) {
        const next = waiting;
        waiting = undefined;
        await save(next).catch(() => undefined);
      }
      saving = false;
    })();
  };

  /** Stores the pending record unless the file already holds its user message. */
  const savePending = () => {
    if (ended || !pending || (firstSaved && pendingUser === savedUser)) return;
    if (firstSaved) return saveRecorded(pending);
    firstSaved = true;
    clearTimeout(timer);
    savedState = recordedState(pending);
    savedUser = pendingUser;
    void save(pending)
      .then(() => stored?.())
      .catch(() => undefined);
  };

  return {
    update(record) {
      const user = lastUserId(record);
      if (!pending || user !== pendingUser) {
        if (!pending) timer = setTimeout(savePending, firstWaitMs);
        pending = record;
        pendingUser = user;
      }
      if (firstSaved && recordedState(record) !== savedState) saveRecorded(record);
    },
    request: savePending,
    async finish(final) {
      const first = !firstSaved;
      clearTimeout(timer);
      ended = true;
      firstSaved = true;
      const kept = await save(final);
      if (first) stored?.();
      return kept;
    },
  };
}
