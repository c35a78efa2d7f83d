// Debian's Chromium, driven by playwright-core, with a fresh profile for each test file, and
// the page opened on a data folder (the preview keeps it in local storage) that the test seeds.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { startPageServer, type PageServer } from "./server";

export const CHROMIUM = "/usr/bin/chromium";
/** The preview's local-storage prefix of a data-folder file. */
export const DATA_PREFIX = "brenvik-data:";

export interface ScreenSession {
  readonly server: PageServer;
  readonly context: BrowserContext;
  /**
   * A fresh tab on an empty data folder holding `files` (path → text, objects as JSON), with
   * further local-storage items and a script run in the page before its own (this tab only).
   */
  open(files?: Record<string, unknown>, extraStorage?: Record<string, string>, init?: () => void): Promise<Page>;
  close(): Promise<void>;
}

export async function startScreenSession(): Promise<ScreenSession> {
  const server = await startPageServer();
  const profile = mkdtempSync(join(tmpdir(), "pelmora-screens-"));
  // Without a runtime folder, the browser's sound client makes one in /tmp and links it from the
  // real home's config; give it one inside the profile, removed with it.
  const runtime = join(profile, "run");
  mkdirSync(runtime, { mode: 0o700 });
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    env: { ...process.env, XDG_RUNTIME_DIR: runtime },
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1200, height: 760 },
    locale: "it-IT",
  });

  return {
    server,
    context,
    async open(files = {}, extraStorage = {}, init) {
      const page = await context.newPage();
      // A step that never comes fails on its own, naming what it waited for, before the test's
      // own time-out ends the test without saying which step it was.
      page.setDefaultTimeout(10_000);
      if (init) await page.addInitScript(init);
      await page.goto(`${server.origin}/__blank`);
      const items: Record<string, string> = { ...extraStorage };
      for (const [path, value] of Object.entries(files)) {
        items[DATA_PREFIX + path] = typeof value === "string" ? value : JSON.stringify(value, null, 2);
      }
      await page.evaluate((entries) => {
        localStorage.clear();
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
      }, items);
      await page.goto(`${server.origin}/`);
      return page;
    },
    async close() {
      await context.close();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** The data-folder file as the page left it, parsed as JSON; null when missing. */
export async function readData<T = unknown>(page: Page, path: string): Promise<T | null> {
  const text = await page.evaluate((key) => localStorage.getItem(key), DATA_PREFIX + path);
  return text === null ? null : (JSON.parse(text) as T);
}
