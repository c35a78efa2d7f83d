// Model lists of the configured providers: one listing per refresh, the per-provider error
// texts, and the alerts still to show after the user ignored some.
import type { AppConfig, ProviderConfig } from "../../storage/config";
import type { HttpClient } from "../../provider/providerClient";
import { loadProviderClient } from "../../provider/providerClientLoad";
import { isProviderUsable, makeModelRef, providerDisplayName } from "../../provider/providerModels";
import type { ListedModel } from "../../provider/providerTypes";

import { errorMessage } from "../../backend/errors";
import type { ProviderAlert } from "./types";

/** The models of one provider as the state lists them. */
export async function listProvider(
  http: HttpClient,
  config: AppConfig,
  provider: ProviderConfig,
): Promise<ListedModel[]> {
  const position = config.providers.indexOf(provider);
  const providerName = providerDisplayName(provider, position < 0 ? 0 : position);
  const { fetchModels } = await loadProviderClient();
  const models = await fetchModels(http, provider);
  return models.map((m) => ({
    ref: makeModelRef(provider.id, m.id),
    id: m.id,
    providerId: provider.id,
    providerName,
    context: m.context,
  }));
}

/** Every usable provider asked at once; a failing one gives an error text, the others still list. */
export async function listAllProviders(
  http: HttpClient,
  config: AppConfig,
): Promise<{ models: ListedModel[]; errors: Record<string, string> }> {
  const usable = config.providers.filter(isProviderUsable);
  const answers = await Promise.allSettled(usable.map((p) => listProvider(http, config, p)));
  const models: ListedModel[] = [];
  const errors: Record<string, string> = {};
  answers.forEach((answer, i) => {
    if (answer.status === "fulfilled") models.push(...answer.value);
    else errors[usable[i].id] = errorMessage(answer.reason);
  });
  return { models, errors };
}

/** Alerts for usable providers with an error, except those ignored with their present settings. */
export function providerAlertsOf(
  config: AppConfig,
  errors: Readonly<Record<string, string>>,
  ignored: ReadonlyMap<string, string>,
): ProviderAlert[] {
  const alerts: ProviderAlert[] = [];
  config.providers.forEach((provider, position) => {
    const message = errors[provider.id];
    if (!isProviderUsable(provider) || message === undefined) return;
    if (ignored.get(provider.id) === JSON.stringify(provider)) return;
    alerts.push({ id: provider.id, name: providerDisplayName(provider, position), message });
  });
  return alerts;
}
