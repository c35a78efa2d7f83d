// The set-up most WebDriver tests share: a fake provider with one model, fresh for each test,
// and the window the test starts; both are closed after each test.
import { afterEach, beforeEach } from "vitest";
import { startFakeOpenAI, type FakeOpenAI } from "../../fake-openai";
import { startGui, type GuiSession, type SessionOptions } from "./session";

export interface PerTest {
  /** This test's fake provider, offering "fake-model". */
  readonly fake: FakeOpenAI;
  /** The window this test started last, if any. */
  readonly gui: GuiSession | undefined;
  /** Starts the window (closed after the test). */
  start(options?: SessionOptions): Promise<GuiSession>;
  /** config.json with the fake provider as the default model ("fake::fake-model"), and `extra` keys. */
  config(extra?: Record<string, unknown>): Record<string, unknown>;
}

/** Registers the hooks in the calling test file; the returned object follows the running test. */
export function sessionPerTest(): PerTest {
  let fake: FakeOpenAI | undefined;
  let gui: GuiSession | undefined;
  beforeEach(async () => {
    fake = await startFakeOpenAI();
    fake.models = [{ id: "fake-model", object: "model" }];
  });
  afterEach(async () => {
    await gui?.close();
    gui = undefined;
    await fake?.close();
    fake = undefined;
  });
  return {
    get fake() {
      if (!fake) throw new Error("the fake provider exists only inside a test");
      return fake;
    },
    get gui() {
      return gui;
    },
    async start(options) {
      await gui?.close();
      gui = await startGui(options);
      return gui;
    },
    config(extra = {}) {
      return {
        providers: [{ id: "fake", name: "Finto", baseUrl: this.fake.baseUrl, apiKey: "" }],
        defaultModel: "fake::fake-model",
        mcpServers: {},
        ...extra,
      };
    },
  };
}
