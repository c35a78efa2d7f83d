import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, describe, expect, it, vi } from "vitest";
import { createNodeFacade } from "../../../tests/support/node-facade";
import {
  createMemoryStorage,
  createPreviewBackend,
  DATA_KEY_PREFIX,
  type KeyValueStorage,
} from "../../backend/preview";
import type { BackendFacade } from "../../backend/types";
import { TelegramBot } from "../../telegram/telegramBot";
import type { TelegramTransport } from "../../telegram/telegramApi";
import type { AppConfig, ProviderConfig } from "../../storage/config";
import { saveChat } from "../../storage/chats";
import { messages } from "../../texts/index";
import type { ChatRecord, LoopState } from "../../storage/records";
import type { IndexWorker } from "../../tools/knowledgeIndex";
import type { SkillInfo } from "../../tools/toolbox";
import type { TurnHandle, TurnInput } from "../../chat/chatTurn";
import { currentToasts } from "../layout/toastQueue";
import type { Scheduler } from "../tasks/clock";
import { createAppController, type AppController, type AppControllerOptions } from "./controller";
import { setTelegramBotFactory, telegramBotFactory, type TelegramBotHost } from "./telegramHook";
import { registerTelegramBot } from "./telegramSetup";
import type { BotStatus } from "./types";

// Answers to GET <baseUrl>/models, settled by the test.
function modelServer() {
  const waiting: { url: string; answer: (ids: string[] | Error) => void }[] = [];
  const fetch = (input: string | URL | Request) =>
    new Promise<Response>((resolve, reject) => {
      waiting.push({
        url: String(input),
        answer: (ids) =>
          ids instanceof Error ? reject(ids) : resolve(Response.json({ data: ids.map((id) => ({ id })) })),
      });
    });
  const answer = async (urlPart: string, ids: string[] | Error) => {
    await vi.waitFor(() => expect(waiting.some((w) => w.url.includes(urlPart))).toBe(true), { timeout: 15_000 });
    const at = waiting.findIndex((w) => w.url.includes(urlPart));
    waiting.splice(at, 1)[0].answer(ids);
  };
  return { fetch, answer, waiting };
}

const noTimers: Scheduler = { every: () => () => undefined, wait: async () => undefined };

function provider(id: string, extra: Partial<ProviderConfig> = {}): ProviderConfig {
  return { id, name: id.toUpperCase(), baseUrl: `http://${id}.test/v1`, apiKey: "", ...extra };
}

function config(extra: Partial<AppConfig> = {}): AppConfig {
  return { providers: [], defaultModel: "", mcpServers: {}, ...extra };
}

interface Setup {
  files?: Record<string, unknown>;
  fetch?: BackendFacade["fetch"];
  facade?: (backend: BackendFacade) => BackendFacade;
  options?: Partial<AppControllerOptions>;
  /** Runs between creation and start-up. */
  beforeStart?: (controller: AppController) => void;
  /** False: gives the controller while start-up still runs. */
  awaitStart?: boolean;
}

async function started({ files = {}, fetch, facade, options = {}, beforeStart, awaitStart = true }: Setup = {}) {
  const storage: KeyValueStorage = createMemoryStorage();
  for (const [path, value] of Object.entries(files)) storage.setItem(DATA_KEY_PREFIX + path, JSON.stringify(value));
  const preview = createPreviewBackend(storage, {
    openTab: () => undefined,
    inBackground: () => false,
    notify: async () => undefined,
    fetch: fetch ?? (async () => Response.json({ data: [] })),
  });
  const backend = facade ? facade(preview) : preview;
  const notes: [string, string, string | undefined][] = [];
  const controller = createAppController({
    backend,
    timers: noTimers,
    online: false,
    notify: async (title, body, sound) => void notes.push([title, body, sound]),
    ...options,
  });
  beforeStart?.(controller);
  const starting = controller.start();
  if (awaitStart) await starting;
  const read = (path: string) => {
    const text = storage.getItem(DATA_KEY_PREFIX + path);
    return text === null ? null : JSON.parse(text);
  };
  return { controller, state: controller.store.get, actions: controller.actions, notes, read, backend };
}

const disposeLater: (() => void)[] = [];
afterEach(() => {
  for (const d of disposeLater.splice(0)) d();
  setTelegramBotFactory(undefined);
});

function chatFile(id: string, updatedAt: number, extra: Record<string, unknown> = {}) {
  return { id, title: id, messages: [], createdAt: updatedAt, updatedAt, ...extra };
}

describe("start-up", () => {
  it("a load failure stops behind an error; the retry loads and starts the services", async () => {
    let failures = 1;
    const { state, actions, controller } = await started({
      files: { "chats/index.json": [{ id: "a", title: "Uno", updatedAt: 1 }], "chats/a.json": chatFile("a", 1) },
      facade: (b) => ({
        ...b,
        // The chat list's own listing only checks the index against the chat files.
        listPage: async (root, path, recursive, after) => {
          if (failures > 0 && path !== "chats") {
            failures--;
            throw "Accesso negato (os error 13)";
          }
          return b.listPage(root, path, recursive, after);
        },
      }),
    });
    disposeLater.push(controller.dispose);
    expect(state().phase).toEqual({ state: "failed", message: "Accesso negato (os error 13)" });
    await actions.retryStart();
    expect(state().phase).toEqual({ state: "ready" });
    expect(state().chats.map((c) => c.id)).toEqual(["a"]);
  });

  it("keeps a chat this page saved while the start-up was reading the list", async () => {
    let facade: BackendFacade | undefined;
    let first = true;
    const { state, controller } = await started({
      files: { "chats/index.json": [{ id: "a", title: "a", updatedAt: 1 }], "chats/a.json": chatFile("a", 1) },
      facade: (b) =>
        (facade = {
          ...b,
          // The start-up's read gives the list as it was; the save lands before that answer.
          read: async (root, path) => {
            const text = await b.read(root, path);
            if (path === "chats/index.json" && first) {
              first = false;
              await saveChat(facade!, chatFile("b", 2) as unknown as ChatRecord);
            }
            return text;
          },
        }),
    });
    disposeLater.push(controller.dispose);
    expect(state().chats.map((c) => c.id)).toEqual(["b", "a"]);
  });

  it("asks for the chat list's file and folder only once the first screen is ready", async () => {
    // A long list's bytes crossing into the page held the other reads' answers, and so the first
    // screen, back by as much as the list was long.
    let controller: AppController | undefined;
    const asked: string[] = [];
    const phaseAt = (what: string) => asked.push(`${what}: ${controller!.store.get().phase.state}`);
    const { state } = await started({
      files: { "chats/index.json": [{ id: "a", title: "a", updatedAt: 1 }], "chats/a.json": chatFile("a", 1) },
      beforeStart: (c) => (controller = c),
      facade: (b) => ({
        ...b,
        read: (root, path) => {
          if (path === "chats/index.json") phaseAt("index");
          return b.read(root, path);
        },
        listPage: (root, path, recursive, after) => {
          if (path === "chats") phaseAt("folder");
          return b.listPage(root, path, recursive, after);
        },
      }),
    });
    disposeLater.push(controller!.dispose);
    expect(asked.sort()).toEqual(["folder: ready", "index: ready"]);
    expect(state().chats.map((c) => c.id)).toEqual(["a"]);
  });

  it("opens only the newest looping chat, and hands its loop resumption out once", async () => {
    const { state, controller } = await started({
      files: {
        "chats/index.json": [
          { id: "old", title: "old", updatedAt: 1, looping: true },
          { id: "new", title: "new", updatedAt: 5, looping: true },
          { id: "plain", title: "plain", updatedAt: 9 },
        ],
        "chats/old.json": chatFile("old", 1),
        "chats/new.json": chatFile("new", 5),
      },
    });
    disposeLater.push(controller.dispose);
    await vi.waitFor(() => expect(state().current.id).toBe("new"), { timeout: 15_000 });
    expect(controller.takeLoopResume("old")).toBe(false);
    expect(controller.takeLoopResume("new")).toBe(true);
    expect(controller.takeLoopResume("new")).toBe(false);
  });

  it("starts the task check at once and every 30 s, and stops it on dispose", async () => {
    const every = vi.fn((_ms: number, _job: () => void) => stopTimer);
    const stopTimer = vi.fn();
    const { controller } = await started({ options: { timers: { ...noTimers, every } } });
    // The scheduler's code is read as the services start.
    await vi.waitFor(() => expect(every).toHaveBeenCalledWith(30_000, expect.any(Function)), { timeout: 30_000 });
    controller.dispose();
    expect(stopTimer).toHaveBeenCalled();
  });

  it("starts no services when the page is closed while start-up waits for a chat being opened", async () => {
    const every = vi.fn((_ms: number, _job: () => void) => () => undefined);
    // The wait for the opening only ends when the test says so.
    const held: (() => void)[] = [];
    const wait = (_ms: number, signal?: AbortSignal) =>
      new Promise<void>((done) => {
        held.push(done);
        signal?.addEventListener("abort", () => done());
      });
    let release!: () => void;
    const chatRead = new Promise<void>((r) => (release = r));
    const { controller } = await started({
      files: { "chats/index.json": [{ id: "a", title: "a", updatedAt: 1 }], "chats/a.json": chatFile("a", 1) },
      // Every read of the chat's file waits, so its opening stays under way.
      facade: (b) => ({
        ...b,
        read: async (root, path) => (path.startsWith("chats/a") && (await chatRead), b.read(root, path)),
        readBytes: async (root, path) => (path.startsWith("chats/a") && (await chatRead), b.readBytes(root, path)),
      }),
      options: { timers: { every, wait } },
      beforeStart: (c) => void c.actions.openChat("a"),
      awaitStart: false,
    });
    disposeLater.push(release);
    performance.clearMarks("pelmora:services-started");
    await vi.waitFor(() => expect(held.length).toBeGreaterThan(0), { timeout: 15_000 });
    controller.dispose();
    release();
    for (let round = 0; round < 5; round++) {
      for (const done of held.splice(0)) done();
      await new Promise((r) => setTimeout(r, 20));
    }
    expect(every).not.toHaveBeenCalled();
    expect(performance.getEntriesByName("pelmora:services-started")).toEqual([]);
  });
});

describe("model lists", () => {
  it("keeps only the latest refresh when the providers change twice quickly", async () => {
    const server = modelServer();
    const { state, actions, controller } = await started({ fetch: server.fetch });
    disposeLater.push(controller.dispose);
    await actions.saveConfig(config({ providers: [provider("a")] }));
    await actions.saveConfig(config({ providers: [provider("b")] }));
    await server.answer("b.test", ["b1"]);
    await vi.waitFor(() => expect(state().models.map((m) => m.ref)).toEqual(["b::b1"]), { timeout: 15_000 });
    await server.answer("a.test", ["a1"]);
    await new Promise((r) => setTimeout(r, 10));
    expect(state().models.map((m) => m.ref)).toEqual(["b::b1"]);
    expect(state().modelsLoading).toBe(false);
  });

  it("lists the working providers, alerts for a failing one until ignored, and brings the alert back when its settings change", async () => {
    const server = modelServer();
    const { state, actions, controller } = await started({ fetch: server.fetch });
    disposeLater.push(controller.dispose);
    const failing = provider("b", { name: "" });
    await actions.saveConfig(config({ providers: [provider("a"), failing] }));
    await server.answer("a.test", ["a1"]);
    await server.answer("b.test", new Error("Connessione rifiutata"));
    await vi.waitFor(() => expect(state().modelsLoading).toBe(false), { timeout: 15_000 });
    expect(state().models).toEqual([
      { ref: "a::a1", id: "a1", providerId: "a", providerName: "A", context: undefined },
    ]);
    expect(state().providerAlerts).toEqual([{ id: "b", name: "Provider 2", message: "Connessione rifiutata" }]);

    actions.ignoreProvider("b");
    expect(state().providerAlerts).toEqual([]);
    expect(state().providerErrors).toEqual({ b: "Connessione rifiutata" });

    // A retry that works adds the provider's models at the end and clears its error.
    const retry = actions.retryProvider("b");
    expect(state().retryingProviders.has("b")).toBe(true);
    await server.answer("b.test", ["b1"]);
    await retry;
    expect(state().models.map((m) => m.ref)).toEqual(["a::a1", "b::b1"]);
    expect(state().providerErrors).toEqual({});
    expect(state().retryingProviders.size).toBe(0);

    // Failing again after a settings change: the ignore no longer holds.
    actions.ignoreProvider("b");
    await actions.saveConfig(config({ providers: [provider("a"), { ...failing, apiKey: "k" }] }));
    await server.answer("a.test", ["a1"]);
    await server.answer("b.test", new Error("401"));
    await vi.waitFor(() => expect(state().providerAlerts.map((a) => a.id)).toEqual(["b"]), { timeout: 15_000 });
  });
});

describe("chats and workspaces", () => {
  it("a save or a delete changes its one entry of the list; a reload after it reads nothing again", async () => {
    const reads: string[] = [];
    const { state, actions, controller, backend } = await started({
      files: { "chats/old.json": chatFile("old", 1), "chats/index.json": [{ id: "old", title: "old", updatedAt: 1 }] },
      facade: (b) => ({ ...b, read: (root, path) => (reads.push(path), b.read(root, path)) }),
    });
    disposeLater.push(controller.dispose);
    const old = state().chats[0];
    const readsAtStart = reads.length;
    await saveChat(backend, chatFile("new", 5) as unknown as ChatRecord);
    await saveChat(backend, chatFile("mid", 3) as unknown as ChatRecord);
    expect(state().chats.map((c) => c.id)).toEqual(["new", "mid", "old"]);
    expect(state().chats[2]).toBe(old);
    await actions.reloadChats();
    await actions.removeChat("mid");
    expect(state().chats.map((c) => c.id)).toEqual(["new", "old"]);
    expect(reads.slice(readsAtStart).filter((p) => p === "chats/index.json")).toEqual([]);
  });

  it("renames, moves and removes chats as the list and the files expect", async () => {
    const withMessage = { ...chatFile("a", 1), messages: [{ id: "m", role: "user", content: "x", createdAt: 1 }] };
    const { state, actions, read, controller } = await started({
      files: { "chats/a.json": withMessage, "chats/index.json": [{ id: "a", title: "a", updatedAt: 1 }] },
    });
    disposeLater.push(controller.dispose);

    await actions.renameChat("a", "   ");
    expect(read("chats/a.json").title).toBe("a");
    await actions.renameChat("a", "  Titolo  ");
    expect(read("chats/a.json").title).toBe("Titolo");
    expect(state().chats[0].title).toBe("Titolo");

    // An empty new chat moves in the state only: nothing is written.
    actions.newChat();
    const fresh = state().current;
    const space = actions.createSpace("Sito");
    await actions.moveChat(fresh.id, space.id);
    expect(state().current.spaceId).toBe(space.id);
    expect(read(`chats/${fresh.id}.json`)).toBeNull();

    await actions.moveChat("a", space.id);
    expect(read("chats/a.json").spaceId).toBe(space.id);
    await actions.deleteSpace(space.id);
    expect(read("chats/a.json")).not.toHaveProperty("spaceId");
    expect(state().current).not.toHaveProperty("spaceId");
    expect(read("spaces.json")).toEqual([]);

    await actions.openChat("a");
    let signalA: AbortSignal | undefined;
    void controller.runs.run("a", (run) => {
      signalA = run.signal;
      return new Promise<void>((resolve) => run.signal.addEventListener("abort", () => resolve()));
    });
    await vi.waitFor(() => expect(state().running.has("a")).toBe(true), { timeout: 15_000 });
    await actions.removeChat("a");
    expect(signalA?.aborted).toBe(true);
    expect(read("chats/a.json")).toBeNull();
    expect(state().chats).toEqual([]);
    expect(state().current.id).not.toBe("a");
  });

  it("a rename or a move of a running chat reaches the records its turn gives from then on", async () => {
    const withMessage = { ...chatFile("a", 1), messages: [{ id: "m", role: "user", content: "x", createdAt: 1 }] };
    const { actions, controller } = await started({
      files: { "chats/a.json": withMessage, "chats/index.json": [{ id: "a", title: "a", updatedAt: 1 }] },
    });
    disposeLater.push(controller.dispose);
    let release: () => void = () => undefined;
    const run = controller.runs.run("a", () => new Promise<void>((done) => (release = done)));
    await vi.waitFor(() => expect(controller.runs.isRunning("a")).toBe(true), { timeout: 15_000 });
    const space = actions.createSpace("Sito");
    await actions.renameChat("a", "Nuovo");
    await actions.moveChat("a", space.id);
    expect(controller.runs.amended(withMessage as ChatRecord)).toMatchObject({ title: "Nuovo", spaceId: space.id });
    release();
    await run;
  });

  it("removing a running chat waits for its stopped run to store its last record, so the chat stays removed", async () => {
    const withMessage = { ...chatFile("a", 1), messages: [{ id: "m", role: "user", content: "x", createdAt: 1 }] };
    // Waits end only when cancelled: the run's own end must release the removal.
    const timers: Scheduler = {
      every: () => () => undefined,
      wait: (_ms, signal) => new Promise((resolve) => signal?.addEventListener("abort", () => resolve())),
    };
    const { state, actions, read, backend, controller } = await started({
      files: { "chats/a.json": withMessage, "chats/index.json": [{ id: "a", title: "a", updatedAt: 1 }] },
      options: { timers },
    });
    disposeLater.push(controller.dispose);
    // As a chat turn does: the stop ends the stream a moment later, then the last record is stored.
    void controller.runs.run(
      "a",
      (run) =>
        new Promise<void>((resolve) =>
          run.signal.addEventListener("abort", () => {
            setTimeout(() => {
              void saveChat(backend, { ...(withMessage as ChatRecord), title: "stored after the stop" }).then(resolve);
            }, 0);
          }),
        ),
    );
    await vi.waitFor(() => expect(state().running.has("a")).toBe(true), { timeout: 15_000 });
    await actions.removeChat("a");
    await vi.waitFor(() => expect(state().running.has("a")).toBe(false), { timeout: 15_000 });
    expect(read("chats/a.json")).toBeNull();
    expect(read("chats/index.json")).toEqual([]);
    expect(state().chats).toEqual([]);
  });

  it("new chats take the settings' defaults, and an empty current chat follows a change of them", async () => {
    const { state, actions, controller } = await started({
      files: { "config.json": config({ memoryDefault: false }) },
    });
    disposeLater.push(controller.dispose);
    expect(state().current.memory).toBe(false);
    actions.newChat({ assistantId: "as" });
    expect(state().current).toMatchObject({ assistantId: "as", memory: false, title: "", messages: [] });
    await actions.saveConfig(config({ autoApproveDefault: true }));
    expect(state().current.approval).toBe("auto");
    expect(state().current).not.toHaveProperty("memory");
  });
});

describe("settings saves", () => {
  it("two saves back to back both land, the second on top of the first", async () => {
    const node = createNodeFacade();
    const { state, actions, controller } = await started({ facade: () => node });
    disposeLater.push(controller.dispose, node.dispose);
    const first = actions.saveConfig({ ...state().config, systemPrompt: "Sii breve." });
    const second = actions.toggleSidebar();
    await Promise.all([first, second]);
    const stored = JSON.parse(readFileSync(join(node.dataFolder, "config.json"), "utf8")) as AppConfig;
    expect(stored).toMatchObject({ systemPrompt: "Sii breve.", sidebarHidden: true });
    expect(state().config).toMatchObject({ systemPrompt: "Sii breve.", sidebarHidden: true });
  });

  it("a failed save changes nothing and the next one still lands", async () => {
    const node = createNodeFacade();
    const { state, actions, controller } = await started({ facade: () => node });
    disposeLater.push(controller.dispose, node.dispose);
    node.failWrites.set("config.json", "Disco pieno");
    const failed = actions.saveConfig({ ...state().config, systemPrompt: "perso" });
    const next = actions.toggleSidebar();
    await expect(failed).rejects.toBeDefined();
    node.failWrites.clear();
    await next.catch(() => undefined);
    await actions.toggleSidebar();
    await actions.toggleSidebar();
    expect(state().config.systemPrompt).toBeUndefined();
    expect(JSON.parse(readFileSync(join(node.dataFolder, "config.json"), "utf8"))).not.toHaveProperty("systemPrompt");
  });
});

describe("approvals", () => {
  it("queues requests in order, notifies each, and settles on an answer or an abort", async () => {
    const { state, actions, notes, controller } = await started();
    disposeLater.push(controller.dispose);
    const abort = new AbortController();
    const first = actions.confirm({ kind: "write", path: "a.txt", before: null, after: "x" });
    const second = actions.confirm({ kind: "command", command: "ls", cwd: "/w" }, { signal: abort.signal });
    await vi.waitFor(() => expect(state().confirmQueue).toHaveLength(2), { timeout: 15_000 });
    expect(state().pendingConfirm?.request.kind).toBe("write");
    expect(notes).toEqual([
      ["Pelmora aspetta la tua approvazione", "Modifica al file a.txt", "attention"],
      ["Pelmora aspetta la tua approvazione", "$ ls", "attention"],
    ]);
    abort.abort();
    expect(await second).toBe(false);
    state().pendingConfirm!.resolve(true);
    expect(await first).toBe(true);
    expect(state().confirmQueue).toEqual([]);

    controller.runs.approvals.allow("mcp:srv/tool");
    expect(await actions.confirm({ kind: "mcp", server: "srv", tool: "tool", args: {} })).toBe(true);
    expect(notes).toHaveLength(2);
  });
});

describe("guards", () => {
  it("sends the keep-awake and tray switches only once the data is in", async () => {
    const switches: string[] = [];
    let answer!: () => void;
    const listed = new Promise<void>((r) => (answer = r));
    const { state, controller } = await started({
      facade: (b) => ({
        ...b,
        // The stored lists' answers are held back: start-up stays loading meanwhile.
        listPage: async (root, path, recursive, after) => (await listed, b.listPage(root, path, recursive, after)),
        keepAwake: async (on) => void switches.push(`awake ${on}`),
        setCloseToTray: async (on) => void switches.push(`tray ${on}`),
      }),
      awaitStart: false,
    });
    disposeLater.push(controller.dispose);
    await new Promise((r) => setTimeout(r, 20));
    expect(state().phase).toEqual({ state: "loading" });
    expect(switches).toEqual([]);
    answer();
    await vi.waitFor(() => expect(switches).toEqual(["awake false", "tray false"]), { timeout: 15_000 });
  });

  it("leaves a view whose feature goes off and stops every preview server when Go Live goes off", async () => {
    const stopped: string[] = [];
    const { state, actions, controller } = await started({
      facade: (b) => ({
        ...b,
        liveList: async () => [{ root: "/w", port: 5500 }],
        liveStop: async (root) => void stopped.push(root),
      }),
    });
    disposeLater.push(controller.dispose);
    expect(state().liveServers).toEqual({ "/w": 5500 });
    actions.setView("tasks");
    await actions.saveConfig(config({ features: { tasks: false, goLive: false } }));
    expect(state().view).toBe("chat");
    await vi.waitFor(() => expect(state().liveServers).toEqual({}), { timeout: 15_000 });
    expect(stopped).toEqual(["/w"]);
  });
});

describe("Telegram wiring", () => {
  it("starts a bot for the token, follows its pairing with keep-awake and tray, and restarts it on reconnect", async () => {
    const awake: boolean[] = [];
    const tray: boolean[] = [];
    const bots: { token: string; host: TelegramBotHost; stopped: boolean }[] = [];
    const { state, actions, controller } = await started({
      files: { "config.json": config({ telegram: { token: "1:abc" } }) },
      facade: (b) => ({
        ...b,
        keepAwake: async (on) => void awake.push(on),
        setCloseToTray: async (on) => void tray.push(on),
      }),
      options: {
        telegramFactory: () => (token, host) => {
          const bot = { token, host, stopped: false };
          bots.push(bot);
          return {
            start: () => host.onStatus({ state: "starting" }),
            stop: () => void (bot.stopped = true),
            sync: () => undefined,
            newCode: () => undefined,
            unpair: async () => undefined,
          };
        },
      },
    });
    disposeLater.push(controller.dispose);
    expect(bots.map((b) => b.token)).toEqual(["1:abc"]);
    expect(awake).toEqual([false]);
    expect(tray).toEqual([false]);

    const paired: BotStatus = { state: "paired", bot: "pelmora_bot", user: "@anna" };
    bots[0].host.onStatus(paired);
    expect(state().telegram).toEqual(paired);
    expect(awake).toEqual([false, true]);
    expect(tray).toEqual([false, true]);

    const reconnect = actions.telegramReconnect();
    expect(bots[0].stopped).toBe(true);
    bots[0].host.onStatus({ state: "error", message: "vecchio" }); // a stopped bot is no longer heard
    bots[1].host.onStatus({ state: "error", message: "401" });
    expect(await reconnect).toEqual({ state: "error", message: "401" });
    expect(awake).toEqual([false, true, false]);

    await actions.saveConfig(config({ telegram: { token: "1:abc" }, features: { telegram: false } }));
    expect(bots[1].stopped).toBe(true);
    expect(state().telegram).toEqual({ state: "off" });
  });
});

describe("registered Telegram bot", () => {
  // Telegram refuses the token: the real bot reports it and stops polling.
  const refusing = (urls: string[]): TelegramTransport => ({
    base: async () => "http://telegram.test",
    fetch: async (input) => {
      urls.push(String(input));
      return Response.json({ ok: false, error_code: 401, description: "Unauthorized" }, { status: 401 });
    },
  });

  it("starts from the token with the page's services; a reconnect settles with or without a bot", async () => {
    const urls: string[] = [];
    // The bot's code as the page loads it, noting each bot made from it.
    const made: TelegramBot[] = [];
    const load = async () => {
      const module = await import("../../telegram/telegramBot");
      class NotedBot extends module.TelegramBot {
        constructor(...args: ConstructorParameters<typeof TelegramBot>) {
          super(...args);
          made.push(this);
        }
      }
      return { ...module, TelegramBot: NotedBot };
    };
    const { state, actions, controller } = await started({
      files: { "config.json": config({ telegram: { token: "1:abc" } }) },
      beforeStart: (c) => registerTelegramBot(c.services, { transport: refusing(urls), log: () => undefined }, load),
    });
    disposeLater.push(controller.dispose);
    await vi.waitFor(() => expect(state().telegram.state).toBe("error"), { timeout: 15_000 });
    expect(urls[0]).toBe("http://telegram.test/bot1:abc/getMe");

    expect(telegramBotFactory()).toBeDefined();
    expect(made).toHaveLength(1);
    expect(made[0]).toBeInstanceOf(TelegramBot);
    expect(made[0]!.options).toMatchObject({ services: controller.services });

    expect((await actions.telegramReconnect()).state).toBe("error");
    expect(urls).toHaveLength(2);

    await actions.saveConfig(config({ telegram: { token: "" } }));
    expect(await actions.telegramReconnect()).toEqual({ state: "off" });
    setTelegramBotFactory(undefined);
    await actions.saveConfig(config({ telegram: { token: "1:abc" } }));
    expect(await actions.telegramReconnect()).toEqual({ state: "off" });
    expect(urls).toHaveLength(2);
  });
});

describe("turn services", () => {
  const CYCLIC: SkillInfo = {
    name: "Rifinitura",
    folder: "rifinitura",
    description: "",
    body: "Migliora un punto.",
    loop: true,
  };
  const emptyChat = (id: string, loop?: LoopState): ChatRecord => ({
    id,
    title: id,
    messages: [],
    createdAt: 1,
    updatedAt: 1,
    ...(loop ? { loop } : {}),
  });

  it("search the knowledge, check and shrink stored images, and read them back", async () => {
    const doc = {
      id: "d",
      name: "note.txt",
      size: 40,
      addedAt: 1,
      chunks: [
        { i: 0, text: "Il gatto dorme sul divano." },
        { i: 1, text: "La pioggia cade." },
      ],
    };
    const entry = { id: "d", name: "note.txt", size: 40, addedAt: 1, chunkCount: 2 };
    const { controller } = await started({
      files: {
        "knowledge/kb/knowledge.json": { id: "kb", name: "Note", createdAt: 1, files: [entry] },
        "knowledge/kb/index/d.json": doc,
      },
    });
    disposeLater.push(controller.dispose);
    const services = controller.services;
    const base = await services.knowledge!.open(services.backend, "kb");
    expect(await base.search("gatto", 3)).toEqual([
      { n: 1, docId: "d", docName: "note.txt", chunk: 0, text: "Il gatto dorme sul divano." },
    ]);

    await expect(
      services.saveImage!("c", { name: "logo", mime: "image/svg+xml", bytes: new Uint8Array([1]) }),
    ).rejects.toThrow("Formato non supportato: logo");
    const ref = await services.saveImage!("c", {
      name: "schermata.png",
      mime: "image/png",
      bytes: new Uint8Array([1, 2]),
    });
    expect([...(await services.loadImages!([ref]))]).toEqual([[ref.file, "data:image/png;base64,AQI="]]);
  });

  it("a knowledge worker that fails: the search still answers and the person is told why, in Italian", async () => {
    const doc = { id: "d", name: "note.txt", size: 40, addedAt: 1, chunks: [{ i: 0, text: "Il gatto dorme." }] };
    const entry = { id: "d", name: "note.txt", size: 40, addedAt: 1, chunkCount: 1 };
    const crashing = (): IndexWorker => {
      const worker: IndexWorker = {
        onmessage: null,
        onerror: null,
        postMessage: () => void setTimeout(() => worker.onerror?.({ message: "out of memory" } as ErrorEvent), 0),
        terminate: () => undefined,
      };
      return worker;
    };
    const { controller } = await started({
      files: {
        "knowledge/kb/knowledge.json": { id: "kb", name: "Note", createdAt: 1, files: [entry] },
        "knowledge/kb/index/d.json": doc,
      },
      options: { knowledgeWorker: crashing },
    });
    disposeLater.push(controller.dispose);
    const base = await controller.services.knowledge!.open(controller.services.backend, "kb");
    expect((await base.search("gatto", 3)).map((s) => s.text)).toEqual(["Il gatto dorme."]);
    expect(currentToasts()).toContainEqual(
      expect.objectContaining({ kind: "error", text: messages.limits.knowledgeIndexFallback("out of memory") }),
    );
  });

  it("start a loop with the settings' turn limit and store it; the runner goes on with a loop and the page resumes one", async () => {
    const { controller, read } = await started({ files: { "config.json": config({ maxLoopTurns: 7 }) } });
    disposeLater.push(controller.dispose);
    const services = controller.services;

    const handle = { chat: emptyChat("looping"), set: (next: ChatRecord) => void (handle.chat = next) };
    services.loopHook!(handle as TurnHandle, [CYCLIC]).start("Rifinitura", "Testo più chiaro");
    const started_: LoopState = {
      skill: "rifinitura",
      goal: "Testo più chiaro",
      turns: 1,
      limit: 7,
      status: "running",
    };
    expect(handle.chat.loop).toEqual(started_);
    await vi.waitFor(() => expect(read("chats/looping.json")?.loop).toEqual(started_), { timeout: 15_000 });

    // Without its cyclic skill the next turn cannot run: the loop pauses with the reason, stored.
    const input = (chat: ChatRecord): TurnInput => ({
      services,
      chat,
      text: "",
      provider: provider("p"),
      model: "m",
      config: controller.store.get().config,
      skills: [],
      mcpNames: [],
      confirm: async () => false,
      signal: new AbortController().signal,
      onUpdate: () => undefined,
    });
    const cases: [string, () => Promise<ChatRecord>][] = [
      [
        "went-on",
        () =>
          services.runLoop!(
            input(emptyChat("went-on", { ...started_, limit: 5 })),
            emptyChat("went-on", { ...started_, limit: 5 }),
          ),
      ],
      [
        "resumed",
        () =>
          controller.resumeLoop(
            input(emptyChat("resumed", { ...started_, limit: 5, status: "paused", reason: "user" })),
          ),
      ],
    ];
    for (const [id, run] of cases) {
      const final = await run();
      expect(final.loop, id).toEqual({
        ...started_,
        turns: 2,
        limit: 5,
        status: "paused",
        reason: "error",
        error: messages.loop.skillMissing,
      });
      expect(
        final.messages.map((m) => m.role === "user" && m.loop),
        id,
      ).toEqual([2]);
      expect(read(`chats/${id}.json`)?.loop, id).toEqual(final.loop);
    }
  });
});
