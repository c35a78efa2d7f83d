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

type Outcome<T> = { ok: true; value: T } | { ok: false; error: unknown };

/** The promise's outcome as a value, so a failure met before anyone waits for it is not left unhandled. */
function settled<T>(promise: Promise<T>): Promise<Outcome<T>> {
  return promise.then(
    (value) => ({ ok: true, value }),
    (error: unknown) => ({ ok: false, error }),
  );
}

function outcome<T>(result: Outcome<T>): T {
  if (!result.ok) throw result.error;
  return result.value;
}

export function createStartup({ backend, store, get, isDisposed }: ControllerContext, deps: StartupDeps): Startup {
  const { records } = deps;
  let starting: Promise<void> | undefined;

  async function load(): Promise<void> {
    store.set({ phase: { state: "loading" } });
    try {
      takePreviewStartFault(backend.desktop);
      // The chat index and the workspaces need nothing that comes before them, and a long
      // chat list takes the longest to read: both are read while the Go Live servers and the
      // settings load. Nothing is shown before all is in.
      const chats = settled(records.reloadChats());
      const spaces = settled(loadSpaces(backend));
      const live = await backend.liveList().catch(() => []);
      store.set({ liveServers: Object.fromEntries(live.map((s) => [s.root, s.port])) });
      await deps.reloadConfig();
      await Promise.all([
        records.reloadAssistants(),
        records.reloadKnowledge(),
        records.reloadSkills(),
        chats.then(outcome),
        records.reloadTasks(),
        spaces.then(outcome).then((list) => store.set({ spaces: list })),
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
