// What the chat page keeps beyond one showing of it, held per application controller: the open
// question and multi-agent proposal (a run may ask while another view shows) and the chats
// whose loop the page already resumed.
import { useSyncExternalStore } from "react";
import { PendingAnswer, type Pending } from "./pendingAnswers";

export interface ChatPageState {
  readonly pendingQuestion: PendingAnswer<string>;
  readonly pendingProposal: PendingAnswer<boolean>;
  /** Chats whose loop the page already resumed. */
  readonly resumedLoops: Set<string>;
}

const states = new WeakMap<object, ChatPageState>();

/** The page state of the application that `owner` (its controller) runs; made on first use. */
export function chatPageState(owner: object): ChatPageState {
  let state = states.get(owner);
  if (!state) {
    state = {
      pendingQuestion: new PendingAnswer<string>(),
      pendingProposal: new PendingAnswer<boolean>(),
      resumedLoops: new Set(),
    };
    states.set(owner, state);
  }
  return state;
}

/** The open request of `pending`, redrawn when it opens or settles. */
export function usePending<T>(pending: PendingAnswer<T>): Pending<T> | null {
  return useSyncExternalStore(
    (l) => pending.subscribe(l),
    () => pending.current(),
  );
}
