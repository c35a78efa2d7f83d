// The reads the entry asks for early are exactly start-up's first reads, in its order: a call
// that no longer matched would be asked twice, and its early answer never taken.
import { expect, it } from "vitest";
import { createDesktopBackend, type ShellTransport } from "../backend/desktop";
import { createAppController } from "./state/controller";
import { FIRST_SCREEN_READS } from "./firstReads";

it("start-up asks for the reads the entry asks for early, and nothing else before their answers", async () => {
  const asked: { command: string; args: Record<string, unknown> }[] = [];
  // No call is answered: what start-up asks before any answer comes is what it reads at once.
  const silent = () => new Promise<never>(() => undefined);
  const transport: ShellTransport = {
    invoke: (command, args) => (asked.push({ command, args }), silent()),
    invokeRaw: silent,
    shellCall: silent,
    listen: () => () => undefined,
    listenRuns: () => () => undefined,
    httpFetch: silent,
    version: () => "1",
  };
  const controller = createAppController({
    backend: createDesktopBackend(transport),
    timers: { every: () => () => undefined, wait: async () => undefined },
    online: false,
  });
  void controller.start();
  await new Promise((r) => setTimeout(r, 20));
  controller.dispose();
  // Nothing else goes before them: the keep-awake and tray switches wait for the data.
  expect(asked).toEqual(FIRST_SCREEN_READS);
});
