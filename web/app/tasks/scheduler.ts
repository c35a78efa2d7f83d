// The task queue and the 30-second check. Runs never overlap: scheduled runs and "run now"
// share one chain, each run starting after every earlier one has settled. A check runs the
// tasks due at that moment, one after another; since a run plans only the first occurrence
// after its end, runs missed while the program was closed are caught up once, at the first
// check after start.
import { featureFlags, type AppConfig } from "../../storage/config";
import type { DataStore } from "../../storage/dataJson";
import { messages } from "../../texts/index";
import type { AssistantMessage, ChatRecord } from "../../storage/records";
import { hasUsableProvider } from "../../provider/providerModels";
import type { ListedModel } from "../../provider/providerTypes";

import { errorMessage } from "../../backend/errors";
import type { SkillInfo } from "../../tools/toolbox";
import type { Clock, Scheduler } from "./clock";
import type { TaskRunContext } from "./runTask";
import { isTaskDue, nextRunAfter, replannedRun } from "./schedule";
import type { ScheduledTask } from "./taskRecord";
import { loadTasks, saveTask } from "./taskStore";

export const CHECK_INTERVAL_MS = 30_000;

/** What the scheduler needs of the application state. */
export interface TaskSchedulerHost {
  store: DataStore;
  clock: Clock;
  /** Read when a run starts (not when it was queued) and at every check. */
  config(): AppConfig;
  skills(): SkillInfo[];
  models(): ListedModel[];
  mcpNames(): string[];
  /**
   * `runScheduledTask` bound to its host: the run takes its chat's slot in the running map
   * shared with every chat turn (shown as working and stoppable), after any turn the person is
   * running in that chat.
   */
  runTask(task: ScheduledTask, context: TaskRunContext): Promise<ChatRecord>;
  updateChat(chat: ChatRecord): void;
  /** A desktop notification with the "done" sound. */
  notify(title: string, body: string): void;
  /** After a run was written back: reload the task list and the chat index. */
  reload(): void;
  /** The set of tasks being run changed. */
  onRunningChange?(running: ReadonlySet<string>): void;
}

export interface TaskScheduler {
  /** Queues one run; settles when that run is finished. */
  runTaskNow(task: ScheduledTask): Promise<void>;
  readonly runningTasks: ReadonlySet<string>;
  /** One check: runs every task due now, in name order. */
  check(): Promise<void>;
  /** A check at once, then one every 30 s until the returned function is called. */
  start(scheduler: Scheduler): () => void;
}

function lastAnswer(chat: ChatRecord): AssistantMessage | undefined {
  for (let i = chat.messages.length - 1; i >= 0; i--) {
    const message = chat.messages[i];
    if (message.role === "assistant") return message;
  }
  return undefined;
}

// The run's time, outcome and next run, written to the task as it is stored now.
async function writeBack(host: TaskSchedulerHost, id: string, error: string | undefined): Promise<void> {
  const t = host.clock.now();
  const stored = (await loadTasks(host.store)).find((task) => task.id === id);
  // A task deleted while it ran stays deleted.
  if (!stored) return;
  const updated: ScheduledTask = { ...stored, lastRunAt: t, updatedAt: t };
  if (error !== undefined) updated.lastError = error;
  else delete updated.lastError;
  const next = nextRunAfter(stored, t);
  if (next !== undefined) updated.nextRunAt = next;
  else delete updated.nextRunAt;
  await saveTask(host.store, updated);
  host.reload();
}

/** One run; its outcome is told in its chat's slot, before the chat is free again. */
async function runAndTell(host: TaskSchedulerHost, task: ScheduledTask): Promise<string | undefined> {
  let error: string | undefined;
  const fail = (text: string) => {
    error = text;
    host.notify(messages.notify.taskErrorTitle(task.name), text);
  };
  const tell = (chat: ChatRecord) => {
    const answer = lastAnswer(chat);
    if (answer?.error !== undefined) fail(answer.error);
    else host.notify(messages.notify.taskDoneTitle(task.name), answer?.content || messages.notify.noText);
  };
  try {
    await host.runTask(task, {
      config: host.config(),
      skills: host.skills(),
      models: host.models(),
      mcpNames: host.mcpNames(),
      onUpdate: (next) => host.updateChat(next),
      settled: tell,
      failed: (err) => fail(errorMessage(err)),
    });
  } catch (err) {
    // A run that could not start (no usable model) is told here.
    if (error === undefined) fail(errorMessage(err));
  }
  return error;
}

// A plan made while the clock was wrong would silence a task for as long as it was ahead:
// such plans are made anew and stored.
async function replanTasks(host: TaskSchedulerHost, tasks: ScheduledTask[], now: number): Promise<void> {
  let replanned = false;
  for (const [i, task] of tasks.entries()) {
    const next = replannedRun(task, now);
    if (next === undefined) continue;
    tasks[i] = { ...task, nextRunAt: next };
    await saveTask(host.store, tasks[i]);
    replanned = true;
  }
  if (replanned) host.reload();
}

export function createTaskScheduler(host: TaskSchedulerHost): TaskScheduler {
  const running = new Set<string>();
  let chain: Promise<unknown> = Promise.resolve();
  let checking = false;

  const changed = () => host.onRunningChange?.(new Set(running));

  async function runOnce(task: ScheduledTask): Promise<void> {
    running.add(task.id);
    changed();
    let error: string | undefined;
    try {
      error = await runAndTell(host, task);
    } finally {
      running.delete(task.id);
      changed();
    }
    await writeBack(host, task.id, error);
  }

  function runTaskNow(task: ScheduledTask): Promise<void> {
    const run = chain.then(() => runOnce(task));
    chain = run.catch(() => undefined);
    return run;
  }

  async function check(): Promise<void> {
    if (checking) return;
    const config = host.config();
    if (!hasUsableProvider(config) || !featureFlags(config).tasks) return;
    checking = true;
    try {
      const now = host.clock.now();
      const tasks = await loadTasks(host.store);
      await replanTasks(host, tasks, now);
      const due = tasks.filter((task) => isTaskDue(task, now));
      for (const task of due) {
        await runTaskNow(task).catch(() => undefined);
      }
    } finally {
      checking = false;
    }
  }

  return {
    runTaskNow,
    runningTasks: running,
    check,
    start(scheduler) {
      void check();
      return scheduler.every(CHECK_INTERVAL_MS, () => void check());
    },
  };
}
