// Runs the real program (pelmora-gui-probe: the shell and the page as shipped) under a private
// X server with chats placed in its data folder beforehand, runs one script in the page once
// the composer is ready, and gives back what the script returned.
import { mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chatJsonText } from "../../web/storage/chatsText";
import { TAIL_FROM_BYTES, tailBytes, tailPath } from "../../web/storage/chatTail";
import type { ChatMessage, ChatRecord } from "../../web/storage/records";
import { fileIdentity } from "./fileIdentity";
import { buildDir, startUnderXvfb, stopGui } from "./gui";

export interface ProbeResult<T> {
  value: T;
  /** Proportional memory of the web processes right after the script, in KiB. */
  webPssKb: number;
}

export interface ProbeOptions {
  chats?: ChatRecord[];
  /** Other records of the data folder, by their path inside it (e.g. "config.json"). */
  files?: Record<string, unknown>;
  /** Long chats get the tail the program writes beside them (else they are as an older version left them). */
  tails?: boolean;
  timeoutMs?: number;
}

/** A chat record with the given messages; `updatedAt` orders the chat list (newest first). */
export function chatRecord(
  id: string,
  title: string,
  messages: ChatMessage[],
  updatedAt = 1_700_000_000_000,
): ChatRecord {
  return { id, title, messages, createdAt: updatedAt, updatedAt };
}

export function userMessage(id: string, content: string): ChatMessage {
  return { id, role: "user", content, createdAt: 1_700_000_000_000 };
}

export function answer(id: string, content: string): ChatMessage {
  return { id, role: "assistant", content, model: "prova", createdAt: 1_700_000_000_000 };
}

/** Writes the chats and their index the way the program stores them. */
function placeChats(dataHome: string, chats: ChatRecord[], tails: boolean): void {
  const data = join(dataHome, "Pelmora");
  const folder = join(data, "chats");
  mkdirSync(join(folder, "tails"), { recursive: true });
  for (const chat of chats) {
    const file = join(folder, `${chat.id}.json`);
    writeFileSync(file, chatJsonText(chat));
    const st = statSync(file, { bigint: true });
    const tail = tails && st.size >= TAIL_FROM_BYTES ? tailBytes(chat, fileIdentity(st)) : undefined;
    if (tail) writeFileSync(join(data, tailPath(chat.id)), tail);
  }
  const index = chats.map((c) => ({ id: c.id, title: c.title, updatedAt: c.updatedAt }));
  writeFileSync(join(folder, "index.json"), JSON.stringify(index));
}

/**
 * Runs `script`, the body of an async function (it may `await`), in the real page. Helpers
 * defined by `PAGE_HELPERS` are in scope.
 */
export async function runInPage<T>(script: string, options: ProbeOptions = {}): Promise<ProbeResult<T>> {
  return (await probe<[T]>([script], options))[0];
}

/**
 * Runs `before` in the real page, then kills the page's web processes (as an out-of-memory kill
 * ends them) and runs `after` in the page the program loads after that; gives both results.
 */
export async function runAcrossLoss<T, U>(
  before: string,
  after: string,
  options: ProbeOptions = {},
): Promise<[ProbeResult<T>, ProbeResult<U>]> {
  return probe<[T, U]>([before, after], options);
}

async function probe<T extends unknown[]>(
  scripts: string[],
  options: ProbeOptions,
): Promise<{ [K in keyof T]: ProbeResult<T[K]> }> {
  const home = mkdtempSync(join(tmpdir(), "pelmora-probe-"));
  const dataHome = join(home, "data");
  placeChats(dataHome, options.chats ?? [], options.tails ?? false);
  for (const [path, value] of Object.entries(options.files ?? {}))
    writeFileSync(join(dataHome, "Pelmora", path), JSON.stringify(value));
  const [scriptFile, afterFile] = scripts.map((script, i) => {
    const file = join(home, `probe-${i}.js`);
    writeFileSync(file, `${PAGE_HELPERS}\n${script}`);
    return file;
  });
  const timeoutMs = options.timeoutMs ?? 60_000;
  const gui = startUnderXvfb(join(buildDir, "pelmora-gui-probe"), [], {
    HOME: home,
    XDG_DATA_HOME: dataHome,
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    PELMORA_PROBE_SCRIPT: scriptFile!,
    ...(afterFile ? { PELMORA_PROBE_AFTER_LOSS: afterFile } : {}),
    PELMORA_PROBE_TIMEOUT_MS: String(timeoutMs),
  });
  let guardTimer: NodeJS.Timeout | undefined;
  try {
    const guard = new Promise<null>((done) => (guardTimer = setTimeout(() => done(null), timeoutMs + 30_000)));
    await Promise.race([gui.exited, guard]);
    const out = gui.stdout.join("");
    const lines = out.split("\n").filter((l) => l.startsWith("PROBE-RESULT ") || l.startsWith("PROBE-ERROR "));
    const failed = lines.find((l) => l.startsWith("PROBE-ERROR "));
    if (failed) throw new Error(`${failed}; stderr: ${gui.stderr.join("").slice(-2000)}`);
    if (lines.length < scripts.length) throw new Error(`no probe result; stderr: ${gui.stderr.join("").slice(-2000)}`);
    return lines.map((l) => JSON.parse(l.slice("PROBE-RESULT ".length))) as { [K in keyof T]: ProbeResult<T[K]> };
  } finally {
    // A pending guard would keep a benchmark's process alive for minutes after its last line.
    clearTimeout(guardTimer);
    stopGui(gui);
    await Promise.race([gui.exited, new Promise((done) => setTimeout(done, 5_000).unref())]);
    rmSync(home, { recursive: true, force: true, maxRetries: 5 });
  }
}

/** Small helpers every probe script can use. */
export const PAGE_HELPERS = String.raw`
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));
const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0)));
async function waitFor(test, timeoutMs = 30000) {
  const end = performance.now() + timeoutMs;
  for (;;) {
    const found = test();
    if (found) return found;
    if (performance.now() > end) throw new Error("waitFor timed out: " + test);
    await sleep(5);
  }
}
/**
 * Resolves on the change of the page that makes test() true, in the task that made it: a poll
 * sees it only at its next turn, maybe after the frame that drew it, and the frame waited for
 * then is a later one, held by whatever the page began after the first.
 */
function whenShown(test, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    if (test()) return resolve();
    const observer = new MutationObserver(() => {
      if (!test()) return;
      observer.disconnect();
      clearTimeout(timer);
      resolve();
    });
    observer.observe(document, { childList: true, subtree: true, attributes: true, characterData: true });
    const timer = setTimeout(() => {
      observer.disconnect();
      reject(new Error("whenShown timed out: " + test));
    }, timeoutMs);
  });
}
/** Opens a chat from the chat list; the time until its messages are laid out and a frame passed. */
async function openChat(id, selector = ".message-list .message") {
  const row = await waitFor(() => document.querySelector('[data-chat="' + id + '"]'));
  const start = performance.now();
  const shown = whenShown(() => document.querySelector(selector));
  row.click();
  await shown;
  document.querySelector(".message-list").getBoundingClientRect();
  void document.body.offsetHeight;
  await frame();
  return performance.now() - start;
}
`;
