// The page report of the inspector view: records console output, script errors, unhandled
// rejections and failed resources, and posts them to the Go Live server a fixed time after
// the load event. The native inspector injects it at the start of every top-frame document
// (inspectorView.ts is the built entry).
//
// WebKit differences handled here: an Error's stack holds only its frames, so the message
// is put in front of it; resource timing has no response status, so fetch and
// XMLHttpRequest answers of 400 or more are noted by wrapping them; a keepalive request is
// capped at 64 KiB, so a larger report is sent as an ordinary request. The report goes only
// to a Go Live origin, never to a site the page navigated to.

export interface PageReportSettings {
  token: string;
  wait: number; // milliseconds from the load event to the report
}

// What the script uses of the window it watches.
export type InspectedWindow = Pick<
  Window & typeof globalThis,
  | "console"
  | "addEventListener"
  | "fetch"
  | "XMLHttpRequest"
  | "document"
  | "location"
  | "performance"
  | "innerWidth"
  | "innerHeight"
  | "setTimeout"
  | "PerformanceResourceTiming"
> & { top: unknown; __pelmoraInspect?: boolean };

const MAX_LOGS = 200;
const MAX_TEXT = 2000;
const MAX_BODY_TEXT = 20000;
const KEEPALIVE_LIMIT = 65536;
const LEVELS = ["error", "warn", "info", "log"] as const;

interface Watch {
  win: InspectedWindow;
  settings: PageReportSettings;
  originalFetch: typeof fetch | undefined;
  logs: { level: string; text: string }[];
  failed: string[];
  answered: [string, number][]; // answers of 400 or more seen by the wrappers
  timingHasStatus: boolean;
}

function partText(value: unknown): string {
  if (value instanceof Error) {
    const stack = value.stack ? String(value.stack) : "";
    const head = String(value);
    if (!stack) return head;
    return stack.indexOf(head) === 0 ? stack : head + "\n" + stack;
  }
  if (typeof value === "object") {
    try {
      return String(JSON.stringify(value));
    } catch {
      return String(value);
    }
  }
  return String(value);
}

function record(watch: Watch, level: string, parts: readonly unknown[]): void {
  if (watch.logs.length >= MAX_LOGS) return;
  let text = parts.map(partText).join(" ");
  if (text.length > MAX_TEXT) text = text.slice(0, MAX_TEXT);
  watch.logs.push({ level, text });
}

function watchConsole(watch: Watch): void {
  const console = watch.win.console;
  for (const level of LEVELS) {
    const replaced = console[level];
    console[level] = function (...args: unknown[]) {
      record(watch, level, args);
      return replaced.apply(console, args);
    };
  }
}

function watchErrors(watch: Watch): void {
  const { win } = watch;
  win.addEventListener(
    "error",
    (event) => {
      const target = event.target as { src?: unknown; href?: unknown } | null;
      if (target && target !== win) {
        const address =
          (typeof target.src === "string" && target.src) || (typeof target.href === "string" && target.href);
        if (address) {
          watch.failed.push(address);
          return;
        }
      }
      record(watch, "error", [`${event.message} (${event.filename || "?"}:${event.lineno || 0}:${event.colno || 0})`]);
    },
    true,
  );
  win.addEventListener("unhandledrejection", (event) => {
    record(watch, "error", ["Promise non gestita: ", event.reason]);
  });
}

function absolute(watch: Watch, address: unknown): string {
  try {
    return new URL(String(address), watch.win.document.baseURI).href;
  } catch {
    return String(address);
  }
}

function wrapFetch(watch: Watch, originalFetch: typeof fetch): void {
  const { win } = watch;
  win.fetch = function (...args: Parameters<typeof fetch>) {
    const input = args[0];
    const address = absolute(watch, input && typeof input === "object" && "url" in input ? input.url : input);
    const pending = originalFetch.apply(win, args);
    pending.then(
      (response) => {
        if (response.status >= 400) watch.answered.push([address, response.status]);
      },
      () => {},
    );
    return pending;
  };
}

function wrapXhr(watch: Watch, prototype: XMLHttpRequest): void {
  const addresses = new WeakMap<XMLHttpRequest, string>();
  const open = prototype.open as (this: XMLHttpRequest, ...args: unknown[]) => void;
  const send = prototype.send as (this: XMLHttpRequest, ...args: unknown[]) => void;
  prototype.open = function (this: XMLHttpRequest, ...args: unknown[]) {
    addresses.set(this, absolute(watch, args[1]));
    return open.apply(this, args);
  };
  prototype.send = function (this: XMLHttpRequest, ...args: unknown[]) {
    this.addEventListener("loadend", () => {
      if (this.status >= 400) watch.answered.push([String(addresses.get(this)), this.status]);
    });
    return send.apply(this, args);
  };
}

function noteStatus(watch: Watch, address: string, status: number): void {
  if (!(status >= 400)) return;
  if (watch.failed.indexOf(address) >= 0) return;
  if (/\/favicon\.ico$/.test(address)) return;
  watch.failed.push(`${address} (${status})`);
}

function post(watch: Watch, body: string, keepalive: boolean): Promise<Response> {
  const { win } = watch;
  const url = win.location.origin + "/__pelmora/report/" + watch.settings.token;
  return watch.originalFetch!.call(win, url, { method: "POST", body, keepalive });
}

function reportText(watch: Watch): string {
  const { win } = watch;
  const body = win.document.body;
  const root = win.document.documentElement;
  return JSON.stringify({
    url: win.location.href,
    title: win.document.title,
    text: body ? String(body.innerText).slice(0, MAX_BODY_TEXT) : "",
    logs: watch.logs,
    failed: watch.failed,
    viewport: [win.innerWidth, win.innerHeight],
    pageHeight: root ? root.scrollHeight : 0,
  });
}

function sendReport(watch: Watch): void {
  const { win } = watch;
  if (win.location.protocol !== "http:" || win.location.hostname !== "127.0.0.1") return;
  if (watch.timingHasStatus) {
    for (const entry of win.performance.getEntriesByType("resource") as PerformanceResourceTiming[])
      noteStatus(watch, entry.name, entry.responseStatus);
  } else {
    for (const [address, status] of watch.answered) noteStatus(watch, address, status);
  }
  const report = reportText(watch);
  const small = new Blob([report]).size <= KEEPALIVE_LIMIT;
  post(watch, report, small)
    .catch(() => {
      if (small) return post(watch, report, false);
    })
    .catch(() => {});
}

export function installPageReport(win: InspectedWindow, settings: PageReportSettings): void {
  if (win.top !== win || win.__pelmoraInspect) return;
  win.__pelmoraInspect = true;
  const timing = win.PerformanceResourceTiming;
  const watch: Watch = {
    win,
    settings,
    originalFetch: win.fetch,
    logs: [],
    failed: [],
    answered: [],
    timingHasStatus: typeof timing !== "undefined" && "responseStatus" in timing.prototype,
  };
  watchConsole(watch);
  watchErrors(watch);
  if (!watch.timingHasStatus) {
    if (watch.originalFetch) wrapFetch(watch, watch.originalFetch);
    if (win.XMLHttpRequest) wrapXhr(watch, win.XMLHttpRequest.prototype);
  }
  win.addEventListener("load", () => {
    win.setTimeout(() => sendReport(watch), settings.wait);
  });
}
