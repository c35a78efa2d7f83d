// The multi-agent engine: a coordinator plans, the user accepts, agents work on their tasks
// in parallel (never two on overlapping areas), a reviewer joins the work. The engine knows
// nothing of chats: every stage is a callback, and each change of the run is published as a
// copy that the receiver may keep.
import { newId } from "../storage/dataJson";
import { messages } from "../texts/index";
import { parsePlan, pickRunnableTasks, planRetryText, type Plan } from "./multiAgentPlan";

import { errorMessage, isAbortError } from "../backend/errors";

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

/** What a run carries from stage to stage. */
interface RunState {
  readonly deps: MultiAgentDeps;
  readonly signal: AbortSignal;
  /** The run as it grows; receivers only ever see copies. */
  readonly run: MultiAgentRun;
  /** The coordinator's plan that splits the work, once it gave one. */
  parallel?: Extract<Plan, { parallel: true }>;
}

/** A stage's end of the run, or undefined when the next stage goes on. */
type StageEnd = MultiAgentRun | undefined;

function isAborted(state: RunState, err?: unknown): boolean {
  return state.signal.aborted || isAbortError(err);
}

function publish(state: RunState): void {
  try {
    state.deps.onUpdate(copyRun(state.run));
  } catch {
    // A receiver failing to draw or store must not stop the agents.
  }
}

function finish(state: RunState, status: RunStatus, extra: Partial<MultiAgentRun> = {}): MultiAgentRun {
  const { run } = state;
  run.status = status;
  run.endedAt = Date.now();
  delete run.activity;
  delete run.trace;
  Object.assign(run, extra);
  publish(state);
  return copyRun(run);
}

function cancel(state: RunState): MultiAgentRun {
  const now = Date.now();
  for (const task of state.run.tasks) {
    if (task.status !== "waiting" && task.status !== "running") continue;
    task.status = "cancelled";
    delete task.activity;
    if (task.startedAt !== undefined) task.endedAt = now;
  }
  return finish(state, "cancelled");
}

async function runSingle(state: RunState, reason: "notParallel" | "declined"): Promise<MultiAgentRun> {
  const final = finish(state, "single", { singleReason: reason });
  await state.deps.single();
  return final;
}

/** 1. The coordinator, asked once more when its answer holds no valid plan. */
async function coordinate(state: RunState): Promise<StageEnd> {
  const { deps, signal, run } = state;
  const onCoordinator: ActivityFn = (label, trace) => {
    if (run.status !== "analyzing") return;
    setActivity(run, label);
    run.trace = copyTrace(trace);
    publish(state);
  };
  let plan: Plan | undefined;
  try {
    plan = parsePlan(await deps.analyze(signal, undefined, onCoordinator));
    if (!plan && !signal.aborted) plan = parsePlan(await deps.analyze(signal, planRetryText, onCoordinator));
  } catch (err) {
    return isAborted(state, err) ? cancel(state) : finish(state, "error", { error: errorMessage(err) });
  }
  if (isAborted(state)) return cancel(state);
  if (!plan || !plan.parallel) return runSingle(state, "notParallel");
  state.parallel = plan;
  return undefined;
}

/** 2. The proposal: the plan's tasks shown, the person accepts or runs one agent. */
async function proposePlan(state: RunState): Promise<StageEnd> {
  const { run } = state;
  const plan = state.parallel!;
  if (plan.contracts !== undefined) run.contracts = plan.contracts;
  run.tasks = plan.tasks.map((t) => ({ id: newId(), ...t, area: [...t.area], status: "waiting" }));
  run.status = "proposal";
  delete run.activity;
  delete run.trace;
  publish(state);
  let accepted: boolean;
  try {
    accepted = await state.deps.propose(copyRun(run));
  } catch (err) {
    if (isAborted(state, err)) return cancel(state);
    throw err;
  }
  if (isAborted(state)) return cancel(state);
  if (accepted) return undefined;
  run.tasks = [];
  delete run.contracts;
  return runSingle(state, "declined");
}

/** One agent on its task; settles when the task has, whatever its end. */
async function runAgent(state: RunState, task: AgentTask): Promise<void> {
  task.status = "running";
  task.startedAt = Date.now();
  publish(state);
  const onActivity: ActivityFn = (label, trace) => {
    if (task.status !== "running") return;
    setActivity(task, label);
    task.trace = copyTrace(trace);
    publish(state);
  };
  try {
    const result = await state.deps.runTask(copyTask(task), state.signal, onActivity);
    task.status = "done";
    task.result = result;
  } catch (err) {
    if (isAborted(state, err)) task.status = "cancelled";
    else {
      task.status = "error";
      task.error = errorMessage(err);
    }
  }
  delete task.activity;
  task.endedAt = Date.now();
  if (task.trace) task.trace = { steps: task.trace.steps, text: "" };
  publish(state);
}

/** 3. The agents, at most four at a time and never two on overlapping areas. */
async function runAgents(state: RunState): Promise<StageEnd> {
  const { run, signal } = state;
  run.status = "running";
  publish(state);
  const inFlight = new Map<AgentTask, Promise<void>>();
  while (!signal.aborted) {
    for (const task of pickRunnableTasks(run.tasks)) {
      inFlight.set(
        task,
        runAgent(state, task).then(() => void inFlight.delete(task)),
      );
    }
    if (inFlight.size === 0) break;
    await Promise.race(inFlight.values());
  }
  await Promise.all(inFlight.values());
  if (isAborted(state)) return cancel(state);
  if (!run.tasks.some((t) => t.status === "done")) return finish(state, "error", { error: messages.multi.noAgentDone });
  return undefined;
}

/** 4. The reviewer joins the agents' work. */
async function review(state: RunState): Promise<MultiAgentRun> {
  const { run } = state;
  run.status = "reviewing";
  const reviewer: ReviewerState = { status: "running", startedAt: Date.now() };
  run.reviewer = reviewer;
  publish(state);
  try {
    await state.deps.review(copyRun(run), state.signal, (label) => {
      if (reviewer.status !== "running") return;
      setActivity(reviewer, label);
      publish(state);
    });
    reviewer.status = isAborted(state) ? "cancelled" : "done";
    delete reviewer.activity;
    reviewer.endedAt = Date.now();
  } catch (err) {
    reviewer.status = isAborted(state, err) ? "cancelled" : "error";
    delete reviewer.activity;
    reviewer.endedAt = Date.now();
    return isAborted(state, err) ? cancel(state) : finish(state, "error", { error: errorMessage(err) });
  }
  if (isAborted(state)) return cancel(state);
  return finish(state, run.tasks.every((t) => t.status === "done") ? "done" : "partial");
}

/** Runs the stages in turn until one ends the run; gives the final run. */
export async function runMultiAgent(deps: MultiAgentDeps, signal: AbortSignal): Promise<MultiAgentRun> {
  const state: RunState = { deps, signal, run: { status: "analyzing", tasks: [], startedAt: Date.now() } };
  publish(state);
  return (await coordinate(state)) ?? (await proposePlan(state)) ?? (await runAgents(state)) ?? (await review(state));
}
