// The chats as the user handles them: the current one, opening (chatOpening.ts), removing,
// renaming and moving.
// A running chat's turn is told of a rename or a move so its own saves keep them.
import { deleteChat, loadChat, saveChat } from "../../storage/chats";
import type { ChatRecord } from "../../storage/records";
import { createChatOpening } from "./chatOpening";
import { newChatRecord } from "./chatRecords";
import type { ControllerContext } from "./controllerContext";
import type { OpeningGate } from "./openingGate";
import type { AppActions, NewChatOptions } from "./types";

/** How long removing a running chat waits for its stopped run to finish. */
const REMOVE_WAIT_MS = 10_000;

export type ChatActions = Pick<
  AppActions,
  "updateChat" | "newChat" | "openChat" | "wholeChat" | "removeChat" | "renameChat" | "moveChat"
>;

export function createChatActions(
  ctx: ControllerContext,
  reloadChats: () => Promise<void>,
  opening?: OpeningGate,
): ChatActions {
  const { backend, store, get, clock, timers, runs } = ctx;
  const { openChat, wholeChat } = createChatOpening(ctx, opening);

  function updateChat(chat: ChatRecord): void {
    if (get().current.id === chat.id) store.set({ current: chat });
  }

  function newChat(opts: NewChatOptions = {}): void {
    store.set({ current: newChatRecord(get().config, opts, clock.now()), view: "chat" });
  }

  /** The current chat (whole) when it has that id, else the stored one. */
  async function chatRecord(id: string): Promise<ChatRecord | null> {
    const current = get().current;
    return current.id === id ? wholeChat(current).catch(() => null) : loadChat(backend, id).catch(() => null);
  }

  /** Resolves once the chat is no longer running, or after `ms` when its run ignores the stop. */
  function runEnded(id: string, ms: number): Promise<void> {
    if (!runs.isBusy(id)) return Promise.resolve();
    const gaveUp = new AbortController();
    void runs.idle(id).then(() => gaveUp.abort());
    return timers.wait(ms, gaveUp.signal);
  }

  async function removeChat(id: string): Promise<void> {
    // Turns waiting for the chat (a task due) are stopped too: none may store it again.
    runs.stop(id, true);
    // A stopped run still stores its last record; deleting before that would bring the chat back.
    await runEnded(id, REMOVE_WAIT_MS);
    await deleteChat(backend, id);
    await reloadChats();
    if (get().current.id === id) store.set({ current: newChatRecord(get().config, {}, clock.now()) });
  }

  async function renameChat(id: string, title: string): Promise<void> {
    const trimmed = title.trim();
    if (trimmed === "") return;
    const record = await chatRecord(id);
    if (!record) return;
    const renamed = { ...record, title: trimmed };
    runs.amend(id, { title: trimmed });
    updateChat(renamed);
    await saveChat(backend, renamed);
    await reloadChats();
  }

  async function moveChat(chatId: string, spaceId: string | undefined): Promise<void> {
    const record = await chatRecord(chatId);
    if (!record || record.spaceId === spaceId) return;
    const moved = { ...record };
    if (spaceId === undefined) delete moved.spaceId;
    else moved.spaceId = spaceId;
    runs.amend(chatId, { spaceId });
    updateChat(moved);
    if (moved.messages.length > 0) await saveChat(backend, moved);
    await reloadChats();
  }

  return { updateChat, newChat, openChat, wholeChat, removeChat, renameChat, moveChat };
}
