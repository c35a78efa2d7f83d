// The message being written survives the page: it is kept beside the window as the person
// types, a moment after the last keystroke, and a page loaded again after its web process
// ended (as an out-of-memory kill ends it) puts it back and says what happened.
import type { PageRecovery } from "../../backend/types";
import type { ComposerDraft } from "./composerDraft";

/** How long after the last keystroke the draft is kept. */
export const DRAFT_KEEP_MS = 300;
/** The longest draft kept whole, in UTF-16 units: its JSON stays within the shell's bound. */
export const DRAFT_KEEP_LIMIT = 150_000;

export interface DraftTimers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(timer: unknown): void;
}

export interface DraftKeeper {
  /** The chat shown changed: a draft kept goes with the chat it is now written in. */
  chatChanged(): void;
  /** Stops keeping, and keeps an empty draft: the page that ends it drops its text too. */
  stop(): void;
}

/**
 * Hands the draft (with the chat shown, `chatId()`) to `keep` a moment after each change,
 * only when it changed since.
 */
export function keepDraftBeside(
  draft: ComposerDraft,
  chatId: () => string | null,
  keep: (chat: string | null, text: string) => Promise<void>,
  timers: DraftTimers,
): DraftKeeper {
  let kept = "";
  let keptChat: string | null = null;
  let timer: unknown;
  const send = (text: string) => {
    kept = text;
    keptChat = chatId();
    keep(keptChat, text.slice(0, DRAFT_KEEP_LIMIT)).catch(() => undefined);
  };
  const later = () => {
    timers.clearTimeout(timer);
    timer = timers.setTimeout(() => send(draft.text), DRAFT_KEEP_MS);
  };
  const unsubscribe = draft.subscribe(() => {
    if (draft.text !== kept) later();
  });
  return {
    chatChanged: () => {
      if (kept !== "" && keptChat !== chatId()) later();
    },
    stop: () => {
      unsubscribe();
      timers.clearTimeout(timer);
      if (kept !== "") send("");
    },
  };
}

export interface RecoveryHost {
  currentChat(): string;
  /** Shows the stored chat `id`, when it can. */
  openChat(id: string): Promise<void>;
  showInfo(text: string): void;
}

export interface RecoveryTexts {
  reloaded(reason: string, draftBack: boolean): string;
}

/**
 * After a page loaded again: the chat of the draft shown, the draft back in an empty field and
 * a line saying why the page was loaded again. Nothing for the window's first page.
 */
export async function recoverDraft(
  recovery: PageRecovery,
  draft: ComposerDraft,
  host: RecoveryHost,
  texts: RecoveryTexts,
): Promise<void> {
  if (recovery.lost === null) return;
  let back = false;
  if (recovery.text !== "") {
    if (recovery.chat !== "" && recovery.chat !== host.currentChat()) await host.openChat(recovery.chat);
    // A chat that cannot be shown any more still gets its text back, in the chat shown; a
    // field the person has started writing in again is theirs.
    if (draft.isBlank()) {
      draft.setText(recovery.text);
      back = true;
    }
  }
  host.showInfo(texts.reloaded(recovery.lost, back));
}
