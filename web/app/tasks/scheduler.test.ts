// The run queue and the check, on real task files in a temporary data folder; the runs
// themselves are the test's own, so their timing and outcome are chosen here.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createNodeFacade, type NodeFacade } from "../../../tests/support/node-facade";
import type { AppConfig } from "../../storage/config";
import type { ChatRecord } from "../../storage/records";
import type { Scheduler } from "./clock";
import type { TaskRunContext } from "./runTask";
import { CHECK_INTERVAL_MS, createTaskScheduler, type TaskScheduler } from "./scheduler";
import type { ScheduledTask } from "./taskRecord";
import { deleteTask, loadTasks, saveTask } from "./taskStore";

const local = (y: number, mo: number, d: number, h: number, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
const NOW = local(2025, 5, 10, 10, 0);
const MINUTE = 60_000;

let facade: NodeFacade;
let now: number;
let cfg: AppConfig;
let events: string[];
let running: number;
let maxRunning: number;
/** How each run ends, by task id; a run takes one minute by default. */
let outcome: Map<string, (task: ScheduledTask, context: TaskRunContext) => Promise<ChatRecord>>;
let scheduler: TaskScheduler;

function chatWith(content: string, error?: string): ChatRecord {
  return {
    id: "c",
    title: "",
    createdAt: 0,
    updatedAt: 0,
    messages: [{ id: "a", role: "assistant", content, model: "m", createdAt: 0, ...(error ? { error } : {}) }],
  };
}

function task(id: string, extra: Partial<ScheduledTask> = {}): ScheduledTask {
  return {
    id,
    name: id,
    prompt: "p",
    startAt: local(2025, 5, 1, 8),
    repeat: "days",
    every: 1,
    enabled: true,
    chatId: `chat-${id}`,
    mcpServers: [],
    skills: [],
    createdAt: 0,
    updatedAt: 0,
    nextRunAt: local(2025, 5, 7, 8),
    ...extra,
  };
}

beforeEach(() => {
  facade = createNodeFacade();
  now = NOW;
  cfg = {
    providers: [{ id: "p", name: "", baseUrl: "http://127.0.0.1:9/v1", apiKey: "" }],
    defaultModel: "p::m",
    mcpServers: {},
  };
  events = [];
  running = 0;
  maxRunning = 0;
  outcome = new Map();
  scheduler = createTaskScheduler({
    store: facade,
    clock: { now: () => now },
    config: () => cfg,
    skills: () => [],
    models: () => [],
    mcpNames: () => ["web"],
    // As the one send path does: the run in its chat's slot, its outcome settled before the slot is freed.
    async runTask(t, context) {
      events.push(`register ${t.chatId}`);
      running++;
      maxRunning = Math.max(maxRunning, running);
      events.push(`run ${t.id}`);
      expect(context.mcpNames).toEqual(["web"]);
      try {
        const end = outcome.get(t.id);
        let chat: ChatRecord;
        if (end) chat = await end(t, context);
        else {
          await new Promise((resolve) => setTimeout(resolve, 5));
          now += MINUTE;
          chat = chatWith(`risposta ${t.id}`);
        }
        context.settled?.(chat);
        return chat;
      } catch (err) {
        context.failed?.(err);
        throw err;
      } finally {
        running--;
        events.push(`unregister ${t.chatId}`);
      }
    },
    updateChat: () => undefined,
    notify: (title, body) => events.push(`notify ${title} | ${body}`),
    reload: () => events.push("reload"),
  });
});
afterEach(() => facade.dispose());

const stored = async (id: string) => (await loadTasks(facade)).find((t) => t.id === id);

describe("task scheduler", () => {
  it("catches up a task missed for days once at start, then plans its next occurrence", async () => {
    await saveTask(facade, task("daily"));
    const ticks: (() => void)[] = [];
    const fakeScheduler: Scheduler = {
      every(ms, job) {
        expect(ms).toBe(CHECK_INTERVAL_MS);
        ticks.push(job);
        return () => ticks.splice(ticks.indexOf(job), 1);
      },
      wait: async () => undefined,
    };
    const stop = scheduler.start(fakeScheduler);
    await scheduler.check(); // waits for nothing: the first check is still working
    await vi.waitFor(() => expect(events).toContain("reload"), { timeout: 15_000 });
    expect(events).toEqual([
      "register chat-daily",
      "run daily",
      "notify Attività completata: daily | risposta daily",
      "unregister chat-daily",
      "reload",
    ]);
    expect(await stored("daily")).toMatchObject({
      lastRunAt: NOW + MINUTE,
      updatedAt: NOW + MINUTE,
      nextRunAt: local(2025, 5, 11, 8),
    });
    expect((await stored("daily"))?.lastError).toBeUndefined();

    events.length = 0;
    ticks[0]();
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(events).toEqual([]);
    stop();
    expect(ticks).toHaveLength(0);
  });

  it("runs due tasks one at a time in name order, in one queue with run-now; a failed run does not stop the rest", async () => {
    await saveTask(facade, task("Bravo"));
    await saveTask(facade, task("alfa"));
    await saveTask(facade, task("later", { nextRunAt: NOW + 1 }));
    await saveTask(facade, task("off", { enabled: false }));
    outcome.set("alfa", async () => {
      throw new Error("rete assente");
    });
    const check = scheduler.check();
    const manual = scheduler.runTaskNow(task("later"));
    await Promise.all([check, manual]);
    // The run-now was queued before the check had read the task files.
    expect(events.filter((e) => e.startsWith("run "))).toEqual(["run later", "run alfa", "run Bravo"]);
    expect(maxRunning).toBe(1);
    // The failure is told while the run still holds its chat.
    const told = events.indexOf("notify Attività non riuscita: alfa | rete assente");
    expect(told).toBeGreaterThan(-1);
    expect(told).toBeLessThan(events.indexOf("unregister chat-alfa"));
    expect(await stored("alfa")).toMatchObject({ lastError: "rete assente", nextRunAt: local(2025, 5, 11, 8) });
    expect((await stored("Bravo"))?.lastError).toBeUndefined();
    expect(await stored("off")).not.toHaveProperty("lastRunAt");
    expect(scheduler.runningTasks.size).toBe(0);
  });

  it("records an answer's error, leaves a task deleted during its run deleted, and ends one-time tasks", async () => {
    await saveTask(facade, task("broken"));
    await saveTask(facade, task("gone"));
    await saveTask(facade, task("once", { repeat: "none", startAt: NOW - MINUTE, nextRunAt: NOW - MINUTE }));
    outcome.set("broken", async () => chatWith("", "Errore del provider (503)"));
    outcome.set("gone", async () => {
      expect(scheduler.runningTasks.has("gone")).toBe(true);
      await deleteTask(facade, "gone");
      return chatWith("");
    });
    await scheduler.check();
    expect(await stored("broken")).toMatchObject({
      lastError: "Errore del provider (503)",
      nextRunAt: local(2025, 5, 11, 8),
    });
    expect(events).toContain("notify Attività non riuscita: broken | Errore del provider (503)");
    expect(await stored("gone")).toBeUndefined();
    expect(events).toContain("notify Attività completata: gone | La risposta è pronta.");
    const once = await stored("once");
    expect(once?.lastRunAt).toBe(NOW + MINUTE);
    expect(once).not.toHaveProperty("nextRunAt");
  });

  it("plans a task again from now after the clock was ahead for a while and was set right", async () => {
    const DAY = 24 * 60 * MINUTE;
    // Run while the clock said 30 days later: last run and next run lie in the future.
    await saveTask(facade, task("jumped", { lastRunAt: NOW + 30 * DAY, nextRunAt: local(2025, 6, 10, 8) }));
    // Planned too far ahead only: the run of the wrong time never happened here.
    await saveTask(facade, task("ahead", { nextRunAt: local(2025, 5, 20, 8) }));
    // A start still to come and a plan one period ahead stay as they are.
    await saveTask(facade, task("later", { startAt: local(2025, 6, 1, 8), nextRunAt: local(2025, 6, 1, 8) }));
    await saveTask(facade, task("weekly", { repeat: "weeks", nextRunAt: local(2025, 5, 15, 8) }));
    await scheduler.check();
    expect(events.filter((e) => e.startsWith("run "))).toEqual([]);
    expect((await stored("jumped"))?.nextRunAt).toBe(local(2025, 5, 11, 8));
    expect((await stored("ahead"))?.nextRunAt).toBe(local(2025, 5, 11, 8));
    expect((await stored("later"))?.nextRunAt).toBe(local(2025, 6, 1, 8));
    expect((await stored("weekly"))?.nextRunAt).toBe(local(2025, 5, 15, 8));
  });

  it.each<[string, (c: AppConfig) => AppConfig]>([
    ["no usable provider", (c) => ({ ...c, providers: [{ ...c.providers[0], disabled: true }] })],
    ["the tasks feature off", (c) => ({ ...c, features: { tasks: false } })],
  ])("does nothing with %s", async (_name, change) => {
    await saveTask(facade, task("daily"));
    cfg = change(cfg);
    await scheduler.check();
    expect(events).toEqual([]);
  });
});
