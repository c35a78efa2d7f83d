// A fake model provider that the preview page reaches from its own origin, for one describe
// block: started before its tests and routed through the session's static server.
import { afterAll, beforeAll } from "vitest";
import { startFakeOpenAI, type FakeOpenAI } from "../../fake-openai";
import type { ScreenSession } from "./browser";

export function useFakeProvider(session: () => ScreenSession): { readonly provider: FakeOpenAI } {
  const handle = {} as { provider: FakeOpenAI };
  beforeAll(async () => {
    handle.provider = await startFakeOpenAI();
    session().server.providerTarget = handle.provider.baseUrl.replace(/\/v1$/, "");
  });
  afterAll(async () => {
    session().server.providerTarget = null;
    await handle.provider?.close();
  });
  return handle;
}
