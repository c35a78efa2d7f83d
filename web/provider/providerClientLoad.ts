// The provider's client is read when a request is first made (a model list, a compaction, a
// turn), not at start-up: a window with no usable provider never runs it.
import { loadCode } from "../storage/codeLoad";

export type ProviderClient = typeof import("./providerClient");

export function loadProviderClient(): Promise<ProviderClient> {
  return loadCode(() => import("./providerClient"));
}
