// The settings: read from the configuration file, saved one after the other, and their effects
// on the page (accent, MCP servers, notifications, sounds).
import { applyAccent } from "./applyAccent";
import { featureFlags, type AppConfig } from "../../storage/config";
import { loadConfig, writeConfig } from "../../storage/configFile";
import { setNotificationsEnabled, setSoundsEnabled } from "../layout/notify";
import { layConfigChange } from "./configChange";
import type { ControllerContext } from "./controllerContext";
import type { AppActions } from "./types";

export type SettingsActions = Pick<AppActions, "reloadConfig" | "saveConfig" | "toggleSidebar">;

export function createSettingsActions({ backend, store, get, mcp }: ControllerContext): SettingsActions {
  function applyConfigEffects(config: AppConfig): void {
    applyAccent(config.accent);
    mcp.setConfig(featureFlags(config).mcp ? config.mcpServers : {});
    setNotificationsEnabled(config.notifications !== false);
    setSoundsEnabled(config.sounds !== false);
  }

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

  async function toggleSidebar(): Promise<void> {
    const config = { ...get().config };
    if (config.sidebarHidden) delete config.sidebarHidden;
    else config.sidebarHidden = true;
    await saveConfig(config);
  }

  return { reloadConfig, saveConfig, toggleSidebar };
}
