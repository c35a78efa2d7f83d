// The application state and its operations, without React: start-up behind the splash, the
// guards that hold from the first moment, and the background services started once the data
// is in. `AppProvider` hands this to the screens; tests drive it directly with a facade.
import type { BackendFacade } from "../../backend/types";
import { applyAccent } from "../../storage/accents";
import { loadAssistants } from "../../storage/assistants";
import {
  chatIndexKnown,
  deleteChat,
  loadChat,
  loadChatIndex,
  saveChat,
  watchChatIndex,
  withIndexChange,
} from "../../storage/chats";
import { defaultConfig, featureFlags, newChatDefaults, type AppConfig } from "../../storage/config";
import { loadConfig, writeConfig } from "../../storage/configFile";
import { newId } from "../../storage/dataJson";
import { messages } from "../../storage/messages";
import { loadKnowledgeBases } from "../../storage/knowledge";
import type { ChatRecord, WorkspaceRecord } from "../../storage/records";
import { loadSpaces, saveSpaces } from "../../storage/spaces";
import { applyApprovalMode, isSessionAllowed, setApprovalMode, type ApprovalRequest } from "../../tools/approvals";
import { loadImageDataUrls, saveCheckedImage } from "../../tools/images";
import { searchChunks } from "../../tools/knowledge";
import { McpManager } from "../../tools/mcpClient";
import { isProviderUsable } from "../../tools/providerModels";
import { listSkills } from "../../tools/skills";
import type { PendingConfirm } from "../ApprovalDialog";
import { notifyUser, setNotificationsEnabled, setSoundsEnabled, type SoundName } from "../layout/notify";
import { createLoopHook } from "../loop/loopHook";
import { createLoopRunner } from "../loop/loopRunner";
import { createChatRuns, type ChatRuns } from "../../chat/chatRuns";
import {
  appendUserMessage,
  executeTurn,
  prepareTurn,
  runChatTurn as orchestrationTurn,
  type PreparedTurn,
  type TurnHandle,
  type TurnInput,
  type TurnServices,
} from "../../chat/chatTurn";
import { systemClock, systemScheduler, type Clock, type Scheduler } from "../tasks/clock";
import { runScheduledTask } from "../tasks/runTask";
import { createTaskScheduler, CHECK_INTERVAL_MS, type TaskScheduler } from "../tasks/scheduler";
import { loadTasks } from "../tasks/taskStore";
import { findUpdate, installPing } from "../updater";
import { describeRequest, newChatRecord } from "./chatRecords";
import { layConfigChange } from "./configChange";
import { listAllProviders, listProvider, providerAlertsOf } from "./models";
import { takePreviewStartFault } from "./previewFault";
import { createStore, type Store } from "./store";
import { telegramBotFactory, type TelegramBotFactory, type TelegramBotHandle } from "./telegramHook";
import { VIEW_FEATURE, type AppActions, type AppData, type BotStatus, type NewChatOptions } from "./types";

export { CHECK_INTERVAL_MS };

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

/** How long removing a running chat waits for its stopped run to finish. */
const REMOVE_WAIT_MS = 10_000;

const providersKey = (config: AppConfig) => JSON.stringify(config.providers);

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
    chats: [],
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
  const clock = options.clock ?? systemClock;
  const timers = options.timers ?? systemScheduler;
  const notify = options.notify ?? ((title: string, body: string, sound?: SoundName) => notifyUser(title, body, sound, backend));
  const turn = options.runChatTurn ?? orchestrationTurn;
  const store = createStore<AppData>(initialData(backend));
  const get = store.get;

  // The loop state is stored with the chat's approval mode, as the page stores every turn.
  const storeChat = (chat: ChatRecord) => saveChat(backend, applyApprovalMode(chat));
  const loops = createLoopRunner<TurnInput, TurnHandle, PreparedTurn>({
    appendUserMessage,
    prepareTurn,
    executeTurn,
    saveChat: storeChat,
    http: backend,
    wait: (ms, signal) => timers.wait(ms, signal),
  });
  const services: TurnServices = {
    backend,
    mcp,
    searchKnowledge: searchChunks,
    // Images from tools and page screenshots are checked and shrunk like the user's own.
    saveImage: (chatId, image) => saveCheckedImage(backend, chatId, image),
    loadImages: (refs) => loadImageDataUrls(backend, refs),
    loopHook: (handle, skills, save) => createLoopHook({ handle, skills, maxLoopTurns: get().config.maxLoopTurns, save: save ?? storeChat }),
    runLoop: (input, chat) => loops.continueLoop(input, chat),
  };

  const runs = createChatRuns();
  const ignoredAlerts = new Map<string, string>();
  let generation = 0;
  let starting: Promise<void> | undefined;
  let servicesStarted = false;
  let disposed = false;
  let loopResume: string | undefined;
  const stops: (() => void)[] = [];

  let bot: TelegramBotHandle | undefined;
  let botToken = "";
  let botRestarts = 0;
  let pendingReconnect: ((status: BotStatus) => void) | undefined;

  function applyConfigEffects(config: AppConfig): void {
    applyAccent(config.accent);
    mcp.setConfig(featureFlags(config).mcp ? config.mcpServers : {});
    setNotificationsEnabled(config.notifications !== false);
    setSoundsEnabled(config.sounds !== false);
  }

  function alertsWith(errors: Record<string, string>): void {
    store.set({ providerErrors: errors, providerAlerts: providerAlertsOf(get().config, errors, ignoredAlerts) });
  }

  // ---- configuration ----

  async function reloadConfig(): Promise<void> {
    const { config, errors } = await loadConfig(backend);
    store.set({ config, configErrors: errors });
    applyConfigEffects(config);
  }

  let configTail: Promise<unknown> = Promise.resolve();

  /** Saves run one after the other, each laid over the settings the earlier ones left. */
  function saveConfig(config: AppConfig): Promise<void> {
    const seen = get().config;
    const run = configTail.then(async () => {
      const next = layConfigChange(get().config, seen, config);
      await writeConfig(backend, next);
      store.set({ config: next, configErrors: [] });
      applyConfigEffects(next);
    });
    configTail = run.catch(() => undefined);
    return run;
  }

  // ---- models ----

  async function refreshModels(): Promise<void> {
    const config = get().config;
    const mine = ++generation;
    store.set({ retryingProviders: new Set() });
    if (!config.providers.some(isProviderUsable)) {
      store.set({ models: [], providerErrors: {}, providerAlerts: [], modelsLoading: false });
      return;
    }
    store.set({ modelsLoading: true });
    const { models, errors } = await listAllProviders(backend, config);
    if (mine !== generation) return;
    for (const id of [...ignoredAlerts.keys()]) if (errors[id] === undefined) ignoredAlerts.delete(id);
    store.set({ models, modelsLoading: false });
    alertsWith(errors);
  }

  async function retryProvider(id: string): Promise<void> {
    const config = get().config;
    const provider = config.providers.find((p) => p.id === id);
    if (!provider || !isProviderUsable(provider)) return;
    const mine = generation;
    store.set((s) => ({ retryingProviders: new Set([...s.retryingProviders, id]) }));
    let listed: Awaited<ReturnType<typeof listProvider>> | undefined;
    let failure: string | undefined;
    try {
      listed = await listProvider(backend, config, provider);
    } catch (err) {
      failure = err instanceof Error ? err.message : String(err);
    }
    if (mine !== generation) return;
    const retrying = new Set(get().retryingProviders);
    retrying.delete(id);
    const errors = { ...get().providerErrors };
    if (listed) {
      delete errors[id];
      ignoredAlerts.delete(id);
      store.set((s) => ({ retryingProviders: retrying, models: [...s.models.filter((m) => m.providerId !== id), ...listed] }));
    } else {
      errors[id] = failure ?? "";
      store.set({ retryingProviders: retrying });
    }
    alertsWith(errors);
  }

  function ignoreProvider(id: string): void {
    const provider = get().config.providers.find((p) => p.id === id);
    if (!provider) return;
    ignoredAlerts.set(id, JSON.stringify(provider));
    alertsWith(get().providerErrors);
  }

  // ---- records ----

  const reloadAssistants = async () => store.set({ assistants: await loadAssistants(backend) });
  const reloadKnowledge = async () => store.set({ knowledge: await loadKnowledgeBases(backend) });
  const reloadSkills = async () => store.set({ skills: await listSkills(backend) });
  // Every save and delete of the page reaches the list as that one entry's change (watchChatIndex
  // below), so a reload is needed only while the stored index is not known (before the first
  // load, or after a failed write).
  let chatsLoaded = false;
  const reloadChats = async () => {
    if (chatsLoaded && chatIndexKnown(backend)) return;
    store.set({ chats: await loadChatIndex(backend) });
    chatsLoaded = true;
  };
  stops.push(watchChatIndex(backend, (change) => store.set({ chats: withIndexChange(get().chats, change) })));
  const reloadTasks = async () => store.set({ tasks: await loadTasks(backend) });

  // ---- chats ----

  function updateChat(chat: ChatRecord): void {
    if (get().current.id === chat.id) store.set({ current: chat });
  }

  function newChat(opts: NewChatOptions = {}): void {
    store.set({ current: newChatRecord(get().config, opts, clock.now()), view: "chat" });
  }

  async function openChat(id: string): Promise<void> {
    const chat = await loadChat(backend, id).catch(() => null);
    if (chat) store.set({ current: chat, view: "chat" });
  }

  /** The current chat when it has that id, else the stored one. */
  async function chatRecord(id: string): Promise<ChatRecord | null> {
    const current = get().current;
    return current.id === id ? current : loadChat(backend, id).catch(() => null);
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

  // ---- workspaces ----

  function writeSpaces(spaces: WorkspaceRecord[]): void {
    store.set({ spaces });
    saveSpaces(backend, spaces).catch(() => undefined);
  }

  function createSpace(name: string): WorkspaceRecord {
    const now = clock.now();
    const space: WorkspaceRecord = { id: newId(), name, createdAt: now, updatedAt: now };
    writeSpaces([...get().spaces, space]);
    return space;
  }

  function saveSpace(patch: Partial<WorkspaceRecord> & { id: string }): void {
    const now = clock.now();
    writeSpaces(get().spaces.map((s) => (s.id === patch.id ? { ...s, ...patch, updatedAt: now } : s)));
  }

  async function deleteSpace(id: string): Promise<void> {
    const members = (await loadChatIndex(backend)).filter((c) => c.spaceId === id);
    for (const summary of members) {
      const chat = await loadChat(backend, summary.id).catch(() => null);
      if (!chat) continue;
      const { spaceId: _, ...rest } = chat;
      runs.amend(chat.id, { spaceId: undefined });
      await saveChat(backend, rest);
    }
    const current = get().current;
    if (current.spaceId === id) {
      const { spaceId: _, ...rest } = current;
      store.set({ current: rest });
    }
    writeSpaces(get().spaces.filter((s) => s.id !== id));
    if (get().spacePanel === id) store.set({ spacePanel: null });
    await reloadChats();
  }

  // ---- running turns and approvals ----

  // The running map is the chat-run service's; the state mirrors it for the screens.
  stops.push(
    runs.subscribe(() => {
      const running = runs.running();
      const since: Record<string, number> = {};
      for (const id of running) since[id] = get().runningSince[id] ?? clock.now();
      store.set({ running, runningSince: since });
    }),
  );

  function stop(chatId: string): void {
    runs.stop(chatId);
  }

  function confirm(request: ApprovalRequest, opts: Parameters<AppActions["confirm"]>[1] = {}): Promise<boolean> {
    if (isSessionAllowed(request)) return Promise.resolve(true);
    if (opts.signal?.aborted) return Promise.resolve(false);
    return new Promise<boolean>((resolve) => {
      let entry: PendingConfirm;
      const settle = (value: boolean) => {
        opts.signal?.removeEventListener("abort", onAbort);
        if (!get().confirmQueue.includes(entry)) return;
        const queue = get().confirmQueue.filter((e) => e !== entry);
        store.set({ confirmQueue: queue, pendingConfirm: queue[0] });
        resolve(value);
      };
      const onAbort = () => settle(false);
      entry = { request, onAlways: opts.onAlways, onStop: opts.onStop, resolve: settle };
      const queue = [...get().confirmQueue, entry];
      store.set({ confirmQueue: queue, pendingConfirm: queue[0] });
      opts.signal?.addEventListener("abort", onAbort, { once: true });
      opts.handle?.(settle);
      void notify(messages.notify.approvalTitle, describeRequest(request), "attention");
    });
  }

  // ---- Go Live ----

  async function goLive(root: string): Promise<number> {
    const port = await backend.liveStart(root);
    noteLive(root, port);
    await backend.openUrl(`http://127.0.0.1:${port}/`);
    return port;
  }

  function noteLive(root: string, port: number): void {
    if (get().liveServers[root] !== port) store.set((s) => ({ liveServers: { ...s.liveServers, [root]: port } }));
  }

  async function stopLive(root: string): Promise<void> {
    await backend.liveStop(root);
    const next = { ...get().liveServers };
    delete next[root];
    store.set({ liveServers: next });
  }

  // ---- Telegram ----

  function stopBot(): void {
    bot?.stop();
    bot = undefined;
    botToken = "";
    store.set({ telegram: { state: "off" } });
  }

  function wantedToken(): string {
    const data = get();
    if (data.phase.state !== "ready" || !featureFlags(data.config).telegram) return "";
    return data.config.telegram?.token ?? "";
  }

  function startBot(token: string): void {
    const factory = (options.telegramFactory ?? telegramBotFactory)();
    if (!factory || token === "") return;
    const mine = ++botRestarts;
    botToken = token;
    bot = factory(token, {
      get: () => {
        const s = get();
        return { config: s.config, models: s.models, skills: s.skills, assistants: s.assistants, spaces: s.spaces, chats: s.chats, running: s.running };
      },
      saveConfig,
      confirm,
      runs,
      stop,
      updateChat,
      reloadChats,
      onStatus: (status) => {
        if (mine !== botRestarts) return;
        store.set({ telegram: status });
        if (status.state !== "starting" && status.state !== "off") answerReconnect(status);
      },
      onNotice: (text) => {
        store.set({ telegramNotice: text });
        void notify(text, "", "attention");
      },
    });
    bot.start();
  }

  function syncBot(): void {
    const token = wantedToken();
    if (token === botToken) return;
    if (bot) stopBot();
    startBot(token);
  }

  async function telegramUnpair(): Promise<void> {
    if (bot) return bot.unpair();
    const config = get().config;
    if (!config.telegram) return;
    const { chatId: _c, user: _u, ...telegram } = config.telegram;
    await saveConfig({ ...config, telegram });
  }

  function answerReconnect(status: BotStatus): void {
    const answer = pendingReconnect;
    pendingReconnect = undefined;
    answer?.(status);
  }

  function telegramReconnect(): Promise<BotStatus> {
    answerReconnect({ state: "off" });
    const answer = new Promise<BotStatus>((resolve) => (pendingReconnect = resolve));
    stopBot();
    syncBot();
    // No bot could start (no token, the feature off, no bot module): the status stays as it is.
    if (!bot) answerReconnect(get().telegram);
    return answer;
  }

  // ---- update, layout ----

  async function checkForUpdate() {
    const update = await findUpdate(backend);
    store.set({ update });
    return update;
  }

  async function toggleSidebar(): Promise<void> {
    const config = { ...get().config };
    if (config.sidebarHidden) delete config.sidebarHidden;
    else config.sidebarHidden = true;
    await saveConfig(config);
  }

  // ---- guards (from the first moment) ----

  const stoppingLive = new Set<string>();
  let sentAwake: boolean | undefined;
  let sentTray: boolean | undefined;
  let lastChatId: number | undefined;
  let lastDefaults = JSON.stringify(newChatDefaults(get().config));

  function guard(): void {
    const data = get();
    const flags = featureFlags(data.config);
    const feature = VIEW_FEATURE[data.view];
    if (feature && !flags[feature]) store.set({ view: "chat" });
    if (!flags.goLive) {
      for (const root of Object.keys(data.liveServers)) {
        if (stoppingLive.has(root)) continue;
        stoppingLive.add(root);
        stopLive(root)
          .catch(() => undefined)
          .finally(() => stoppingLive.delete(root));
      }
    }
    const paired = data.telegram.state === "paired";
    const awake = paired && data.config.telegram?.keepAwake !== false;
    if (awake !== sentAwake) {
      sentAwake = awake;
      backend.keepAwake(awake).catch(() => undefined);
    }
    if (paired !== sentTray) {
      sentTray = paired;
      backend.setCloseToTray(paired).catch(() => undefined);
    }
    // New-chat defaults follow the settings into an empty current chat.
    const defaults = newChatDefaults(data.config);
    const defaultsKey = JSON.stringify(defaults);
    if (defaultsKey !== lastDefaults) {
      lastDefaults = defaultsKey;
      const current = data.current;
      if (current.messages.length === 0 && (current.memory !== defaults.memory || current.approval !== defaults.approval)) {
        const next = { ...current };
        if (defaults.memory === undefined) delete next.memory;
        else next.memory = defaults.memory;
        if (defaults.approval === undefined) delete next.approval;
        else next.approval = defaults.approval;
        setApprovalMode(next.id, defaults.approval === "auto" ? "auto" : "ask");
        store.set({ current: next });
      }
    }
    if (servicesStarted) {
      syncBot();
      const chatId = data.config.telegram?.chatId;
      if (chatId !== lastChatId) {
        lastChatId = chatId;
        bot?.sync();
      }
    }
  }
  let guarding = false;
  stops.push(
    store.subscribe(() => {
      if (guarding) return;
      guarding = true;
      try {
        guard();
      } finally {
        guarding = false;
      }
    }),
  );

  // ---- background services (after start-up) ----

  let scheduler: TaskScheduler | undefined;

  function startServices(): void {
    if (servicesStarted || disposed) return;
    servicesStarted = true;
    lastChatId = get().config.telegram?.chatId;

    let providers = providersKey(get().config);
    void refreshModels();
    stops.push(
      store.subscribe(() => {
        const next = providersKey(get().config);
        if (next === providers) return;
        providers = next;
        void refreshModels();
      }),
    );

    const looping = get().chats.find((c) => c.looping);
    if (looping) {
      loopResume = looping.id;
      void openChat(looping.id);
    }

    void installPing(backend, options.online === undefined ? {} : { online: options.online });

    scheduler = createTaskScheduler({
      store: backend,
      clock,
      config: () => get().config,
      skills: () => get().skills,
      models: () => get().models,
      mcpNames: () => mcp.names(),
      runTask: (task, context) =>
        runScheduledTask(task, context, {
          store: backend,
          now: () => clock.now(),
          runChatTurn: (input) => turn({ ...input, services }),
        }),
      runs,
      updateChat,
      notify: (title, body) => void notify(title, body, "done"),
      reload: () => {
        reloadTasks().catch(() => undefined);
        reloadChats().catch(() => undefined);
      },
      onRunningChange: (runningTasks) => store.set({ runningTasks }),
    });
    stops.push(scheduler.start(timers));

    syncBot();

    if (backend.desktop && get().config.autoUpdate !== false) {
      findUpdate(backend, { quiet: true })
        .then((update) => store.set({ update }))
        .catch(() => undefined);
    }
  }

  // ---- start-up ----

  async function load(): Promise<void> {
    store.set({ phase: { state: "loading" } });
    try {
      takePreviewStartFault(backend.desktop);
      const live = await backend.liveList().catch(() => []);
      store.set({ liveServers: Object.fromEntries(live.map((s) => [s.root, s.port])) });
      await reloadConfig();
      await Promise.all([reloadAssistants(), reloadKnowledge(), reloadSkills(), reloadChats(), reloadTasks(), loadSpaces(backend).then((spaces) => store.set({ spaces }))]);
    } catch (err) {
      store.set({ phase: { state: "failed", message: err instanceof Error ? err.message : String(err) } });
      return;
    }
    if (disposed) return;
    store.set({ phase: { state: "ready" } });
    startServices();
  }

  function start(): Promise<void> {
    starting ??= load();
    return starting;
  }

  async function retryStart(): Promise<void> {
    if (get().phase.state !== "failed") return;
    starting = load();
    return starting;
  }

  const actions: AppActions = {
    setView: (view) => store.set({ view }),
    saveConfig,
    reloadConfig,
    refreshModels,
    retryProvider,
    ignoreProvider,
    reloadAssistants,
    reloadKnowledge,
    reloadSkills,
    reloadChats,
    reloadTasks,
    runTaskNow: (task) => (scheduler ? scheduler.runTaskNow(task) : Promise.resolve()),
    setCurrent: (chat) => store.set({ current: chat }),
    updateChat,
    newChat,
    openChat,
    removeChat,
    renameChat,
    createSpace,
    saveSpace,
    deleteSpace,
    moveChat,
    openSpace: (id) => store.set({ spacePanel: id }),
    stop,
    confirm,
    goLive,
    stopLive,
    noteLive,
    telegramNewCode: () => bot?.newCode(),
    telegramReconnect,
    telegramUnpair,
    clearTelegramNotice: () => store.set({ telegramNotice: null }),
    checkForUpdate,
    dismissUpdate: () => store.set({ update: null }),
    toggleSidebar,
    retryStart,
  };

  guard();

  return {
    store,
    actions,
    services,
    mcp,
    runs,
    start,
    dispose() {
      if (disposed) return;
      disposed = true;
      for (const stopOne of stops.splice(0)) stopOne();
      stopBot();
      answerReconnect({ state: "off" });
      runs.stopAll();
      void mcp.stopAll().catch(() => undefined);
    },
    takeLoopResume(chatId) {
      if (loopResume !== chatId) return false;
      loopResume = undefined;
      return true;
    },
    resumeLoop: (input) => loops.resumeLoop(input),
  };
}
