// Providers and model references. A reference is the provider's id, "::" and the model id
// (split at the first "::", so model ids may hold it too), or a bare model id in older records.
import type { AppConfig, ProviderConfig } from "../storage/config";
import { messages } from "../texts/index";
import type { ListedModel } from "./providerTypes";

const SEPARATOR = "::";

export function isProviderConfigured(provider: ProviderConfig): boolean {
  return provider.baseUrl.trim() !== "";
}

export function isProviderUsable(provider: ProviderConfig): boolean {
  return isProviderConfigured(provider) && provider.disabled !== true;
}

export function usableProviders(config: AppConfig): ProviderConfig[] {
  return config.providers.filter(isProviderUsable);
}

export function hasUsableProvider(config: AppConfig): boolean {
  return config.providers.some(isProviderUsable);
}

export function setProviderEnabled(providers: readonly ProviderConfig[], id: string, on: boolean): ProviderConfig[] {
  return providers.map((p) => {
    if (p.id !== id) return p;
    const { disabled: _, ...rest } = p;
    return on ? rest : { ...rest, disabled: true };
  });
}

/** The trimmed name, or "Provider <n>" from its 0-based position. */
export function providerDisplayName(provider: ProviderConfig, position: number): string {
  return provider.name.trim() || `Provider ${position + 1}`;
}

export function makeModelRef(providerId: string, modelId: string): string {
  return providerId + SEPARATOR + modelId;
}

export function parseModelRef(ref: string): { providerId?: string; model: string } {
  const at = ref.indexOf(SEPARATOR);
  return at < 0 ? { model: ref } : { providerId: ref.slice(0, at), model: ref.slice(at + SEPARATOR.length) };
}

/**
 * The provider and model id a reference names. A reference with a provider resolves only to
 * that provider, and only while it is usable; a bare id goes to the provider that lists it,
 * else to the first usable one.
 */
export function resolveModel(
  ref: string,
  config: AppConfig,
  models: readonly ListedModel[],
): { provider: ProviderConfig; model: string } | undefined {
  if (ref === "") return undefined;
  const usable = usableProviders(config);
  const { providerId, model } = parseModelRef(ref);
  if (providerId !== undefined) {
    const provider = usable.find((p) => p.id === providerId);
    return provider ? { provider, model } : undefined;
  }
  const listed = models.find((m) => m.id === ref);
  const provider = (listed && usable.find((p) => p.id === listed.providerId)) ?? usable[0];
  return provider ? { provider, model: ref } : undefined;
}

export function disabledProviderOf(ref: string, config: AppConfig): ProviderConfig | undefined {
  const { providerId } = parseModelRef(ref);
  if (providerId === undefined) return undefined;
  const provider = config.providers.find((p) => p.id === providerId);
  return provider?.disabled === true ? provider : undefined;
}

export function modelUnavailableMessage(ref: string, config: AppConfig): string {
  const label = modelLabel(ref, config);
  const off = disabledProviderOf(ref, config);
  return off
    ? messages.chat.providerOff(label, providerDisplayName(off, config.providers.indexOf(off)))
    : messages.chat.providerMissing(label);
}

/** A bare id becomes the reference of the first listed model with that id; others stay. */
export function normalizeModelRef(ref: string, models: readonly ListedModel[]): string {
  if (ref === "" || ref.includes(SEPARATOR)) return ref;
  return models.find((m) => m.id === ref)?.ref ?? ref;
}

/** The model id, followed by " · " and the provider's name when that tells something. */
export function modelLabel(ref: string, config: AppConfig): string {
  const { providerId, model } = parseModelRef(ref);
  if (providerId === undefined) return ref;
  const position = config.providers.findIndex((p) => p.id === providerId);
  if (position < 0) return model;
  const provider = config.providers[position];
  if (isProviderUsable(provider) && usableProviders(config).length < 2) return model;
  return `${model} · ${providerDisplayName(provider, position)}`;
}

export interface ModelOption {
  value: string;
  label: string;
  group?: string;
}

/**
 * Entries for a model picker, grouped by provider when more than one is usable. A current
 * reference that no listed model has comes first, so a chat keeps showing its model.
 */
export function modelOptions(models: readonly ListedModel[], config: AppConfig, current?: string): ModelOption[] {
  const grouped = usableProviders(config).length > 1;
  let list = [...models];
  if (grouped) {
    const rank = (m: ListedModel) => {
      const at = config.providers.findIndex((p) => p.id === m.providerId);
      return at < 0 ? Number.MAX_SAFE_INTEGER : at;
    };
    list = list
      .map((m, i) => ({ m, i }))
      .sort((a, b) => rank(a.m) - rank(b.m) || a.i - b.i)
      .map((x) => x.m);
  }
  const options: ModelOption[] = list.map((m) =>
    grouped ? { value: m.ref, label: m.id, group: m.providerName } : { value: m.ref, label: m.id },
  );
  if (current) {
    const normal = normalizeModelRef(current, models);
    if (!models.some((m) => m.ref === normal)) options.unshift({ value: normal, label: modelLabel(normal, config) });
  }
  return options;
}
