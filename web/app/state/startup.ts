// Start-up behind the splash: the preview servers already running, the settings and every
// stored list, read together; a failure shows on the splash and may be retried.
import { loadSpaces } from "../../storage/spaces";
import { afterPaint } from "./afterPaint";
import type { ControllerContext } from "./controllerContext";
import { takePreviewStartFault } from "./previewFault";
import type { RecordActions } from "./recordActions";
import type { AppActions } from "./types";

export interface StartupDeps {
  records: RecordActions;
  reloadConfig: AppActions["reloadConfig"];
  /** Called once the data is in. */
  onReady: () => void;
}

export interface Startup {
  /** Loads everything; runs once (again only through `retryStart`). */
  start(): Promise<void>;
  retryStart: AppActions["retryStart"];
}

export function createStartup({ backend, store, get, isDisposed }: ControllerContext, deps: StartupDeps): Startup {
  const { records } = deps;
  let starting: Promise<void> | undefined;

  async function load(): Promise<void> {
    store.set({ phase: { state: "loading" } });
    try {
      takePreviewStartFault(backend.desktop);
      // No read needs another's answer, so all are asked at once and the first screen waits
      // for one round trip, not three. Nothing is shown before all is in.
      await Promise.all([
        backend
          .liveList()
          .catch(() => [])
          .then((live) => store.set({ liveServers: Object.fromEntries(live.map((s) => [s.root, s.port])) })),
        deps.reloadConfig(),
        records.reloadAssistants(),
        records.reloadKnowledge(),
        records.reloadSkills(),
        records.reloadChats(),
        records.reloadTasks(),
        loadSpaces(backend).then((list) => store.set({ spaces: list })),
      ]);
    } catch (err) {
      store.set({ phase: { state: "failed", message: err instanceof Error ? err.message : String(err) } });
      return;
    }
    if (isDisposed()) return;
    performance.mark("pelmora:data-loaded");
    store.set({ phase: { state: "ready" } });
    // The first screen is drawn before the background services start: their first run, cold
    // code included, held it back.
    await afterPaint();
    if (isDisposed()) return;
    deps.onReady();
    performance.mark("pelmora:services-started");
  }

  function start(): Promise<void> {
    starting ??= load();
    return starting;
  }

  async function retryStart(): Promise<void> {
    if (get().phase.state !== "failed") return;
    starting = load();
    return starting;
  }

  return { start, retryStart };
}
