// The application state and its operations, without React: start-up behind the splash, the
// guards that hold from the first moment, and the background services started once the data
// is in. `AppProvider` hands this to the screens; tests drive it directly with a facade. Each
// concern is built by its own factory; this puts them together.
import type { BackendFacade } from "../../backend/types";
import { createChatRuns, type ChatRuns } from "../../chat/chatRuns";
import type { PreparedTurn, TurnHandle, TurnInput, TurnServices } from "../../chat/chatTurn";
import { loadSendPath } from "../../chat/sendPathLoad";
import { saveChat } from "../../storage/chats";
import { loadCode } from "../../storage/codeLoad";
import { defaultConfig } from "../../storage/config";
import type { ChatRecord } from "../../storage/records";
import { createApprovals } from "../../tools/approvals";
import type { CommandGuard } from "../../tools/commandGuard";
import { loadImageDataUrls, saveCheckedImage } from "../../tools/images";
import type { IndexWorker } from "../../tools/knowledgeIndex";
import { laterKnowledgeIndex } from "../../tools/knowledgeIndexLater";
import { McpManager } from "../../mcp/mcpClient";
import { notifyUser, type SoundName } from "../layout/notify";
import { showToast } from "../layout/toastQueue";
import { messages } from "../../texts/index";
import { createLoopHook } from "../loop/loopHook";
import type { LoopRunner } from "../loop/loopRunner";
import { systemClock, systemScheduler, type Clock, type Scheduler } from "../tasks/clock";
import { createBackgroundServices } from "./backgroundServices";
import { createChatActions } from "./chatActions";
import { newChatRecord } from "./chatRecords";
import type { ControllerContext } from "./controllerContext";
import { createGuards } from "./guards";
import { createLiveActions } from "./liveActions";
import { createOpeningGate } from "./openingGate";
import { createProviderActions } from "./providerActions";
import { createRecordActions } from "./recordActions";
import { createRunActions } from "./runActions";
import { createSettingsActions } from "./settingsActions";
import { createSpaceActions } from "./spaceActions";
import { createStartup } from "./startup";
import { createStore, type Store } from "./store";
import { afterUpdateDrawn } from "./afterPaint";
import type { TelegramBotFactory } from "./telegramHook";
import { createTelegram } from "./telegramActions";
import type { AppActions, AppData } from "./types";

/** How long the notice of a knowledge search gone back to the page's thread stays up. */
const FALLBACK_NOTICE_MS = 12_000;

export interface AppControllerOptions {
  backend: BackendFacade;
  mcp?: McpManager;
  clock?: Clock;
  timers?: Scheduler;
  notify?: (title: string, body: string, sound?: SoundName) => Promise<void>;
  /** The chat turn used by scheduled tasks; the orchestration's by default. */
  runChatTurn?: (input: TurnInput) => Promise<ChatRecord>;
  telegramFactory?: () => TelegramBotFactory | undefined;
  /** Whether the network is reachable, for the install notification; the browser's report by default. */
  online?: boolean;
  /** The command guard; by default the shell parser, loaded when the first command is judged. */
  commandGuard?: Promise<CommandGuard>;
  /** Starts the knowledge index's worker; the page's module worker by default, none in Node. */
  knowledgeWorker?: () => IndexWorker;
}

export interface AppController {
  readonly store: Store<AppData>;
  readonly actions: AppActions;
  /** What a chat turn reaches beyond the facade; screens may add their own services to it. */
  readonly services: TurnServices;
  readonly mcp: McpManager;
  /** The running map: every turn of every caller takes its chat's slot here. */
  readonly runs: ChatRuns;
  /** Loads everything behind the splash; runs once (again only through `retryStart`). */
  start(): Promise<void>;
  /** Stops the background services, the bot and every MCP server. */
  dispose(): void;
  /** True exactly once, for the looping chat that start-up opened: the chat page resumes its loop. */
  takeLoopResume(chatId: string): boolean;
  /** Goes on with the input chat's paused or interrupted loop; gives the final chat. */
  resumeLoop(input: TurnInput): Promise<ChatRecord>;
}

function initialData(backend: BackendFacade): AppData {
  const config = defaultConfig();
  return {
    phase: { state: "loading" },
    desktop: backend.desktop,
    view: "chat",
    config,
    configErrors: [],
    models: [],
    providerErrors: {},
    providerAlerts: [],
    retryingProviders: new Set(),
    modelsLoading: false,
    assistants: [],
    knowledge: [],
    skills: [],
    refusedSkills: [],
    chats: [],
    chatsLoaded: false,
    tasks: [],
    runningTasks: new Set(),
    current: newChatRecord(config),
    spaces: [],
    spacePanel: null,
    running: new Set(),
    runningSince: {},
    confirmQueue: [],
    pendingConfirm: undefined,
    liveServers: {},
    telegram: { state: "off" },
    telegramNotice: null,
    update: null,
  };
}

export function createAppController(options: AppControllerOptions): AppController {
  const backend = options.backend;
  const mcp = options.mcp ?? new McpManager(backend);
  const store = createStore<AppData>(initialData(backend));
  const get = store.get;
  let disposed = false;
  const ctx: ControllerContext = {
    backend,
    store,
    get,
    clock: options.clock ?? systemClock,
    timers: options.timers ?? systemScheduler,
    notify:
      options.notify ?? ((title: string, body: string, sound?: SoundName) => notifyUser(title, body, sound, backend)),
    mcp,
    // The one approvals service: the page, the bot, loops and tasks reach it through the runs.
    runs: createChatRuns(createApprovals(options.commandGuard ? { guard: options.commandGuard } : {})),
    stops: [],
    isDisposed: () => disposed,
  };
  const { runs, timers } = ctx;

  // The loop state is stored with the chat's approval mode, as the page stores every turn.
  const storeChat = (chat: ChatRecord) => saveChat(backend, runs.approvals.apply(chat));
  // A loop's turns are the send path's: its code loads with the first loop that runs.
  let loopRunner: Promise<LoopRunner<TurnInput>> | undefined;
  const loops = (): Promise<LoopRunner<TurnInput>> =>
    (loopRunner ??= Promise.all([loadSendPath(), loadCode(() => import("../loop/loopRunner"))]).then(
      ([send, { createLoopRunner }]) =>
        createLoopRunner<TurnInput, TurnHandle, PreparedTurn>({
          appendUserMessage: send.appendUserMessage,
          prepareTurn: send.prepareTurn,
          executeTurn: send.executeTurn,
          saveChat: storeChat,
          http: backend,
          wait: (ms, signal) => timers.wait(ms, signal),
        }),
      (err: unknown) => {
        loopRunner = undefined;
        throw err;
      },
    ));
  const knowledge = laterKnowledgeIndex({
    startWorker: options.knowledgeWorker,
    // Searches still answer, only slower: the person learns why the page may lag on a large base.
    onFallback: (reason) => showToast(messages.limits.knowledgeIndexFallback(reason), "error", FALLBACK_NOTICE_MS),
  });
  const services: TurnServices = {
    backend,
    painted: afterUpdateDrawn,
    mcp,
    // One index for the page's life: a base read for one turn is not read again for the next.
    knowledge,
    // Images from tools and page screenshots are checked and shrunk like the user's own.
    saveImage: (chatId, image) => saveCheckedImage(backend, chatId, image),
    loadImages: (refs) => loadImageDataUrls(backend, refs),
    loopHook: (handle, skills, save) =>
      createLoopHook({ handle, skills, maxLoopTurns: get().config.maxLoopTurns, save: save ?? storeChat }),
    runLoop: async (input, chat) => (await loops()).continueLoop(input, chat),
    resumeLoop: async (input) => (await loops()).resumeLoop(input),
  };

  const settings = createSettingsActions(ctx);
  const providers = createProviderActions(ctx);
  const records = createRecordActions(ctx);
  // A chat clicked as the list appears is drawn before the background services' first run.
  const opening = createOpeningGate();
  const chats = createChatActions(ctx, records.reloadChats, opening);
  const spaces = createSpaceActions(ctx, records.reloadChats);
  const running = createRunActions(ctx);
  const live = createLiveActions(ctx);
  const telegram = createTelegram(
    ctx,
    {
      saveConfig: settings.saveConfig,
      confirm: running.confirm,
      stop: running.stop,
      updateChat: chats.updateChat,
      reloadChats: records.reloadChats,
    },
    options.telegramFactory,
  );
  const background = createBackgroundServices(ctx, {
    actions: { ...providers, ...records, ...chats },
    telegram,
    services,
    runChatTurn: options.runChatTurn,
    online: options.online,
  });
  const guard = createGuards(ctx, { stopLive: live.stopLive, telegram, servicesStarted: background.started });
  const startup = createStartup(ctx, {
    records,
    reloadConfig: settings.reloadConfig,
    beforeServices: () => opening.settled(timers),
    startServices: background.start,
  });

  const actions: AppActions = {
    setView: (view) => store.set({ view }),
    ...settings,
    ...providers,
    ...records,
    runTaskNow: background.runTaskNow,
    setCurrent: (chat) => store.set({ current: chat }),
    ...chats,
    ...spaces,
    openSpace: (id) => store.set({ spacePanel: id }),
    ...running,
    ...live,
    ...telegram.actions,
    clearTelegramNotice: () => store.set({ telegramNotice: null }),
    checkForUpdate: async () => {
      const { findUpdate } = await loadCode(() => import("../updater"));
      const update = await findUpdate(backend);
      store.set({ update });
      return update;
    },
    dismissUpdate: () => store.set({ update: null }),
    retryStart: startup.retryStart,
  };

  guard();

  return {
    store,
    actions,
    services,
    mcp,
    runs,
    start: startup.start,
    dispose() {
      if (disposed) return;
      disposed = true;
      for (const stopOne of ctx.stops.splice(0)) stopOne();
      telegram.dispose();
      runs.stopAll();
      knowledge.dispose();
      void mcp.stopAll().catch(() => undefined);
    },
    takeLoopResume: background.takeLoopResume,
    resumeLoop: async (input) => (await loops()).resumeLoop(input),
  };
}
