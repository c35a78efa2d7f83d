// The real pelmora-gui in WebKitGTK, driven over WebDriver: each session is a private X
// server running WebKitWebDriver, which starts the program with `--automation` on a data
// folder of its own (XDG folders and HOME in a fresh temporary folder).
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { dirname, join } from "node:path";
import { Builder, By, error, until, type WebDriver, type WebElement } from "selenium-webdriver";
import { buildDir, privateEnv } from "../../support/gui";
import { endXvfbGroup, groupMembers } from "../../support/xvfbGroup";

export const GUI = join(buildDir, "pelmora-gui");
const DRIVER = "/usr/bin/WebKitWebDriver";
const WAIT_MS = 15_000;

export interface GuiSession {
  readonly driver: WebDriver;
  /** The process group of the display server, the driver, the program and its web processes. */
  readonly group: number | undefined;
  /** The program's data folder ($XDG_DATA_HOME/Pelmora). */
  readonly data: string;
  /** The process id of the program itself (not of the display server or the driver). */
  pid(): number;
  /** A data-folder file as the program left it, parsed as JSON; null when missing. */
  readData<T = unknown>(path: string): T | null;
  readText(path: string): string | null;
  /** The first element matching `css` (and holding `text`, when given), once it is there. */
  find(css: string, text?: string): Promise<WebElement>;
  /** Waits until nothing matches `css` any more. */
  gone(css: string): Promise<void>;
  /** The text of every element matching `css`, as the page lays it out. */
  texts(css: string): Promise<string[]>;
  /** The button (or link, tab, switch) named `name` by its label or text, inside `scope` when given. */
  button(name: string, scope?: string): Promise<WebElement>;
  /** Clicks the button named `name` (a real pointer click). */
  click(name: string, scope?: string): Promise<void>;
  /** The input or text area of the form field labelled `label`, inside `scope` when given. */
  field(label: string, scope?: string): Promise<WebElement>;
  /** Hands `files` to a file input as a person picking them would. */
  pickFiles(input: string, files: { name: string; type: string; bytes: Uint8Array }[]): Promise<void>;
  /** Goes to a page of the rail by its label. */
  rail(label: string): Promise<void>;
  /** Runs `body` in the page (a function body; `arguments` holds `args`). */
  run<T>(body: string, ...args: unknown[]): Promise<T>;
  /** Waits until `body` (run in the page) returns a truthy value, and returns it. */
  waitUntil<T>(body: string, timeout?: number): Promise<T>;
  /** What has focus: "tag.class text" for a short description in failures. */
  focused(): Promise<string>;
  screenshot(name: string): Promise<void>;
  /** Kills the program and its driver with SIGKILL at once, as a crash would; the home stays. */
  crash(): void;
  close(): Promise<void>;
}

export interface SessionOptions {
  /** Data-folder files to seed: path → text or bytes, other values as JSON. */
  files?: Record<string, unknown>;
  /** Further environment of the program. */
  env?: Record<string, string>;
  /** Waits for the layout before handing the session over (default true). */
  waitForLayout?: boolean;
  /**
   * The temporary home of an earlier run to start on again (its data folder as that run left
   * it); the caller removes it. By default each session has a fresh one, removed on close.
   */
  home?: string;
}

function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as { port: number };
      server.close(() => done(port));
    });
  });
}

async function waitForDriver(port: number, driver: ChildProcess): Promise<void> {
  const deadline = Date.now() + WAIT_MS;
  while (Date.now() < deadline) {
    if (driver.exitCode !== null) throw new Error(`WebKitWebDriver ended with ${driver.exitCode}`);
    try {
      const answer = await fetch(`http://127.0.0.1:${port}/status`);
      if (answer.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("WebKitWebDriver did not start");
}

/** `work`, or a failure naming `what` once `ms` have passed: a dead peer must not hold a test. */
function bounded<T>(work: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: NodeJS.Timeout | undefined;
  const late = new Promise<never>((_, fail) => {
    timer = setTimeout(() => fail(new Error(`${what} did not answer within ${ms / 1000} s`)), ms);
  });
  return Promise.race([work, late]).finally(() => clearTimeout(timer));
}

function stopGroup(child: ChildProcess): void {
  endXvfbGroup(child.pid);
}

export async function startGui(options: SessionOptions = {}): Promise<GuiSession> {
  if (!existsSync(GUI)) throw new Error(`${GUI} is missing: build the native program first`);
  const { env, home } = privateEnv(options.env, options.home);
  const ownHome = options.home === undefined;
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const data = join(env.XDG_DATA_HOME!, "Pelmora");
  mkdirSync(data, { recursive: true, mode: 0o700 });
  for (const [path, value] of Object.entries(options.files ?? {})) {
    mkdirSync(dirname(join(data, path)), { recursive: true });
    const content = typeof value === "string" || value instanceof Uint8Array ? value : JSON.stringify(value, null, 2);
    writeFileSync(join(data, path), content);
  }

  const port = await freePort();
  const server = spawn(
    "xvfb-run",
    ["-a", "-s", "-screen 0 1400x900x24", DRIVER, `--port=${port}`, "--host=127.0.0.1"],
    {
      // WebKitWebDriver asks for a session bus when a session starts; with none, GLib would
      // autolaunch one that outlives the test. The program needs none under the driver.
      env: { ...env, DBUS_SESSION_BUS_ADDRESS: "disabled:" },
      stdio: ["ignore", "ignore", "pipe"],
      detached: true,
    },
  );
  const stderr: string[] = [];
  server.stderr!.on("data", (d) => stderr.push(String(d)));
  let driver: WebDriver;
  try {
    await waitForDriver(port, server);
    // The session waits for the program's window: one that never comes fails here.
    driver = await bounded(
      new Builder()
        .usingServer(`http://127.0.0.1:${port}`)
        .withCapabilities({
          browserName: "pelmora",
          "webkitgtk:browserOptions": { binary: GUI, args: ["--automation"] },
        })
        .build(),
      4 * WAIT_MS,
      "the WebDriver session",
    );
  } catch (err) {
    stopGroup(server);
    if (ownHome) rmSync(home, { recursive: true, force: true });
    throw new Error(`${String(err)}\n${stderr.join("")}`, { cause: err });
  }

  const session: GuiSession = {
    driver,
    group: server.pid,
    data,
    pid() {
      const program = groupMembers(server.pid).find((m) => m.argv[0] === GUI);
      if (!program) throw new Error("the program is not running");
      return program.pid;
    },
    readData<T>(path: string): T | null {
      const text = session.readText(path);
      return text === null ? null : (JSON.parse(text) as T);
    },
    readText(path) {
      const file = join(data, path);
      return existsSync(file) ? readFileSync(file, "utf8") : null;
    },
    async find(css, text) {
      if (text === undefined) return driver.wait(until.elementLocated(By.css(css)), WAIT_MS, `no ${css}`);
      const found = await session.waitUntil<WebElement>(
        `return [...document.querySelectorAll(${JSON.stringify(css)})].find((e) => e.textContent.includes(${JSON.stringify(text)}));`,
      );
      return found;
    },
    async gone(css) {
      await session.waitUntil(`return document.querySelector(${JSON.stringify(css)}) === null;`);
    },
    texts(css) {
      return driver.executeScript(`return [...document.querySelectorAll(arguments[0])].map((e) => e.innerText);`, css);
    },
    async button(name, scope) {
      return session.waitUntil<WebElement>(
        `const root = ${scope ? `document.querySelector(${JSON.stringify(scope)})` : "document"};
         if (!root) return null;
         const name = ${JSON.stringify(name)};
         return [...root.querySelectorAll("button, a, [role=button], [role=tab], [role=switch]")].find(
           (e) => e.getAttribute("aria-label") === name || e.textContent.trim() === name,
         );`,
      );
    },
    async click(name, scope) {
      await (await session.button(name, scope)).click();
    },
    async field(label, scope) {
      return session.waitUntil<WebElement>(
        `const root = ${scope ? `document.querySelector(${JSON.stringify(scope)})` : "document"};
         if (!root) return null;
         const label = ${JSON.stringify(label)};
         const byAria = root.querySelector(\`[aria-label="\${CSS.escape(label)}"]\`);
         if (byAria) return byAria;
         const holder = [...root.querySelectorAll("label")].find((l) => (l.querySelector("span")?.textContent ?? l.textContent).trim() === label);
         return holder?.querySelector("input, textarea, select") ?? (holder?.htmlFor ? document.getElementById(holder.htmlFor) : null);`,
      );
    },
    async pickFiles(input, files) {
      await session.find(input);
      await driver.executeScript(
        `const [css, files] = arguments;
         const transfer = new DataTransfer();
         for (const f of files) {
           const bytes = Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0));
           transfer.items.add(new File([bytes], f.name, { type: f.type }));
         }
         const element = document.querySelector(css);
         element.files = transfer.files;
         element.dispatchEvent(new Event("change", { bubbles: true }));`,
        input,
        files.map((f) => ({ name: f.name, type: f.type, base64: Buffer.from(f.bytes).toString("base64") })),
      );
    },
    async rail(label) {
      await session.click(label, "nav.rail");
    },
    run(body, ...args) {
      return driver.executeScript(body, ...args);
    },
    async waitUntil(body, timeout = WAIT_MS) {
      return driver.wait(
        async () => {
          try {
            return (await driver.executeScript(body)) || false;
          } catch (err) {
            // The page drew the element found again before the driver could hand it over: look again.
            if (err instanceof error.StaleElementReferenceError) return false;
            throw err;
          }
        },
        timeout,
        `waiting for: ${body}`,
      ) as never;
    },
    focused() {
      return driver.executeScript(
        `const e = document.activeElement; return e ? (e.tagName.toLowerCase() + "." + [...e.classList].join(".") + " " + (e.getAttribute("aria-label") ?? e.textContent.slice(0, 40))) : "";`,
      );
    },
    async screenshot(name) {
      mkdirSync("test-results", { recursive: true });
      writeFileSync(join("test-results", `${name}.png`), await driver.takeScreenshot(), "base64");
    },
    crash() {
      stopGroup(server);
    },
    async close() {
      if (server.exitCode === null && server.signalCode === null) {
        try {
          // With the program killed, the driver may wait for it for ever.
          await bounded(driver.quit(), WAIT_MS, "the WebDriver quit");
        } catch {
          // the program may have gone already
        }
      }
      stopGroup(server);
      if (ownHome) rmSync(home, { recursive: true, force: true });
    },
  };
  if (options.waitForLayout !== false) {
    try {
      await session.find(".app-shell");
    } catch (err) {
      await session.close();
      throw err;
    }
  }
  return session;
}
