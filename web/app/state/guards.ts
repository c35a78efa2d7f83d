// The rules that hold from the first moment, checked after every change of the state: no view
// of a feature that is off, no preview server without Go Live, the machine kept awake and the
// window closing to the tray while Telegram is paired, new-chat defaults following the settings
// into an empty chat, and the bot following its settings once the services run.
import { featureFlags, newChatDefaults } from "../../storage/config";
import type { ControllerContext } from "./controllerContext";
import type { TelegramControl } from "./telegramActions";
import { VIEW_FEATURE, type AppActions } from "./types";

export interface GuardDeps {
  stopLive: AppActions["stopLive"];
  telegram: TelegramControl;
  servicesStarted: () => boolean;
}

/** Checks the guards on every change of the state; gives the check itself for the first run. */
export function createGuards({ backend, store, get, stops, runs }: ControllerContext, deps: GuardDeps): () => void {
  const stoppingLive = new Set<string>();
  let sentAwake: boolean | undefined;
  let sentTray: boolean | undefined;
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
        deps
          .stopLive(root)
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
      if (
        current.messages.length === 0 &&
        (current.memory !== defaults.memory || current.approval !== defaults.approval)
      ) {
        const next = { ...current };
        if (defaults.memory === undefined) delete next.memory;
        else next.memory = defaults.memory;
        if (defaults.approval === undefined) delete next.approval;
        else next.approval = defaults.approval;
        runs.approvals.set(next.id, defaults.approval === "auto" ? "auto" : "ask");
        store.set({ current: next });
      }
    }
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
