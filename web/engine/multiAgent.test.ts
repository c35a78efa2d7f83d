import { describe, expect, it } from "vitest";
import { abortError } from "../backend/errors";
import { isFinalRunStatus, runMultiAgent, type AgentTask, type MultiAgentDeps, type MultiAgentRun } from "./multiAgent";
import { planRetryText } from "./multiAgentPlan";

interface Pending {
  resolve: (text: string) => void;
  reject: (err: unknown) => void;
}

const plan = (...areas: string[][]) =>
  JSON.stringify({
    parallel: true,
    contracts: "regole",
    tasks: areas.map((area, i) => ({ title: `T${i}`, instructions: `fai ${i}`, area })),
  });

/** Deps whose agent turns stay open until the test settles them. */
function harness(answers: string[], overrides: Partial<MultiAgentDeps> = {}) {
  const updates: MultiAgentRun[] = [];
  const extras: (string | undefined)[] = [];
  const agents = new Map<string, Pending>();
  let singles = 0;
  let reviewed: MultiAgentRun | undefined;
  let waiters: (() => void)[] = [];
  const deps: MultiAgentDeps = {
    analyze: async (_signal, extra) => {
      extras.push(extra);
      const answer = answers.shift();
      if (answer === undefined) throw new Error("nessuna risposta");
      return answer;
    },
    propose: async () => true,
    runTask: (task: AgentTask, signal) =>
      new Promise<string>((resolve, reject) => {
        agents.set(task.title, { resolve, reject });
        signal.addEventListener("abort", () => reject(abortError()));
        for (const wake of waiters) wake();
        waiters = [];
      }),
    review: async (run) => {
      reviewed = run;
    },
    single: async () => {
      singles++;
    },
    onUpdate: (run) => updates.push(run),
    ...overrides,
  };
  /** Resolves once the named agents have started. */
  const started = async (...titles: string[]) => {
    while (!titles.every((t) => agents.has(t))) await new Promise<void>((wake) => waiters.push(wake));
  };
  return { deps, updates, extras, agents, started, singles: () => singles, reviewed: () => reviewed };
}

const statuses = (run: MultiAgentRun) => run.tasks.map((t) => `${t.title}:${t.status}`);

describe("runMultiAgent", () => {
  it("asks once more after an answer without JSON, then falls back to one agent", async () => {
    const h = harness(["Non so.", '```json\n{"parallel": false}\n```']);
    const run = await runMultiAgent(h.deps, new AbortController().signal);
    expect(h.extras).toEqual([undefined, planRetryText]);
    expect(run).toMatchObject({ status: "single", singleReason: "notParallel", tasks: [] });
    expect(run.endedAt).toBeGreaterThanOrEqual(run.startedAt);
    expect(h.singles()).toBe(1);
    expect(h.updates[0].status).toBe("analyzing");
  });

  it.each([
    ["a coordinator failure", () => Promise.reject(new Error("rete giù")), { status: "error", error: "rete giù" }],
    ["no plan twice", async () => "boh", { status: "single", singleReason: "notParallel" }],
  ])("%s", async (_, analyze, want) => {
    const h = harness([], { analyze });
    expect(await runMultiAgent(h.deps, new AbortController().signal)).toMatchObject(want);
  });

  it("declining empties the plan and runs one ordinary turn", async () => {
    const h = harness([plan(["a"], ["b"])], { propose: async (run) => (expect(run.status).toBe("proposal"), false) });
    const run = await runMultiAgent(h.deps, new AbortController().signal);
    expect(run).toMatchObject({ status: "single", singleReason: "declined", tasks: [] });
    expect(run.contracts).toBeUndefined();
    expect(h.singles()).toBe(1);
    expect(h.updates.find((u) => u.status === "proposal")?.tasks).toHaveLength(2);
  });

  it("runs four agents at once, starts the fifth when one settles, and ends partial after a failure", async () => {
    const h = harness([plan(["a"], ["b"], ["c"], ["d"], ["e"], ["A/x"])]);
    const done = runMultiAgent(h.deps, new AbortController().signal);
    await h.started("T0", "T1", "T2", "T3");
    expect(h.agents.size).toBe(4);
    h.agents.get("T2")!.reject(new Error("modello stanco"));
    await h.started("T4");
    // T5's area lies inside T0's (letter case ignored): it waits for T0.
    expect(h.agents.has("T5")).toBe(false);
    for (const t of ["T1", "T3", "T4"]) h.agents.get(t)!.resolve(`ok ${t}`);
    await new Promise((r) => setTimeout(r, 10));
    expect(h.agents.has("T5")).toBe(false);
    h.agents.get("T0")!.resolve("");
    await h.started("T5");
    h.agents.get("T5")!.resolve("fine");
    const run = await done;
    expect(run.status).toBe("partial");
    expect(statuses(run)).toEqual(["T0:done", "T1:done", "T2:error", "T3:done", "T4:done", "T5:done"]);
    expect(run.tasks[2].error).toBe("modello stanco");
    expect(run.reviewer).toMatchObject({ status: "done" });
    expect(h.reviewed()?.status).toBe("reviewing");
    expect(isFinalRunStatus(run.status)).toBe(true);
    // Every update is a copy of its own.
    const withTasks = h.updates.filter((u) => u.tasks.length > 0);
    expect(new Set(withTasks.map((u) => u.tasks[0])).size).toBe(withTasks.length);
  });

  it("ends in error when no agent finished", async () => {
    const h = harness([plan(["a"], ["b"])], {
      runTask: async (task) => {
        throw new Error(`fallito ${task.title}`);
      },
    });
    const run = await runMultiAgent(h.deps, new AbortController().signal);
    expect(run).toMatchObject({ status: "error", error: "Nessun agente ha completato il suo compito." });
    expect(run.reviewer).toBeUndefined();
  });

  it("a stop while agents run cancels running and waiting tasks", async () => {
    const stop = new AbortController();
    const h = harness([plan(["a"], ["a/b"])]);
    const done = runMultiAgent(h.deps, stop.signal);
    await h.started("T0");
    stop.abort();
    const run = await done;
    expect(run.status).toBe("cancelled");
    expect(statuses(run)).toEqual(["T0:cancelled", "T1:cancelled"]);
    expect(run.tasks[0].endedAt).toBeDefined();
    expect(run.tasks[1].endedAt).toBeUndefined();
  });

  it("a stop while the reviewer runs keeps done tasks done", async () => {
    const stop = new AbortController();
    const h = harness([plan(["a"], ["b"])], {
      runTask: async () => "ok",
      review: (_run, signal, onActivity) => {
        onActivity("Legge a");
        stop.abort();
        return Promise.reject(signal.aborted ? abortError() : new Error("?"));
      },
    });
    const run = await runMultiAgent(h.deps, stop.signal);
    expect(run.status).toBe("cancelled");
    expect(statuses(run)).toEqual(["T0:done", "T1:done"]);
    expect(run.reviewer).toMatchObject({ status: "cancelled" });
    expect(run.reviewer?.activity).toBeUndefined();
    expect(h.updates.some((u) => u.reviewer?.activity === "Legge a")).toBe(true);
  });

  it("a proposal failure reaches the caller; a stop during the proposal cancels", async () => {
    const failing = harness([plan(["a"], ["b"])], { propose: () => Promise.reject(new Error("card rotta")) });
    await expect(runMultiAgent(failing.deps, new AbortController().signal)).rejects.toThrow("card rotta");
    const stop = new AbortController();
    const stopped = harness([plan(["a"], ["b"])], { propose: () => (stop.abort(), Promise.reject(abortError())) });
    const run = await runMultiAgent(stopped.deps, stop.signal);
    expect(run.status).toBe("cancelled");
    expect(statuses(run)).toEqual(["T0:cancelled", "T1:cancelled"]);
  });
});
