// React's view of the application state: `AppProvider` shows the splash (or the start-up
// error with its retry) until the data is in, then gives the state to its children.
import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
import { messages } from "../../texts/index";
import type { AppController } from "./controller";
import type { AppData, AppState } from "./types";

// The start-up failure screen (the catalogue has no texts for it: the splash used to stay up).
const START_FAILED = "Pelmora non è riuscito a caricare i dati all'avvio.";
const RETRY_START = "Riprova";

const ControllerContext = createContext<AppController | null>(null);

function useController(): AppController {
  const controller = useContext(ControllerContext);
  if (!controller) throw new Error("useApp fuori da AppProvider");
  return controller;
}

/** The whole state; the component renders again on every change. */
export function useApp(): AppState {
  const controller = useController();
  const data = useSyncExternalStore(controller.store.subscribe, controller.store.get);
  return useMemo(() => ({ ...data, ...controller.actions }), [data, controller]);
}

/** One derived value; the component renders again only when it changes (compared with Object.is). */
export function useAppSelector<T>(select: (data: AppData) => T): T {
  const controller = useController();
  return useSyncExternalStore(controller.store.subscribe, () => select(controller.store.get()));
}

/** The controller itself: the turn services, the MCP manager and the loop-resume flag. */
export function useAppController(): AppController {
  return useController();
}

export function Splash() {
  return (
    <div className="splash" role="status" aria-live="polite">
      <img src="/icon.png" alt="" width={56} height={56} />
      <div className="splash-name">{messages.app.name}</div>
    </div>
  );
}

function StartError({ message, onRetry }: { message: string; onRetry: () => void }) {
  const [busy, setBusy] = useState(false);
  return (
    <div className="splash start-error" role="alert">
      <img src="/icon.png" alt="" width={56} height={56} />
      <div className="splash-name">{messages.app.name}</div>
      <p className="start-error-title">{START_FAILED}</p>
      <pre className="start-error-text">{message}</pre>
      <button
        className="primary"
        disabled={busy}
        onClick={() => {
          setBusy(true);
          onRetry();
        }}
      >
        {RETRY_START}
      </button>
    </div>
  );
}

// React's strict mode mounts, unmounts and mounts again at once; the services stop only when
// the provider stays away.
const pendingDispose = new WeakMap<AppController, ReturnType<typeof setTimeout>>();

export function AppProvider({ controller, children }: { controller: AppController; children: ReactNode }) {
  const phase = useSyncExternalStore(controller.store.subscribe, () => controller.store.get().phase);

  useEffect(() => {
    clearTimeout(pendingDispose.get(controller));
    void controller.start();
    return () => {
      pendingDispose.set(
        controller,
        setTimeout(() => controller.dispose(), 0),
      );
    };
  }, [controller]);

  return (
    <ControllerContext.Provider value={controller}>
      {phase.state === "ready" ? (
        children
      ) : phase.state === "failed" ? (
        <StartError message={phase.message} onRetry={() => void controller.actions.retryStart()} />
      ) : (
        <Splash />
      )}
    </ControllerContext.Provider>
  );
}
