// The internals object the main view finds before its own scripts run: the call token, the
// version, and the listener registry that native events are delivered to. The native shell
// injects it at document start (mainView.ts is the built entry; web/backend/shell.ts is the
// page's side of it).

export interface InternalsSettings {
  token: string;
  version: string;
  /** Whether this run has a headless task (then the page asks for it with `cli_job`). */
  headless: boolean;
}

export type EventHandler = (payload: unknown) => void;

/**
 * A run of output lines of one source, as one payload: `text` holds `count` lines, each
 * followed by a line feed (a line may itself hold one, so `count` is the number of lines, not
 * of line feeds).
 */
export interface LineRun {
  id: unknown;
  stream?: unknown;
  text: string;
  count: number;
}

export type RunHandler = (run: LineRun) => void;

export interface ShellInternals {
  readonly token: string;
  readonly version: string;
  readonly headless: boolean;
  listen(event: string, handler: EventHandler): number;
  // Hears an output event's lines a run at a time: one call for the many lines of a batch,
  // not one call and one object per line. Ended by `unlisten` as well.
  listenRuns(event: string, handler: RunHandler): number;
  unlisten(id: number): void;
  // Native code hands each batch over as the arguments of one call (a custom-scheme body is
  // read far more slowly), in order, the next once one before has run: `records` is the
  // batch's JSON text and `lines` the text of its output lines, each ending with a line feed.
  __deliver(records: string, lines: string): void;
}

// One entry of a batch: an event and its record, or for a run of output lines the event,
// `{id, stream?}` and how many lines it takes, in order, from the batch's lines.
type BatchEntry = [event: string, record: unknown, lineCount?: number];

interface LineRecord {
  id: unknown;
  stream?: unknown;
  line?: unknown;
}

interface Registry {
  byEvent: Map<string, Map<number, EventHandler>>; // event name -> (id -> handler)
  runsByEvent: Map<string, Map<number, RunHandler>>; // event name -> (id -> run handler)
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

function runPayload(id: unknown, stream: unknown, text: string, count: number): LineRun {
  return stream === undefined ? { id, text, count } : { id, stream, text, count };
}

function sendRun(handlers: Map<number, RunHandler>, run: LineRun, onError: (err: unknown) => void): void {
  for (const handler of handlers.values()) {
    try {
      handler(run);
    } catch (err) {
      onError(err);
    }
  }
}

function deliver(registry: Registry, batch: BatchEntry[], lines: string, onError: (err: unknown) => void): void {
  // A batch with one run of lines (the usual flood) hands its whole text to run listeners
  // as it is: nothing is cut or looked at line by line unless a line listener wants it.
  let runs = 0;
  for (const entry of batch) if (entry[2] !== undefined) runs++;
  let at = 0; // where the next line starts in `lines`
  for (const [event, record, lineCount] of batch) {
    const handlers = registry.byEvent.get(event);
    const send = handlers?.size ? senderFor(registry, handlers, onError) : null;
    const runHandlers = registry.runsByEvent.get(event);
    const hearsRuns = runHandlers !== undefined && runHandlers.size > 0;
    if (lineCount === undefined) {
      send?.(record);
      // A line sent as a whole record (it holds a line feed or NUL) is a run of one line.
      const { id, stream, line } = (record ?? {}) as LineRecord;
      if (hearsRuns && typeof line === "string") sendRun(runHandlers, runPayload(id, stream, `${line}\n`, 1), onError);
      continue;
    }
    const { id, stream } = (record ?? {}) as LineRecord;
    const start = at;
    if (send === null && runs === 1) {
      at = lines.length;
    } else {
      // One event per line, each cut in place (no array of them all).
      for (let i = 0; i < lineCount; i++) {
        const end = lines.indexOf("\n", at);
        if (end < 0) return; // fewer lines than announced: nothing sound follows
        if (send) {
          const line = lines.slice(at, end);
          send(stream === undefined ? { id, line } : { id, stream, line });
        }
        at = end + 1;
      }
    }
    if (hearsRuns) {
      const text = start === 0 && at === lines.length ? lines : lines.slice(start, at);
      sendRun(runHandlers, runPayload(id, stream, text, lineCount), onError);
    }
  }
}

export function createShellInternals(
  settings: InternalsSettings,
  onError: (err: unknown) => void = (err) => console.error(err),
): ShellInternals {
  const registry: Registry = { byEvent: new Map(), runsByEvent: new Map(), ids: new Map(), next: 1, changes: 0 };
  return Object.freeze({
    token: settings.token,
    version: settings.version,
    // Anything but a plain "no" counts as a headless run: the page then asks, as it always could.
    headless: settings.headless !== false,
    listen(event: string, handler: EventHandler): number {
      const id = registry.next++;
      let handlers = registry.byEvent.get(event);
      if (!handlers) registry.byEvent.set(event, (handlers = new Map()));
      handlers.set(id, handler);
      registry.ids.set(id, event);
      registry.changes++;
      return id;
    },
    listenRuns(event: string, handler: RunHandler): number {
      const id = registry.next++;
      let handlers = registry.runsByEvent.get(event);
      if (!handlers) registry.runsByEvent.set(event, (handlers = new Map()));
      handlers.set(id, handler);
      registry.ids.set(id, event);
      return id;
    },
    unlisten(id: number): void {
      const event = registry.ids.get(id);
      if (event === undefined) return;
      registry.ids.delete(id);
      registry.byEvent.get(event)?.delete(id);
      registry.runsByEvent.get(event)?.delete(id);
      registry.changes++;
    },
    __deliver(records: string, lines: string): void {
      deliver(registry, JSON.parse(records) as BatchEntry[], lines, onError);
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
