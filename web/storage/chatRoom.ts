// The room a chat's file leaves a turn: the chat's bound less the file as the turn starts from
// it, less what the turn adds to the record besides its messages (file changes, snapshots,
// memory changes). The turn's messages themselves are counted by the engine as they come.
import { chatFileSize } from "./chatsText";
import { keptWith } from "./kept";
import { RECORD_BOUNDS } from "./recordBounds";
import type { ChatRecord } from "./records";

const encoder = new TextEncoder();
const listSizes = new WeakMap<object, number>();

/** The bytes a list the turn grows takes in the file, made once per list (a change makes a new one). */
function listBytes(list: readonly unknown[] | undefined): number {
  return list ? keptWith(listSizes, list, () => encoder.encode(JSON.stringify(list, null, 4)).length) : 0;
}

function addedBytes(chat: ChatRecord): number {
  return listBytes(chat.changes) + listBytes(chat.snapshots) + listBytes(chat.memoryChanges);
}

/**
 * How many more bytes the chat's file may take: `start` is the record the turn starts from, and
 * `now()` the record as the turn has changed it since (its messages aside).
 */
export async function chatRoom(start: ChatRecord, now: () => ChatRecord = () => start): Promise<() => number> {
  const size = await chatFileSize(start);
  const added = addedBytes(start);
  return () => RECORD_BOUNDS.chat - size - (addedBytes(now()) - added);
}
