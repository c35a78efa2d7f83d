// Opening a chat: a long one shows its last messages (a record marked cut, which nothing
// writes) while its whole file is read, then the whole record takes their place. Whatever needs
// the whole chat waits for that read through wholeChat, within a bound.
import { openStoredChat } from "../../storage/chats";
import { isCutChat } from "../../storage/chatTail";
import { nextTask } from "../../storage/nextTask";
import type { ChatRecord } from "../../storage/records";
import { messages } from "../../texts/index";
import { errorMessage } from "../../backend/errors";
import { showToast } from "../layout/toastQueue";
import { canRenderAhead, renderMarkdownAhead } from "../markdown";
import { renderRowsAhead } from "../chat/rowsAhead";
import { afterPaint } from "./afterPaint";
import type { ControllerContext } from "./controllerContext";
import type { OpeningGate } from "./openingGate";
import type { AppActions } from "./types";

/** How long a change of a chat shown from its last messages waits for the whole file. */
const WHOLE_WAIT_MS = 60_000;
/** The quiet spell after the whole chat is drawn before its first send's work is done ahead. */
const AHEAD_DELAY_MS = 100;
/** How long the notice of a chat that cannot be opened stays: long enough to note the file's name. */
const NOT_OPENED_MS = 20_000;

/**
 * A chat shown anew draws its last message first (useOpeningRows.ts): its Markdown is rendered
 * in a task before the one that draws it.
 */
function lastMessageAhead(chat: ChatRecord, stale: () => boolean): Promise<void> {
  const services = { ready: canRenderAhead, render: renderMarkdownAhead, nextTask, stale };
  return renderRowsAhead(chat.messages.slice(-1), services);
}

/** Tells the person which chat could not be opened and why; the opening then has no chat. */
function notOpened(title: string, err: unknown): null {
  showToast(messages.records.chatNotOpened(title, errorMessage(err)), "error", NOT_OPENED_MS);
  return null;
}

export function createChatOpening(
  { backend, store, get, timers, runs }: Pick<ControllerContext, "backend" | "store" | "get" | "timers" | "runs">,
  gate?: OpeningGate,
): Pick<AppActions, "openChat" | "wholeChat"> {
  /** The whole read of each chat being opened, by id. */
  const reads = new Map<string, Promise<ChatRecord | null>>();
  /** Counts the openings: only the last one asked for shows its chat over another. */
  let openings = 0;

  /** An opening lasts until the frame that draws its outcome has been painted. */
  async function openChat(id: string): Promise<void> {
    const end = gate?.begin();
    try {
      await openStored(id);
    } finally {
      if (end) void afterPaint().then(end);
    }
  }

  async function openStored(id: string): Promise<void> {
    const mine = ++openings;
    const before = get().current;
    // The whole file is read once the frame showing the last messages is drawn.
    const show = async (cut: ChatRecord) => {
      await lastMessageAhead(cut, () => mine !== openings);
      if (mine !== openings || get().current.id === id) return;
      store.set({ current: cut, view: "chat" });
      await afterPaint();
    };
    // A chat file that does not parse is moved aside, and the person told which one; one that
    // cannot be read (too large, not UTF-8, not a chat of this version) is named in an error,
    // and what was shown before stays.
    const read = openStoredChat(backend, id, show).catch((err: unknown) =>
      notOpened(get().chats.find((c) => c.id === id)?.title || messages.chat.untitled, err),
    );
    reads.set(id, read);
    const chat = await read;
    if (reads.get(id) === read) reads.delete(id);
    // The whole record taking the place of the last messages is drawn in a task of its own, not
    // in the one that parsed it: together they would hold the page too long.
    if (isCutChat(get().current)) await nextTask();
    else if (chat && get().current.id !== id) await lastMessageAhead(chat, () => mine !== openings);
    const now = get().current;
    const cutShown = now.id === id && isCutChat(now);
    if (chat && (mine === openings || cutShown)) {
      store.set({ current: chat, view: "chat" });
      void sendAhead(chat, mine).catch(() => undefined);
    } else if (!chat && cutShown) store.set({ current: before });
  }

  /**
   * Once the whole chat is drawn and the page has had a quiet spell, the work of its first send
   * over the history is done ahead (loaded then, with the send path); another chat opened or a
   * turn started stops it.
   */
  async function sendAhead(chat: ChatRecord, mine: number): Promise<void> {
    await afterPaint();
    await timers.wait(AHEAD_DELAY_MS);
    const stale = () => mine !== openings || get().current.id !== chat.id || runs.isBusy(chat.id);
    if (stale()) return;
    const { prepareSendAhead } = await import("../../chat/sendAhead");
    await prepareSendAhead(chat, get(), { http: backend, nextTask, stale });
  }

  async function wholeChat(chat: ChatRecord): Promise<ChatRecord> {
    if (!isCutChat(chat)) return chat;
    const gaveUp = new AbortController();
    const read = reads.get(chat.id) ?? Promise.resolve(null);
    const whole = await Promise.race([read, timers.wait(WHOLE_WAIT_MS, gaveUp.signal).then(() => null)]);
    gaveUp.abort();
    const current = get().current;
    if (current.id === chat.id && !isCutChat(current)) return current;
    if (whole) return whole;
    throw new Error(messages.records.chatWholeFailed(chat.title || messages.chat.untitled));
  }

  return { openChat, wholeChat };
}
