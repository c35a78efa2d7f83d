// The Providers page edits working copies: one per saved provider plus the new unsaved ones.
// This module keeps them in step with the saved list and computes what a card shows.
import type { AppConfig, ProviderConfig } from "../../storage/config";
import { messages } from "../../texts/index";
import { providerSlug } from "../../storage/providerSlug";
import { isProviderConfigured, parseModelRef } from "../../provider/providerModels";
import type { ListedModel } from "../../provider/providerTypes";

export interface ProviderDraft {
  working: ProviderConfig;
  /** The saved provider this copy stands for; absent while it was never saved. */
  saved?: ProviderConfig;
}

export function sameProvider(a: ProviderConfig, b: ProviderConfig): boolean {
  return (
    a.id === b.id && a.name === b.name && a.baseUrl === b.baseUrl && a.apiKey === b.apiKey && a.disabled === b.disabled
  );
}

export function isDirty(draft: ProviderDraft): boolean {
  return !draft.saved || !sameProvider(draft.working, draft.saved);
}

export function initialDrafts(saved: readonly ProviderConfig[]): ProviderDraft[] {
  return saved.map((p) => ({ working: p, saved: p }));
}

/** The ids of the providers opened at first: every one not configured. */
export function initiallyOpen(saved: readonly ProviderConfig[]): Set<string> {
  return new Set(saved.filter((p) => !isProviderConfigured(p)).map((p) => p.id));
}

/**
 * The copies after the saved list changed from `previous` to `next`: a saved provider's copy
 * stays when the user changed it since the previous saved value, and is replaced otherwise;
 * unsaved copies stay (and become saved ones when their id is now saved); copies of providers
 * no longer saved go.
 */
export function syncDrafts(
  drafts: readonly ProviderDraft[],
  previous: readonly ProviderConfig[],
  next: readonly ProviderConfig[],
): ProviderDraft[] {
  const byId = new Map(drafts.map((d) => [d.working.id, d]));
  const synced: ProviderDraft[] = next.map((saved) => {
    const draft = byId.get(saved.id);
    const before = previous.find((p) => p.id === saved.id);
    const changed = draft !== undefined && (!before || !sameProvider(draft.working, before));
    return { working: changed ? draft.working : saved, saved };
  });
  const unsaved = drafts.filter((d) => !d.saved && !next.some((p) => p.id === d.working.id));
  return [...synced, ...unsaved];
}

/** A new unsaved copy whose id is free among the saved and unsaved ones. */
export function newDraft(drafts: readonly ProviderDraft[], saved: readonly ProviderConfig[]): ProviderDraft {
  const taken = [...saved.map((p) => p.id), ...drafts.map((d) => d.working.id)];
  return { working: { id: providerSlug("Provider", taken), name: "", baseUrl: "", apiKey: "" } };
}

/** The config with the copy saved in its place, or appended when new. */
export function configWithProvider(config: AppConfig, provider: ProviderConfig): AppConfig {
  const at = config.providers.findIndex((p) => p.id === provider.id);
  const providers =
    at < 0 ? [...config.providers, provider] : config.providers.map((p, i) => (i === at ? provider : p));
  return { ...config, providers };
}

/** The config without the provider; `defaultModel` is cleared when it pointed there. */
export function configWithoutProvider(config: AppConfig, id: string): AppConfig {
  const next = { ...config, providers: config.providers.filter((p) => p.id !== id) };
  if (parseModelRef(config.defaultModel).providerId === id) next.defaultModel = "";
  return next;
}

export interface ProviderCardView {
  dot: "stopped" | "error" | "ready";
  /** The state line; empty when there is nothing to say. */
  text: string;
  error: boolean;
}

export function providerCardView(
  draft: ProviderDraft,
  errors: Readonly<Record<string, string>>,
  models: readonly ListedModel[],
): ProviderCardView {
  const p = draft.working;
  const configured = isProviderConfigured(p);
  const failed = configured && errors[p.id] !== undefined;
  const count = models.filter((m) => m.providerId === p.id).length;
  const dot = !configured || p.disabled ? "stopped" : failed ? "error" : count > 0 ? "ready" : "stopped";
  const t = messages.providers;
  if (isDirty(draft)) return { dot, text: t.unsaved, error: false };
  if (p.disabled) return { dot, text: t.off, error: false };
  if (!configured) return { dot, text: "", error: false };
  if (failed) return { dot, text: messages.settings.status.error, error: true };
  return { dot, text: t.models(count), error: false };
}
