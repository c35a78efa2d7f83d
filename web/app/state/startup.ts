// Start-up behind the splash: the preview servers already running, the settings, then every
// stored list together; a failure shows on the splash and may be retried.
import { loadSpaces } from "../../storage/spaces";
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
      const live = await backend.liveList().catch(() => []);
      store.set({ liveServers: Object.fromEntries(live.map((s) => [s.root, s.port])) });
      await deps.reloadConfig();
      await Promise.all([
        records.reloadAssistants(),
        records.reloadKnowledge(),
        records.reloadSkills(),
        records.reloadChats(),
        records.reloadTasks(),
        loadSpaces(backend).then((spaces) => store.set({ spaces })),
      ]);
    } catch (err) {
      store.set({ phase: { state: "failed", message: err instanceof Error ? err.message : String(err) } });
      return;
    }
    if (isDisposed()) return;
    store.set({ phase: { state: "ready" } });
    deps.onReady();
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
