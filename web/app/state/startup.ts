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
  /** Once the chat list is drawn: what the services' start waits for (a chat being opened). */
  beforeServices: () => Promise<void>;
  /** Starts the background services; never called once the controller is disposed. */
  startServices: () => void;
}

export interface Startup {
  /** Loads everything; runs once (again only through `retryStart`). */
  start(): Promise<void>;
  retryStart: AppActions["retryStart"];
}

/** The services start once what they wait for allows it, unless the page was closed meanwhile. */
async function startServices(deps: StartupDeps, isDisposed: () => boolean): Promise<void> {
  await deps.beforeServices();
  if (isDisposed()) return;
  deps.startServices();
  performance.mark("pelmora:services-started");
}

export function createStartup({ backend, store, get, isDisposed }: ControllerContext, deps: StartupDeps): Startup {
  const { records } = deps;
  let starting: Promise<void> | undefined;

  function fail(err: unknown): void {
    store.set({ phase: { state: "failed", message: err instanceof Error ? err.message : String(err) } });
  }

  async function load(): Promise<void> {
    store.set({ phase: { state: "loading" } });
    // The first screen does not wait for the chat list: it is read, worked through and drawn
    // once that screen has been drawn. A long list's file and folder listing, asked for beside
    // the reads below, held their answers (and the screen) back by as much as it was long.
    let chats: Promise<() => void>;
    let firstScreenDrawn!: () => void;
    try {
      takePreviewStartFault(backend.desktop);
      chats = records.readChats(new Promise<void>((drawn) => (firstScreenDrawn = drawn)));
      chats.catch(() => undefined);
      // No read needs another's answer, so all are asked at once and the first screen waits
      // for one round trip, not three.
      await Promise.all([
        backend
          .liveList()
          .catch(() => [])
          .then((live) => store.set({ liveServers: Object.fromEntries(live.map((s) => [s.root, s.port])) })),
        deps.reloadConfig(),
        records.reloadAssistants(),
        records.reloadKnowledge(),
        records.reloadSkills(),
        records.reloadTasks(),
        loadSpaces(backend).then((list) => store.set({ spaces: list })),
      ]);
    } catch (err) {
      fail(err);
      return;
    }
    if (isDisposed()) return;
    performance.mark("pelmora:data-loaded");
    store.set({ phase: { state: "ready" } });
    await afterPaint();
    firstScreenDrawn();
    if (isDisposed()) return;
    try {
      (await chats)();
    } catch (err) {
      fail(err);
      return;
    }
    if (isDisposed()) return;
    performance.mark("pelmora:chats-shown");
    // The list is drawn before the background services start (they read it): their first run,
    // cold code included, held the first screens back.
    await afterPaint();
    if (isDisposed()) return;
    await startServices(deps, isDisposed);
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
