// The internals object the main view finds before its own scripts run: the call token, the
// version, and the listener registry that native events are delivered to. The native shell
// injects it at document start (mainView.ts is the built entry; web/backend/shell.ts is the
// page's side of it).

export interface InternalsSettings {
  token: string;
  version: string;
}

export type EventHandler = (payload: unknown) => void;

export interface ShellInternals {
  readonly token: string;
  readonly version: string;
  listen(event: string, handler: EventHandler): number;
  unlisten(id: number): void;
  // Native code hands each batch over as a script holding its JSON text (a custom-scheme
  // body is read far more slowly), in order, the next once one before has run.
  __deliver(text: string): void;
}

// One entry of a batch: an event and its record, or for a run of output lines the event,
// `{id, stream?}` and the lines joined by line feeds.
type BatchEntry = [event: string, record: unknown, lines?: string];

interface LineRecord {
  id: unknown;
  stream?: unknown;
}

interface Registry {
  byEvent: Map<string, Map<number, EventHandler>>; // event name -> (id -> handler)
  ids: Map<number, string>; // id -> event name
  next: number;
  changes: number; // listen and unlisten calls so far
}

// The payload sender for one event: a handler that unsubscribes another during delivery
// stops it for later events only. The usual single handler is called directly, as long as
// no listener came or went.
function senderFor(
  registry: Registry,
  handlers: Map<number, EventHandler>,
  onError: (err: unknown) => void,
): (payload: unknown) => void {
  let seen = -1;
  let only: EventHandler | null = null;
  const call = (handler: EventHandler, payload: unknown) => {
    try {
      handler(payload);
    } catch (err) {
      onError(err);
    }
  };
  return (payload) => {
    if (seen !== registry.changes) {
      seen = registry.changes;
      only = handlers.size === 1 ? (handlers.values().next().value ?? null) : null;
    }
    if (only !== null) {
      call(only, payload);
      return;
    }
    for (const handler of handlers.values()) call(handler, payload);
  };
}

function deliver(registry: Registry, batch: BatchEntry[], onError: (err: unknown) => void): void {
  for (const [event, record, lines] of batch) {
    const handlers = registry.byEvent.get(event);
    if (!handlers) continue;
    const send = senderFor(registry, handlers, onError);
    if (lines === undefined) {
      send(record);
      continue;
    }
    // A run of output lines: one event per line.
    const { id, stream } = record as LineRecord;
    if (stream === undefined) for (const line of lines.split("\n")) send({ id, line });
    else for (const line of lines.split("\n")) send({ id, stream, line });
  }
}

export function createShellInternals(
  settings: InternalsSettings,
  onError: (err: unknown) => void = (err) => console.error(err),
): ShellInternals {
  const registry: Registry = { byEvent: new Map(), ids: new Map(), next: 1, changes: 0 };
  return Object.freeze({
    token: settings.token,
    version: settings.version,
    listen(event: string, handler: EventHandler): number {
      const id = registry.next++;
      let handlers = registry.byEvent.get(event);
      if (!handlers) registry.byEvent.set(event, (handlers = new Map()));
      handlers.set(id, handler);
      registry.ids.set(id, event);
      registry.changes++;
      return id;
    },
    unlisten(id: number): void {
      const event = registry.ids.get(id);
      if (event === undefined) return;
      registry.ids.delete(id);
      registry.byEvent.get(event)?.delete(id);
      registry.changes++;
    },
    __deliver(text: string): void {
      deliver(registry, JSON.parse(text) as BatchEntry[], onError);
    },
  });
}

// Sets `__PELMORA__` on the window once: the page can neither replace nor delete it.
export function installShellInternals(target: object, settings: InternalsSettings): void {
  Object.defineProperty(target, "__PELMORA__", {
    value: createShellInternals(settings),
    writable: false,
    configurable: false,
  });
}
