// The page's long tasks, measured in the real engine. WebKit has no long-task entries
// (PerformanceObserver "longtask"), so a heartbeat of zero timers in the page notes every stretch
// in which its thread was held, on the wall clock the test shares with it. A machine loaded by
// other work holds the web process back on its own, so the web process's main thread is watched
// meanwhile through the kernel's figures for it (/proc/PID/task/PID/schedstat: the time it ran
// on a processor, and the time it waited, runnable, for one), sampled by a thread of the test's
// own. A stretch's own time, what the page's work held, is the smaller of two bounds that never
// count less than that work: the stretch less the wait for a processor seen inside it, and the
// processor time the thread used between the samples around it.
import { readFileSync } from "node:fs";
import { Worker } from "node:worker_threads";
import { groupMembers } from "../../support/xvfbGroup";
import type { GuiSession } from "./session";

/** Stretches shorter than this are not kept (the heartbeat's own timer clamp is 4 ms). */
const NOTED_MS = 20;
const SAMPLE_MS = 2;
/** A sample this soon after a stretch still reads only the wait that ended it. */
const LATE_SAMPLE_MS = 6;

export interface Stretch {
  /** On the shared wall clock (performance.timeOrigin + performance.now()), in ms. */
  start: number;
  /** How long the page's thread was away from the heartbeat. */
  wall: number;
  /** The part of it the thread spent waiting, runnable, for a processor (as far as seen). */
  waited: number;
  /** Processor time the thread used from the sample before the stretch to the one after. */
  ran: number;
  /** What the page's own work held: the smaller of `wall - waited` and `ran`. */
  own: number;
}

export interface TaskReport {
  /** The stretch whose own time is the longest (zeros when none was noted). */
  longest: Stretch;
  /** Every stretch noted, in order. */
  stretches: Stretch[];
}

export interface TaskWatch {
  stop(): Promise<TaskReport>;
}

/**
 * Statements a test's script puts around its own work in the page (handing the page a large
 * input, say) while the heartbeat runs: the stretches that overlap it are not the page's.
 */
export const TEST_OWN_START = "const __ownStart = performance.now();";
export const TEST_OWN_END =
  "window.__beat.own.push([performance.timeOrigin + __ownStart, performance.now() - __ownStart]);";

/** One reading of a thread: [time in ms, ns run, ns waited]. */
type Sample = [number, number, number];

// The sampler runs on a thread of its own, so the test's driving does not space its readings.
const SAMPLER = `
const { parentPort, workerData } = require("node:worker_threads");
const { readFileSync } = require("node:fs");
const { pids, every, flag } = workerData;
const stop = new Int32Array(flag);
const samples = Object.fromEntries(pids.map((pid) => [pid, []]));
let started = false;
while (Atomics.load(stop, 0) === 0) {
  const at = performance.timeOrigin + performance.now();
  for (const pid of pids) {
    try {
      const [ran, waited] = readFileSync("/proc/" + pid + "/task/" + pid + "/schedstat", "utf8").split(" ");
      samples[pid].push([at, Number(ran), Number(waited)]);
    } catch {}
  }
  if (!started) parentPort.postMessage("started");
  started = true;
  Atomics.wait(stop, 0, 0, every);
}
parentPort.postMessage(samples);`;

/** The main thread of each web process of the session (its id is the process's). */
export function webProcesses(gui: GuiSession): number[] {
  return groupMembers(gui.group)
    .filter(({ pid }) => {
      try {
        return readFileSync(`/proc/${pid}/comm`, "utf8").trim().startsWith("WebKitWebProces");
      } catch {
        return false;
      }
    })
    .map(({ pid }) => pid);
}

/**
 * The run-queue wait of a thread during [start, end]. The kernel adds a wait to the figure when
 * the thread gets a processor again, which ends the stretch; so the figure is read at the first
 * sample after the stretch when one came soon after it, and otherwise at the last one inside
 * (which may leave some of the wait out, never adds any).
 */
function waitedWithin(samples: Sample[], start: number, end: number): number {
  const first = samples.find(([at]) => at >= start);
  const after = samples.find(([at]) => at >= end);
  const last = after && after[0] - end <= LATE_SAMPLE_MS ? after : samples.findLast(([at]) => at <= end);
  if (!first || !last || last[0] <= first[0]) return 0;
  return (last[2] - first[2]) / 1e6;
}

/** Processor time from the last sample before `start` to the first after `end` (at least all of it). */
function ranAround(samples: Sample[], start: number, end: number): number {
  const before = samples.findLast(([at]) => at <= start);
  const after = samples.find(([at]) => at >= end);
  if (!before || !after) return Infinity;
  return (after[1] - before[1]) / 1e6;
}

function measured(start: number, wall: number, samples: Sample[]): Stretch {
  const waited = waitedWithin(samples, start, start + wall);
  const ran = ranAround(samples, start, start + wall);
  return { start, wall, waited, ran, own: Math.min(wall - waited, ran) };
}

/** Starts the heartbeat in the page and the sampling of its thread. */
export async function watchPageTasks(gui: GuiSession): Promise<TaskWatch> {
  const pids = webProcesses(gui);
  if (pids.length === 0) throw new Error("no web process found for the session");
  const flag = new SharedArrayBuffer(4);
  const sampler = new Worker(SAMPLER, { eval: true, workerData: { pids, every: SAMPLE_MS, flag } });
  const started = new Promise((resolve, reject) => {
    sampler.once("message", resolve);
    sampler.once("error", reject);
  });
  const sampled = started.then(
    () =>
      new Promise<Record<number, Sample[]>>((resolve, reject) => {
        sampler.once("message", resolve);
        sampler.once("error", reject);
      }),
  );
  const endSampler = async () => {
    const stop = new Int32Array(flag);
    Atomics.store(stop, 0, 1);
    Atomics.notify(stop, 0);
    try {
      return await sampled;
    } finally {
      await sampler.terminate();
    }
  };
  try {
    await started;
    await gui.run(`
      const beat = { on: true, last: performance.now(), stretches: [], own: [] };
      window.__beat = beat;
      const tick = () => {
        const at = performance.now();
        if (at - beat.last >= ${NOTED_MS}) beat.stretches.push([performance.timeOrigin + beat.last, at - beat.last]);
        beat.last = at;
        if (beat.on) setTimeout(tick, 0);
      };
      setTimeout(tick, 0);`);
  } catch (err) {
    await endSampler();
    throw err;
  }
  return {
    async stop() {
      const noted = gui.run<{ stretches: [number, number][]; own: [number, number][] }>(
        `window.__beat.on = false; return { stretches: window.__beat.stretches, own: window.__beat.own };`,
      );
      // The sampler ends whether or not the page answers.
      const samples = await noted.then(endSampler, async (err: unknown) => {
        await endSampler();
        throw err;
      });
      // Were there several web processes, the one whose measure is the longest is the page's.
      const { stretches: all, own: tests } = await noted;
      const testsOwn = ([start, wall]: [number, number]) =>
        tests.some(([from, length]) => start < from + length && from < start + wall);
      const stretches = all
        .filter((stretch) => !testsOwn(stretch))
        .map(([start, wall]) =>
          pids.map((pid) => measured(start, wall, samples[pid] ?? [])).reduce((a, b) => (b.own > a.own ? b : a)),
        );
      const longest = stretches.reduce<Stretch>((a, b) => (b.own > a.own ? b : a), {
        start: 0,
        wall: 0,
        waited: 0,
        ran: 0,
        own: 0,
      });
      return { longest, stretches };
    },
  };
}

/** One line for the test output: the longest stretch, what the machine's load took of it, the next ones. */
export function describeReport(what: string, report: TaskReport): string {
  const { wall, waited, ran, own } = report.longest;
  const others = report.stretches
    .filter((s) => s !== report.longest)
    .map((s) => Math.round(s.own))
    .sort((a, b) => b - a)
    .slice(0, 5);
  return (
    `${what}: longest page task ${Math.round(own)} ms (${Math.round(wall)} ms on the clock, ` +
    `${Math.round(waited)} ms of it waiting for a processor, ${Math.round(ran)} ms of processor time ` +
    `around it); next: ${others.join(", ") || "none"}`
  );
}
