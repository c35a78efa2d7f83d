// The rules that hold from the first moment, checked after every change of the state: no view
// of a feature that is off, no preview server without Go Live, the machine kept awake and the
// window closing to the tray while Telegram is paired, new-chat defaults following the settings
// into an empty chat, and the bot following its settings once the services run.
import { featureFlags, newChatDefaults } from "../../storage/config";
import type { ControllerContext } from "./controllerContext";
import type { TelegramControl } from "./telegramActions";
import { VIEW_FEATURE, type AppActions, type AppData } from "./types";

export interface GuardDeps {
  stopLive: AppActions["stopLive"];
  telegram: TelegramControl;
  servicesStarted: () => boolean;
}

// What the guards remember between checks: the servers being stopped and what was last sent.
interface GuardState {
  context: ControllerContext;
  deps: GuardDeps;
  stoppingLive: Set<string>;
  sentAwake?: boolean;
  sentTray?: boolean;
  lastDefaults: string;
}

// No view of a feature that is off; no preview server without Go Live.
function keepFeaturesOff(g: GuardState, data: AppData): void {
  const flags = featureFlags(data.config);
  const feature = VIEW_FEATURE[data.view];
  if (feature && !flags[feature]) g.context.store.set({ view: "chat" });
  if (flags.goLive) return;
  for (const root of Object.keys(data.liveServers)) {
    if (g.stoppingLive.has(root)) continue;
    g.stoppingLive.add(root);
    g.deps
      .stopLive(root)
      .catch(() => undefined)
      .finally(() => g.stoppingLive.delete(root));
  }
}

// While Telegram is paired the machine stays awake (unless the settings say no) and the window
// closes to the tray.
function followPairing(g: GuardState, data: AppData): void {
  const { backend } = g.context;
  // Nothing pairs before the services start, after the first screen, and the shell starts with
  // both switches off: the first word (off, which also resets what a reloaded page left on)
  // waits until the data is in, leaving the shell's main thread to the window's first frames.
  if (data.phase.state === "loading") return;
  const paired = data.telegram.state === "paired";
  const awake = paired && data.config.telegram?.keepAwake !== false;
  if (awake !== g.sentAwake) {
    g.sentAwake = awake;
    backend.keepAwake(awake).catch(() => undefined);
  }
  if (paired !== g.sentTray) {
    g.sentTray = paired;
    backend.setCloseToTray(paired).catch(() => undefined);
  }
}

// New-chat defaults follow the settings into an empty current chat.
function followChatDefaults(g: GuardState, data: AppData): void {
  const defaults = newChatDefaults(data.config);
  const defaultsKey = JSON.stringify(defaults);
  if (defaultsKey === g.lastDefaults) return;
  g.lastDefaults = defaultsKey;
  const current = data.current;
  if (current.messages.length > 0) return;
  if (current.memory === defaults.memory && current.approval === defaults.approval) return;
  const next = { ...current };
  if (defaults.memory === undefined) delete next.memory;
  else next.memory = defaults.memory;
  if (defaults.approval === undefined) delete next.approval;
  else next.approval = defaults.approval;
  g.context.runs.approvals.set(next.id, defaults.approval === "auto" ? "auto" : "ask");
  g.context.store.set({ current: next });
}

/** Checks the guards on every change of the state; gives the check itself for the first run. */
export function createGuards(context: ControllerContext, deps: GuardDeps): () => void {
  const { store, get, stops } = context;
  const g: GuardState = {
    context,
    deps,
    stoppingLive: new Set(),
    lastDefaults: JSON.stringify(newChatDefaults(get().config)),
  };

  function guard(): void {
    const data = get();
    keepFeaturesOff(g, data);
    followPairing(g, data);
    followChatDefaults(g, data);
    if (deps.servicesStarted()) deps.telegram.follow(data.config.telegram?.chatId);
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
  return guard;
}
