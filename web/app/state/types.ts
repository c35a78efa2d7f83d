// The shape of the application state that every screen reads through `useApp`.
import type { BotStatus } from "../../telegram/telegramBotTypes";
import type { AppConfig, FeatureKey } from "../../storage/config";
import type { AssistantRecord, ChatRecord, ChatSummary, KnowledgeBase, WorkspaceRecord } from "../../storage/records";
import type { ApprovalRequest, ConfirmOptions, PendingApproval } from "../../tools/approvals";
import type { ListedModel } from "../../provider/providerTypes";
import type { SkillInfo } from "../../tools/toolbox";
import type { RefusedSkill } from "../../tools/skills";
import type { UpdateManifest } from "../updater";
import type { ScheduledTask } from "../tasks/taskRecord";

/** The screen shown in the main area. */
export type AppView =
  "chat" | "assistants" | "knowledge" | "skills" | "tasks" | "providers" | "memory" | "mcp" | "settings";

/** The views that belong to a feature of the same name; the others are always available. */
export const VIEW_FEATURE: Partial<Record<AppView, FeatureKey>> = {
  assistants: "assistants",
  knowledge: "knowledge",
  skills: "skills",
  tasks: "tasks",
  memory: "memory",
  mcp: "mcp",
};

/** The Telegram bot's published status. */
export type { BotStatus };

export interface ProviderAlert {
  id: string;
  name: string;
  message: string;
}

/** Where start-up stands: loading behind the splash, done, or stopped by a failure (with a retry). */
export type StartPhase = { state: "loading" } | { state: "ready" } | { state: "failed"; message: string };

export type { ConfirmOptions };

export interface NewChatOptions {
  assistantId?: string;
  spaceId?: string;
}

/** The data part of the state: replaced as a whole on every change. */
export interface AppData {
  phase: StartPhase;
  desktop: boolean;
  view: AppView;
  config: AppConfig;
  configErrors: string[];
  models: ListedModel[];
  providerErrors: Record<string, string>;
  providerAlerts: ProviderAlert[];
  retryingProviders: ReadonlySet<string>;
  modelsLoading: boolean;
  assistants: AssistantRecord[];
  knowledge: KnowledgeBase[];
  skills: SkillInfo[];
  /** Skill folders whose SKILL.md no turn can use, with the reason: listed on the skills page only. */
  refusedSkills: RefusedSkill[];
  chats: ChatSummary[];
  /** Whether `chats` holds the stored list yet: start-up shows the first screen without waiting for it. */
  chatsLoaded: boolean;
  tasks: ScheduledTask[];
  runningTasks: ReadonlySet<string>;
  current: ChatRecord;
  spaces: WorkspaceRecord[];
  spacePanel: string | null;
  running: ReadonlySet<string>;
  runningSince: Readonly<Record<string, number>>;
  confirmQueue: readonly PendingApproval[];
  pendingConfirm: PendingApproval | undefined;
  liveServers: Readonly<Record<string, number>>;
  telegram: BotStatus;
  telegramNotice: string | null;
  update: UpdateManifest | null;
}

/** The operations: stable functions, the same object for the life of the page. */
export interface AppActions {
  setView(view: AppView): void;
  saveConfig(config: AppConfig): Promise<void>;
  reloadConfig(): Promise<void>;
  refreshModels(): Promise<void>;
  retryProvider(id: string): Promise<void>;
  ignoreProvider(id: string): void;
  reloadAssistants(): Promise<void>;
  reloadKnowledge(): Promise<void>;
  reloadSkills(): Promise<void>;
  reloadChats(): Promise<void>;
  reloadTasks(): Promise<void>;
  runTaskNow(task: ScheduledTask): Promise<void>;
  setCurrent(chat: ChatRecord): void;
  updateChat(chat: ChatRecord): void;
  newChat(options?: NewChatOptions): void;
  openChat(id: string): Promise<void>;
  /**
   * The chat whole: `chat` itself, or, for one shown from its last messages while its file is
   * read, the whole record once read. Rejects with an Italian text when that read fails or takes
   * longer than its bound.
   */
  wholeChat(chat: ChatRecord): Promise<ChatRecord>;
  removeChat(id: string): Promise<void>;
  renameChat(id: string, title: string): Promise<void>;
  createSpace(name: string): WorkspaceRecord;
  saveSpace(patch: Partial<WorkspaceRecord> & { id: string }): void;
  deleteSpace(id: string): Promise<void>;
  moveChat(chatId: string, spaceId: string | undefined): Promise<void>;
  openSpace(id: string | null): void;
  stop(chatId: string): void;
  confirm(request: ApprovalRequest, options?: ConfirmOptions): Promise<boolean>;
  goLive(root: string): Promise<number>;
  stopLive(root: string): Promise<void>;
  noteLive(root: string, port: number): void;
  telegramNewCode(): void;
  telegramReconnect(): Promise<BotStatus>;
  telegramUnpair(): Promise<void>;
  clearTelegramNotice(): void;
  checkForUpdate(): Promise<UpdateManifest | null>;
  dismissUpdate(): void;
  toggleSidebar(): Promise<void>;
  /** Runs start-up again after a failure. */
  retryStart(): Promise<void>;
}

/** What `useApp` returns. */
export type AppState = AppData & AppActions;
