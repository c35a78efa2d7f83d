import { afterEach, describe, expect, it, vi } from "vitest";
import { installPageReport, type InspectedWindow } from "./pageReport";

type Listener = (event: Record<string, unknown>) => void;

// A window with what the script touches: listeners kept by name, fetch answering from a
// table, timers run by hand.
function fakeWindow(options: { href?: string; timingStatus?: boolean; body?: string } = {}) {
  const href = options.href ?? "http://127.0.0.1:5500/index.html";
  const url = new URL(href);
  const listeners = new Map<string, Listener[]>();
  const timers: (() => void)[] = [];
  const posts: { url: string; body: string; keepalive: boolean }[] = [];
  const printed: unknown[][] = [];
  const statuses = new Map<string, number>();
  const fetch = vi.fn(async (input: unknown, init?: { body?: string; keepalive?: boolean }) => {
    const address = String(input);
    if (address.includes("/__pelmora/report/")) {
      posts.push({ url: address, body: init?.body ?? "", keepalive: init?.keepalive ?? false });
      if (init?.keepalive && fetchFailsKeepalive.value) throw new TypeError("keepalive");
    }
    return { status: statuses.get(address) ?? 200 } as Response;
  });
  const fetchFailsKeepalive = { value: false };
  class Timing {}
  if (options.timingStatus) Object.defineProperty(Timing.prototype, "responseStatus", { value: 0 });
  const win = {
    console: { error: vi.fn(), warn: vi.fn(), info: vi.fn(), log: (...args: unknown[]) => printed.push(args) },
    addEventListener: (name: string, listener: Listener) =>
      listeners.set(name, [...(listeners.get(name) ?? []), listener]),
    fetch,
    XMLHttpRequest: undefined,
    document: {
      baseURI: href,
      title: "Prova",
      body: { innerText: options.body ?? "testo" },
      documentElement: { scrollHeight: 1234 },
    },
    location: { href, origin: url.origin, protocol: url.protocol, hostname: url.hostname },
    performance: { getEntriesByType: () => [] as unknown[] },
    innerWidth: 1280,
    innerHeight: 800,
    setTimeout: (run: () => void) => timers.push(run),
    PerformanceResourceTiming: Timing,
  } as unknown as InspectedWindow & { top: unknown };
  win.top = win;
  const fire = (name: string, event: Record<string, unknown> = {}) =>
    (listeners.get(name) ?? []).forEach((listener) => listener(event));
  // The load event, the report's timer, and the fetches it started.
  const report = async () => {
    fire("load");
    timers.splice(0).forEach((run) => run());
    await new Promise((resolve) => setTimeout(resolve, 0));
    return posts.map((post) => ({ ...post, report: JSON.parse(post.body) }));
  };
  return { win, fire, report, posts, printed, statuses, fetch, fetchFailsKeepalive };
}

afterEach(() => vi.restoreAllMocks());

describe("the inspector's page report", () => {
  it("posts the page, its console and its errors to the Go Live origin with the token", async () => {
    const page = fakeWindow();
    installPageReport(page.win, { token: "t0k", wait: 250 });
    page.win.console.log("ciao", { a: 1 }, 2);
    page.win.console.error(new Error("rotto"));
    page.fire("error", { target: page.win, message: "Uncaught X", filename: "app.js", lineno: 3, colno: 7 });
    page.fire("error", { target: { src: "http://127.0.0.1:5500/manca.png" } });
    page.fire("unhandledrejection", { reason: "no" });
    const [post, ...more] = await page.report();
    expect(more).toEqual([]);
    expect(post.url).toBe("http://127.0.0.1:5500/__pelmora/report/t0k");
    expect(post.keepalive).toBe(true);
    expect(post.report).toEqual({
      url: "http://127.0.0.1:5500/index.html",
      title: "Prova",
      text: "testo",
      logs: [
        { level: "log", text: 'ciao {"a":1} 2' },
        { level: "error", text: expect.stringMatching(/^Error: rotto\n/) },
        { level: "error", text: "Uncaught X (app.js:3:7)" },
        { level: "error", text: "Promise non gestita:  no" },
      ],
      failed: ["http://127.0.0.1:5500/manca.png"],
      viewport: [1280, 800],
      pageHeight: 1234,
    });
    // The page's own console still prints.
    expect(page.printed).toEqual([["ciao", { a: 1 }, 2]]);
  });

  it("keeps within its limits: 200 entries of 2000 characters, 20000 of page text", async () => {
    const page = fakeWindow({ body: "y".repeat(30000) });
    installPageReport(page.win, { token: "t", wait: 0 });
    for (let i = 0; i < 250; i++) page.win.console.log("x".repeat(3000));
    const [{ report }] = await page.report();
    expect(report.logs).toHaveLength(200);
    expect(report.logs[0].text).toHaveLength(2000);
    expect(report.text).toHaveLength(20000);
  });

  it("notes answers of 400 or more, from fetch where timing has no status, or from timing", async () => {
    const page = fakeWindow();
    installPageReport(page.win, { token: "t", wait: 0 });
    page.statuses.set("/api/a", 404);
    page.statuses.set("/favicon.ico", 404);
    await page.win.fetch("/api/a");
    await page.win.fetch("/favicon.ico");
    await page.win.fetch("/api/ok");
    expect((await page.report())[0].report.failed).toEqual(["http://127.0.0.1:5500/api/a (404)"]);

    const timed = fakeWindow({ timingStatus: true });
    timed.win.performance.getEntriesByType = () =>
      [
        { name: "http://127.0.0.1:5500/b.js", responseStatus: 500 },
        { name: "http://127.0.0.1:5500/c.js", responseStatus: 200 },
      ] as unknown as PerformanceEntryList;
    const fetch = timed.win.fetch;
    installPageReport(timed.win, { token: "t", wait: 0 });
    expect(timed.win.fetch).toBe(fetch); // not wrapped when timing tells the status
    expect((await timed.report())[0].report.failed).toEqual(["http://127.0.0.1:5500/b.js (500)"]);
  });

  it("notes XMLHttpRequest answers of 400 or more by the address they were opened with", async () => {
    class FakeXhr {
      status = 0;
      #loadend: (() => void)[] = [];
      open(_method: string, _address: string) {}
      send() {
        this.status = 410;
        this.#loadend.forEach((run) => run());
      }
      addEventListener(_name: string, run: () => void) {
        this.#loadend.push(run);
      }
    }
    const page = fakeWindow();
    (page.win as { XMLHttpRequest: unknown }).XMLHttpRequest = FakeXhr;
    installPageReport(page.win, { token: "t", wait: 0 });
    const request = new FakeXhr();
    request.open("GET", "dati/x.json");
    request.send();
    expect((await page.report())[0].report.failed).toEqual(["http://127.0.0.1:5500/dati/x.json (410)"]);
  });

  it("sends a report over 64 KiB, or one whose keepalive send failed, as an ordinary request", async () => {
    const large = fakeWindow();
    installPageReport(large.win, { token: "t", wait: 0 });
    for (let i = 0; i < 50; i++) large.win.console.log("z".repeat(1999));
    expect((await large.report()).map((post) => post.keepalive)).toEqual([false]);

    const refused = fakeWindow();
    refused.fetchFailsKeepalive.value = true;
    installPageReport(refused.win, { token: "t", wait: 0 });
    expect((await refused.report()).map((post) => post.keepalive)).toEqual([true, false]);
  });

  it.each([
    ["a site the page navigated to", "http://example.test/"],
    ["another loopback address", "http://127.0.0.2:5500/"],
    ["a secure origin", "https://127.0.0.1:5500/"],
  ])("posts nothing from %s", async (_, href) => {
    const page = fakeWindow({ href });
    installPageReport(page.win, { token: "t", wait: 0 });
    expect(await page.report()).toEqual([]);
  });

  it("runs once per document and never in a frame", async () => {
    const page = fakeWindow();
    installPageReport(page.win, { token: "t", wait: 0 });
    installPageReport(page.win, { token: "t", wait: 0 });
    expect(await page.report()).toHaveLength(1);

    const frame = fakeWindow();
    frame.win.top = {};
    installPageReport(frame.win, { token: "t", wait: 0 });
    expect(frame.win.__pelmoraInspect).toBeUndefined();
    expect(await frame.report()).toEqual([]);
  });
});
