// What runs once start-up is done: model lists that follow the providers' settings, the looping
// chat reopened, the install notice, the task scheduler, the Telegram bot and the update check.
import type { ChatRecord } from "../../storage/records";
import type { AppConfig } from "../../storage/config";
import type { TurnInput, TurnServices } from "../../chat/chatTurn";
import { errorMessage } from "../../backend/errors";
import { loadCode } from "../../storage/codeLoad";
import { showToast } from "../layout/toastQueue";
import type { TaskScheduler } from "../tasks/scheduler";
import type { ControllerContext } from "./controllerContext";
import { runWhenIdle } from "./idleStart";
import type { TelegramControl } from "./telegramActions";
import type { AppActions } from "./types";

export interface BackgroundDeps {
  actions: Pick<AppActions, "refreshModels" | "openChat" | "updateChat" | "reloadTasks" | "reloadChats">;
  telegram: TelegramControl;
  services: TurnServices;
  /** The chat turn of scheduled tasks; the orchestration's own when absent. */
  runChatTurn?: (input: TurnInput) => Promise<ChatRecord>;
  online?: boolean;
}

export interface BackgroundServices {
  /** Starts them, once; never after the controller was disposed. */
  start(): void;
  started(): boolean;
  runTaskNow: AppActions["runTaskNow"];
  /** True exactly once, for the looping chat that start-up opened. */
  takeLoopResume(chatId: string): boolean;
}

const providersKey = (config: AppConfig) => JSON.stringify(config.providers);

// Model lists follow the providers' settings.
function followProviders({ store, get, stops }: ControllerContext, { actions }: BackgroundDeps): void {
  let providers = providersKey(get().config);
  void actions.refreshModels();
  stops.push(
    store.subscribe(() => {
      const next = providersKey(get().config);
      if (next === providers) return;
      providers = next;
      void actions.refreshModels();
    }),
  );
}

// Its code (and the scheduled run's) is read as the services start, after the first screen.
async function startScheduler(ctx: ControllerContext, deps: BackgroundDeps): Promise<TaskScheduler | undefined> {
  const { backend, store, get, clock, timers, notify, mcp, runs, stops } = ctx;
  const { actions } = deps;
  const [{ createTaskScheduler }, { runScheduledTask }] = await Promise.all([
    loadCode(() => import("../tasks/scheduler")),
    loadCode(() => import("../tasks/runTask")),
  ]);
  if (ctx.isDisposed()) return undefined;
  const scheduler = createTaskScheduler({
    store: backend,
    clock,
    config: () => get().config,
    skills: () => get().skills,
    models: () => get().models,
    mcpNames: () => mcp.names(),
    runTask: (task, context) =>
      runScheduledTask(task, context, {
        runs,
        services: deps.services,
        now: () => clock.now(),
        runChatTurn: deps.runChatTurn,
      }),
    updateChat: actions.updateChat,
    notify: (title, body) => void notify(title, body, "done"),
    reload: () => {
      actions.reloadTasks().catch(() => undefined);
      actions.reloadChats().catch(() => undefined);
    },
    onRunningChange: (runningTasks) => store.set({ runningTasks }),
  });
  stops.push(scheduler.start(timers));
  return scheduler;
}

// Read when these first run, once the page is idle.
const updater = () => loadCode(() => import("../updater"));

function checkUpdateQuietly({ backend, store, get }: ControllerContext): void {
  if (backend.desktop && get().config.autoUpdate !== false) {
    updater()
      .then(({ findUpdate }) => findUpdate(backend, { quiet: true }))
      .then((update) => store.set({ update }))
      .catch(() => undefined);
  }
}

export function createBackgroundServices(ctx: ControllerContext, deps: BackgroundDeps): BackgroundServices {
  const { backend, get, timers } = ctx;
  const { actions, telegram } = deps;
  let servicesStarted = false;
  let loopResume: string | undefined;
  let scheduler: Promise<TaskScheduler | undefined> | undefined;

  function reopenLoopingChat(): void {
    const looping = get().chats.find((c) => c.looping);
    if (looping) {
      loopResume = looping.id;
      void actions.openChat(looping.id);
    }
  }

  function start(): void {
    if (servicesStarted || ctx.isDisposed()) return;
    servicesStarted = true;
    telegram.begin();
    followProviders(ctx, deps);
    reopenLoopingChat();
    scheduler = startScheduler(ctx, deps);
    // Tasks that cannot run are said, not left to wait in silence.
    scheduler.catch((err: unknown) => showToast(errorMessage(err), "error"));
    telegram.sync();
    // Network calls nobody waits for start once the first screen is up, out of the way of
    // the first click's reads.
    void runWhenIdle(
      () => {
        updater()
          .then(({ installPing }) => installPing(backend, deps.online === undefined ? {} : { online: deps.online }))
          .catch(() => undefined);
        checkUpdateQuietly(ctx);
      },
      { wait: (ms) => timers.wait(ms), disposed: ctx.isDisposed },
    );
  }

  return {
    start,
    started: () => servicesStarted,
    runTaskNow: async (task) => (await scheduler)?.runTaskNow(task),
    takeLoopResume(chatId) {
      if (loopResume !== chatId) return false;
      loopResume = undefined;
      return true;
    },
  };
}
