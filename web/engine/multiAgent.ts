// The multi-agent engine: a coordinator plans, the user accepts, agents work on their tasks
// in parallel (never two on overlapping areas), a reviewer joins the work. The engine knows
// nothing of chats: every stage is a callback, and each change of the run is published as a
// copy that the receiver may keep.
import { newId } from "../storage/dataJson";
import { messages } from "../texts/index";
import { parsePlan, pickRunnableTasks, planRetryText, type Plan } from "./multiAgentPlan";

import { errorMessage } from "../backend/errors";

export type RunStatus =
  "analyzing" | "proposal" | "running" | "reviewing" | "done" | "partial" | "cancelled" | "error" | "single";

export type TaskStatus = "waiting" | "running" | "done" | "error" | "cancelled";

export interface AgentTrace {
  /** Activity labels of the turn's tool calls so far, the last 100. */
  steps: string[];
  /** The latest text of the turn, the last 4,000 characters; emptied when the task ends. */
  text: string;
}

export interface AgentTask {
  id: string;
  title: string;
  instructions: string;
  area: string[];
  context?: string;
  status: TaskStatus;
  startedAt?: number;
  endedAt?: number;
  result?: string;
  error?: string;
  activity?: string;
  trace?: AgentTrace;
}

export interface ReviewerState {
  status: "running" | "done" | "error" | "cancelled";
  startedAt: number;
  endedAt?: number;
  activity?: string;
}

/** The `multi` record of a run's assistant message. */
export interface MultiAgentRun {
  status: RunStatus;
  tasks: AgentTask[];
  startedAt: number;
  endedAt?: number;
  contracts?: string;
  reviewer?: ReviewerState;
  activity?: string;
  trace?: AgentTrace;
  error?: string;
  singleReason?: "notParallel" | "declined";
}

export type ActivityFn = (label: string | undefined, trace: AgentTrace) => void;

export interface MultiAgentDeps {
  /** One coordinator turn; gives its answer text. `extra` is a further user message. */
  analyze(signal: AbortSignal, extra: string | undefined, onActivity: ActivityFn): Promise<string>;
  /** True to accept the proposed tasks, false to decline. */
  propose(run: MultiAgentRun): Promise<boolean>;
  /** One agent turn on a task; gives the agent's result text. */
  runTask(task: AgentTask, signal: AbortSignal, onActivity: ActivityFn): Promise<string>;
  review(run: MultiAgentRun, signal: AbortSignal, onActivity: (label: string | undefined) => void): Promise<void>;
  /** One ordinary turn, when the request is not split. */
  single(): Promise<void>;
  onUpdate(run: MultiAgentRun): void;
}

const FINAL: ReadonlySet<RunStatus> = new Set(["done", "partial", "cancelled", "error", "single"]);

export function isFinalRunStatus(status: RunStatus): boolean {
  return FINAL.has(status);
}

export function abortError(): Error {
  const err = new Error("Interrotto");
  err.name = "AbortError";
  return err;
}

export function isAbortError(err: unknown): boolean {
  return err !== null && typeof err === "object" && (err as { name?: unknown }).name === "AbortError";
}

function copyTrace(trace: AgentTrace | undefined): AgentTrace | undefined {
  return trace && { steps: [...trace.steps], text: trace.text };
}

function copyTask(task: AgentTask): AgentTask {
  const copy: AgentTask = { ...task, area: [...task.area] };
  if (task.trace) copy.trace = copyTrace(task.trace);
  return copy;
}

/** A copy that shares nothing changeable with the run. */
export function copyRun(run: MultiAgentRun): MultiAgentRun {
  const copy: MultiAgentRun = { ...run, tasks: run.tasks.map(copyTask) };
  if (run.reviewer) copy.reviewer = { ...run.reviewer };
  if (run.trace) copy.trace = copyTrace(run.trace);
  return copy;
}

function setActivity(target: { activity?: string }, label: string | undefined): void {
  if (label === undefined || label === "") delete target.activity;
  else target.activity = label;
}

export async function runMultiAgent(deps: MultiAgentDeps, signal: AbortSignal): Promise<MultiAgentRun> {
  const run: MultiAgentRun = { status: "analyzing", tasks: [], startedAt: Date.now() };
  const aborted = (err?: unknown) => signal.aborted || isAbortError(err);

  const publish = () => {
    try {
      deps.onUpdate(copyRun(run));
    } catch {
      // A receiver failing to draw or store must not stop the agents.
    }
  };

  const finish = (status: RunStatus, extra: Partial<MultiAgentRun> = {}): MultiAgentRun => {
    run.status = status;
    run.endedAt = Date.now();
    delete run.activity;
    delete run.trace;
    Object.assign(run, extra);
    publish();
    return copyRun(run);
  };

  const cancel = (): MultiAgentRun => {
    const now = Date.now();
    for (const task of run.tasks) {
      if (task.status !== "waiting" && task.status !== "running") continue;
      task.status = "cancelled";
      delete task.activity;
      if (task.startedAt !== undefined) task.endedAt = now;
    }
    return finish("cancelled");
  };

  const single = async (reason: "notParallel" | "declined"): Promise<MultiAgentRun> => {
    const final = finish("single", { singleReason: reason });
    await deps.single();
    return final;
  };

  publish();

  // 1. The coordinator, asked once more when its answer holds no valid plan.
  const onCoordinator: ActivityFn = (label, trace) => {
    if (run.status !== "analyzing") return;
    setActivity(run, label);
    run.trace = copyTrace(trace);
    publish();
  };
  let plan: Plan | undefined;
  try {
    plan = parsePlan(await deps.analyze(signal, undefined, onCoordinator));
    if (!plan && !signal.aborted) plan = parsePlan(await deps.analyze(signal, planRetryText, onCoordinator));
  } catch (err) {
    return aborted(err) ? cancel() : finish("error", { error: errorMessage(err) });
  }
  if (aborted()) return cancel();
  if (!plan || !plan.parallel) return single("notParallel");

  // 2. The proposal.
  if (plan.contracts !== undefined) run.contracts = plan.contracts;
  run.tasks = plan.tasks.map((t) => ({ id: newId(), ...t, area: [...t.area], status: "waiting" }));
  run.status = "proposal";
  delete run.activity;
  delete run.trace;
  publish();
  let accepted: boolean;
  try {
    accepted = await deps.propose(copyRun(run));
  } catch (err) {
    if (aborted(err)) return cancel();
    throw err;
  }
  if (aborted()) return cancel();
  if (!accepted) {
    run.tasks = [];
    delete run.contracts;
    return single("declined");
  }

  // 3. The agents, at most four at a time and never two on overlapping areas.
  run.status = "running";
  publish();
  const inFlight = new Map<AgentTask, Promise<void>>();
  const start = (task: AgentTask) => {
    task.status = "running";
    task.startedAt = Date.now();
    publish();
    const onActivity: ActivityFn = (label, trace) => {
      if (task.status !== "running") return;
      setActivity(task, label);
      task.trace = copyTrace(trace);
      publish();
    };
    const settled = (async () => {
      try {
        const result = await deps.runTask(copyTask(task), signal, onActivity);
        task.status = "done";
        task.result = result;
      } catch (err) {
        if (aborted(err)) task.status = "cancelled";
        else {
          task.status = "error";
          task.error = errorMessage(err);
        }
      }
      delete task.activity;
      task.endedAt = Date.now();
      if (task.trace) task.trace = { steps: task.trace.steps, text: "" };
      publish();
      inFlight.delete(task);
    })();
    inFlight.set(task, settled);
  };
  while (!signal.aborted) {
    for (const task of pickRunnableTasks(run.tasks)) start(task);
    if (inFlight.size === 0) break;
    await Promise.race(inFlight.values());
  }
  await Promise.all(inFlight.values());
  if (aborted()) return cancel();
  if (!run.tasks.some((t) => t.status === "done")) {
    return finish("error", { error: messages.multi.noAgentDone });
  }

  // 4. The reviewer.
  run.status = "reviewing";
  const reviewer: ReviewerState = { status: "running", startedAt: Date.now() };
  run.reviewer = reviewer;
  publish();
  try {
    await deps.review(copyRun(run), signal, (label) => {
      if (reviewer.status !== "running") return;
      setActivity(reviewer, label);
      publish();
    });
    reviewer.status = aborted() ? "cancelled" : "done";
    delete reviewer.activity;
    reviewer.endedAt = Date.now();
  } catch (err) {
    reviewer.status = aborted(err) ? "cancelled" : "error";
    delete reviewer.activity;
    reviewer.endedAt = Date.now();
    return aborted(err) ? cancel() : finish("error", { error: errorMessage(err) });
  }
  if (aborted()) return cancel();
  return finish(run.tasks.every((t) => t.status === "done") ? "done" : "partial");
}
