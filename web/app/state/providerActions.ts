// The providers' model lists: refreshed together, retried one at a time, and their alerts
// (an ignored alert stays hidden until that provider's settings change).
import { isProviderUsable } from "../../provider/providerModels";
import type { ControllerContext } from "./controllerContext";
import { listAllProviders, listProvider, providerAlertsOf } from "./models";
import type { AppActions } from "./types";

export type ProviderActions = Pick<AppActions, "refreshModels" | "retryProvider" | "ignoreProvider">;

export function createProviderActions({ backend, store, get }: ControllerContext): ProviderActions {
  const ignoredAlerts = new Map<string, string>();
  let generation = 0;

  function alertsWith(errors: Record<string, string>): void {
    store.set({ providerErrors: errors, providerAlerts: providerAlertsOf(get().config, errors, ignoredAlerts) });
  }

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
      store.set((s) => ({
        retryingProviders: retrying,
        models: [...s.models.filter((m) => m.providerId !== id), ...listed],
      }));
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

  return { refreshModels, retryProvider, ignoreProvider };
}
