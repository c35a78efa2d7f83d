// What the Telegram bot publishes and what it needs from its host: the application state it
// reads and writes, the clock and the services of a chat turn.
import type { ChatRuns } from "../chat/chatRuns";
import type { TurnInput, TurnServices } from "../chat/chatTurn";
import type { MultiAgentTurnInput } from "../chat/multiAgentTurn";
import type { AppConfig } from "../storage/config";
import type { AssistantRecord, ChatRecord, ChatSummary, WorkspaceRecord } from "../storage/records";
import type { ApprovalRequest } from "../tools/approvals";
import type { ListedModel } from "../provider/providerTypes";
import type { SkillInfo } from "../tools/toolbox";
import type { TelegramTransport } from "./telegramApi";

export type BotStatus =
  | { state: "off" }
  | { state: "starting" }
  | { state: "pairing"; bot: string; code: string; link: string; expiresAt: number }
  | { state: "paired"; bot: string; user: string }
  | { state: "error"; message: string };

/** The application state as the bot reads it, taken fresh at each use. */
export interface BotSnapshot {
  config: AppConfig;
  models: ListedModel[];
  skills: SkillInfo[];
  assistants: AssistantRecord[];
  spaces: WorkspaceRecord[];
  /** Newest first. */
  chats: ChatSummary[];
  /** Chats with a running turn. */
  running: ReadonlySet<string>;
}

export interface ConfirmOptions {
  signal?: AbortSignal;
  /**
   * Given the dialog's resolver when the request starts waiting in the dialog (before its
   * answer settles); not called when the answer is known at once (allow list, aborted run).
   */
  handle?: (resolve: (answer: boolean) => void) => void;
}

/** The host functions of the bot. */
export interface BotDeps {
  get(): BotSnapshot;
  saveConfig(config: AppConfig): Promise<void>;
  /** Queues the request in the program's approval dialog. */
  confirm(request: ApprovalRequest, options: ConfirmOptions): Promise<boolean>;
  /** The running map: a remote turn takes its chat's slot there. */
  runs: ChatRuns;
  stop(chatId: string): void;
  updateChat(chat: ChatRecord): void;
  reloadChats(): void | Promise<void>;
  onStatus(status: BotStatus): void;
  onNotice(text: string): void;
}

/** Time and timers; tests hand a clock of their own. */
export interface BotClock {
  now(): number;
  /** Calls `fn` once after `ms`; gives the cancel. */
  after(ms: number, fn: () => void): () => void;
  /** Calls `fn` every `ms`; gives the cancel. */
  every(ms: number, fn: () => void): () => void;
  /** Resolves after `ms`, or at once when the signal aborts. */
  sleep(ms: number, signal: AbortSignal): Promise<void>;
}

export const systemClock: BotClock = {
  now: () => Date.now(),
  after(ms, fn) {
    const timer = setTimeout(fn, ms);
    return () => clearTimeout(timer);
  },
  every(ms, fn) {
    const timer = setInterval(fn, ms);
    return () => clearInterval(timer);
  },
  sleep(ms, signal) {
    return new Promise((resolve) => {
      if (signal.aborted) return resolve();
      const done = () => {
        clearTimeout(timer);
        signal.removeEventListener("abort", done);
        resolve();
      };
      const timer = setTimeout(done, ms);
      signal.addEventListener("abort", done);
    });
  },
};

/** A multi-agent plan as the proposal shows it. */
export interface ProposedPlan {
  tasks: { title: string }[];
}

/** The bot's environment beyond its host functions. */
export interface TelegramBotOptions {
  /** The facade (data folder, fetch) and the other services of a chat turn. */
  services: TurnServices;
  clock?: BotClock;
  /** How the client reaches Telegram; the page's own by default. */
  transport?: TelegramTransport;
  /** The chat turn; the orchestration's own by default. */
  runTurn?: (input: TurnInput) => Promise<ChatRecord>;
  /** The multi-agent turn, for chats that have it on; the orchestration's own by default. */
  runMultiAgentTurn?: (input: MultiAgentTurnInput) => Promise<ChatRecord>;
  /** Where handling errors go, already prefixed with "Telegram:" and without the token. */
  log?: (text: string) => void;
}
