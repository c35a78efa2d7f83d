// The provider's client is read when a request is first made (a model list, a compaction, a
// turn), not at start-up: a window with no usable provider never runs it. A load that fails is
// an error in Italian, like any failed request.
import { errorMessage } from "../backend/errors";
import { messages } from "../texts/index";

export type ProviderClient = typeof import("./providerClient");

export async function loadProviderClient(): Promise<ProviderClient> {
  try {
    return await import("./providerClient");
  } catch (err) {
    throw new Error(messages.app.codeLoadFailed(errorMessage(err)), { cause: err });
  }
}
