// Crash points of a running program, found and hit with strace. The tracer attaches to the
// threads of a live process that do its file work (not the start-up, not the web processes),
// logs one set of system calls with their descriptors' paths, and the calls that touch a
// watched folder are the points. A second round attaches again with one injection: SIGKILL,
// or an error such as ENOSPC or EIO, at one point's call.
//
// strace counts a call for `when=N` per system call and per traced thread, so a point is a
// call's number among that thread's calls of that name. A round traces every candidate
// thread afresh, so the thread that runs the operation numbers its calls as it did in the
// first round, while the idle ones make none; the log of each round says where the
// injection really landed, and `breakAt` reports a round whose injection missed its point.
import { spawn, type ChildProcess } from "node:child_process";
import { readdirSync, readFileSync, realpathSync } from "node:fs";

/** The calls that write, rename or flush: every point where a crash or a failure matters. */
export const WRITE_RENAME_FLUSH = [
  "write",
  "pwrite64",
  "writev",
  "copy_file_range",
  "rename",
  "renameat",
  "renameat2",
  "linkat",
  "fsync",
  "fdatasync",
  "syncfs",
];

/** What a round does at its point. */
export type Effect = "kill" | "ENOSPC" | "EIO";

export interface KillPoint {
  /** The system call's name. */
  syscall: string;
  /** Its number among the calls of that name by its thread (from 1), as strace's `when` counts. */
  ordinal: number;
  /** Its line in the log, with random temporary names left as they were. */
  line: string;
}

export interface ThreadInfo {
  tid: number;
  /** The thread's name (/proc/…/comm). */
  comm: string;
}

export interface TraceOptions {
  syscalls: string[];
  /** One injection at one point, or none to enumerate. */
  inject?: { point: KillPoint; effect: Effect };
  /**
   * The threads to trace. By default every thread of the process named as the process is
   * (threads a program starts itself) other than the main one: library threads have names
   * of their own, and the main thread's wake-ups would number their writes first.
   */
  threads?: (thread: ThreadInfo, pid: number) => boolean;
  /** Ends the tracer at once (SIGKILL) when aborted: a round that outlived its bound. */
  signal?: AbortSignal;
}

export interface Trace {
  /** Stops the tracer (detaching from a live process) and gives its log. */
  stop(): Promise<string>;
}

function readComm(pid: number, tid: number): string | null {
  try {
    return readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim();
  } catch {
    return null;
  }
}

/** The threads of `pid` now. */
export function threadsOf(pid: number): ThreadInfo[] {
  const out: ThreadInfo[] = [];
  for (const name of readdirSync(`/proc/${pid}/task`)) {
    const comm = readComm(pid, Number(name));
    if (comm !== null) out.push({ tid: Number(name), comm });
  }
  return out;
}

const ownThreads = (thread: ThreadInfo, pid: number) =>
  thread.tid !== pid && thread.comm === (readComm(pid, pid) ?? "");

/** The strace expression that hits `point` with `effect`. */
export function injection(point: KillPoint, effect: Effect): string {
  const what = effect === "kill" ? "signal=KILL" : `error=${effect}`;
  return `inject=${point.syscall}:${what}:when=${point.ordinal}`;
}

/** Attaches strace to the chosen threads of `pid`; resolves once every one is attached. */
export async function attachTracer(pid: number, options: TraceOptions): Promise<Trace> {
  const choose = options.threads ?? ownThreads;
  const tids = threadsOf(pid)
    .filter((t) => choose(t, pid))
    .map((t) => t.tid);
  if (tids.length === 0) throw new Error(`no thread of ${pid} to trace`);
  const args = ["-y", "-s", "8", "-e", `trace=${options.syscalls.join(",")}`];
  if (options.inject) args.push("-e", injection(options.inject.point, options.inject.effect));
  for (const tid of tids) args.push("-p", String(tid));
  const child: ChildProcess = spawn("strace", args, {
    stdio: ["ignore", "ignore", "pipe"],
    signal: options.signal,
    killSignal: "SIGKILL",
  });
  child.on("error", () => {}); // an abort; the round that aborted tells why
  let log = "";
  const attached = new Set<number>();
  let onAttached: () => void = () => {};
  const allAttached = new Promise<void>((done) => (onAttached = done));
  child.stderr!.on("data", (d: Buffer) => {
    log += String(d);
    // A thread that ended meanwhile (an idle worker lets its thread go) cannot be attached:
    // strace says so and goes on with the others.
    for (const m of log.matchAll(/^strace: (?:Process (\d+) attached|attach: ptrace\(PTRACE_SEIZE, (\d+)\))/gm))
      attached.add(Number(m[1] ?? m[2]));
    if (tids.every((t) => attached.has(t))) onAttached();
  });
  const ended = new Promise<void>((done) => child.on("close", () => done()));
  const failed = ended.then(() => {
    throw new Error(`strace ended before attaching: ${log.slice(-2000)}`);
  });
  let timer: NodeJS.Timeout | undefined;
  const late = new Promise<never>((_, fail) => {
    timer = setTimeout(() => fail(new Error(`strace did not attach within 15 s: ${log.slice(-2000)}`)), 15_000);
  });
  try {
    await Promise.race([allAttached, failed, late]);
  } catch (err) {
    child.kill("SIGKILL");
    throw err;
  } finally {
    clearTimeout(timer);
  }
  void failed.catch(() => {});
  return {
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGINT");
      // Detaching waits for each tracee to stop; one that never does must not hold the round.
      const hard = setTimeout(() => {
        console.warn(`strace did not detach from ${pid} within 10 s: ended`);
        child.kill("SIGKILL");
      }, 10_000);
      await ended;
      clearTimeout(hard);
      return log;
    },
  };
}

interface LogCall {
  tid: number;
  syscall: string;
  line: string;
  /** The call was killed on entry ("= ?" and the thread's end), or answered an injected error. */
  injected: boolean;
}

/**
 * The calls of a log (strace's stderr; a line names its thread when several are traced), in order.
 * A call another thread's line cut in two ("<unfinished ...>", then "<... name resumed>") is put
 * back together: a call killed on entry ends only on its resumed line.
 */
function calls(log: string): LogCall[] {
  const out: LogCall[] = [];
  const open = new Map<number, LogCall>();
  const ended = (tail: string) => /\(INJECTED\)$/.test(tail) || /= \?$/.test(tail);
  for (const raw of log.split("\n")) {
    const resumed = /^(?:\[pid\s+(\d+)\]\s+)?<\.\.\. ([a-z0-9_]+) resumed>(.*)$/.exec(raw);
    if (resumed) {
      const tid = Number(resumed[1] ?? 0);
      const call = open.get(tid);
      if (call && call.syscall === resumed[2]) {
        call.line += (call.line.endsWith(",") ? " " : "") + resumed[3];
        call.injected = ended(raw);
      }
      open.delete(tid);
      continue;
    }
    const m = /^(?:\[pid\s+(\d+)\]\s+)?([a-z0-9_]+)\(/.exec(raw);
    if (!m) continue;
    const unfinished = / <unfinished \.\.\.>$/.exec(raw);
    const line = raw.slice(m[0].length - m[2].length - 1, unfinished ? unfinished.index : undefined);
    const call = { tid: Number(m[1] ?? 0), syscall: m[2], line, injected: !unfinished && ended(raw) };
    if (unfinished) open.set(call.tid, call);
    out.push(call);
  }
  return out;
}

function watchedBy(paths: string[]): (line: string) => boolean {
  const real = paths.map((p) => realpathSync(p).replace(/[.*+?^${}()|[\]\\]/g, "\\$&"));
  const pattern = new RegExp(`[<"](?:${real.join("|")})(?:[/>" ]|$)`);
  return (line) => pattern.test(line);
}

/** The calls of the log that touch a watched folder (or lie below one): the points. */
export function killPoints(log: string, watched: string[]): KillPoint[] {
  const watches = watchedBy(watched);
  const counts = new Map<string, number>();
  const out: KillPoint[] = [];
  for (const call of calls(log)) {
    const key = `${call.tid} ${call.syscall}`;
    const ordinal = (counts.get(key) ?? 0) + 1;
    counts.set(key, ordinal);
    if (watches(call.line)) out.push({ syscall: call.syscall, ordinal, line: call.line });
  }
  return out;
}

/** Where a round's injection landed: the call's line, or null when none happened. */
export function injectedCall(log: string): string | null {
  return calls(log).find((c) => c.injected)?.line ?? null;
}

/** Temporary names and descriptor numbers taken out, so two rounds' lines compare. */
export function pointShape(line: string): string {
  return line
    .replace(/\.pelmora-tmp-[0-9a-f]{16}/g, "TMP")
    .replace(/#\d+/g, "TMP")
    .replace(/\/proc\/self\/fd\/\d+/g, "/proc/self/fd/N")
    .replace(/\b\d+</g, "<")
    .replace(/\s+= .*$/, "");
}

/** A small seeded generator (mulberry32): the same seed, the same sample. */
function generator(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/**
 * The seed of this run's samples: KILL_POINTS_SEED when set, else a fresh one. It is printed
 * so a failing run can be repeated.
 */
export function sampleSeed(label: string): number {
  const given = process.env.KILL_POINTS_SEED;
  const seed = given ? Number(given) : Math.floor(Math.random() * 2 ** 31);
  console.log(`${label}: KILL_POINTS_SEED=${seed}`);
  return seed;
}

/** At most `count` of `items`, in their order, chosen with `seed`; all of them when few. */
export function samplePoints<T>(items: T[], count: number, seed: number): T[] {
  if (items.length <= count) return [...items];
  const random = generator(seed);
  const picked = new Set<number>();
  while (picked.size < count) picked.add(Math.floor(random() * items.length));
  return [...picked].sort((a, b) => a - b).map((i) => items[i]);
}

/** The outcome of an operation run under a tracer. */
export interface Round<T> {
  /** The operation's own outcome: its value, or what it threw (a program killed makes it throw). */
  outcome: { ok: true; value: T } | { ok: false; error: unknown };
  log: string;
}

/**
 * Runs `act` with the threads of `pid` traced, injecting `inject` when given. `exited`
 * settles when the program ends; the round waits for it after a kill.
 */
export async function traced<T>(
  pid: number,
  syscalls: string[],
  act: () => Promise<T>,
  inject?: { point: KillPoint; effect: Effect },
  threads?: TraceOptions["threads"],
  signal?: AbortSignal,
): Promise<Round<T>> {
  const trace = await attachTracer(pid, { syscalls, inject, threads, signal });
  let outcome: Round<T>["outcome"];
  try {
    outcome = { ok: true, value: await act() };
  } catch (error) {
    outcome = { ok: false, error };
  }
  const log = await trace.stop();
  return { outcome, log };
}

/**
 * Runs the round of `point` and checks that the injection hit that very call: a round that
 * missed (another call, or none) throws, naming both.
 */
export async function breakAt<T>(
  pid: number,
  syscalls: string[],
  point: KillPoint,
  effect: Effect,
  act: () => Promise<T>,
  threads?: TraceOptions["threads"],
): Promise<Round<T>> {
  const round = await traced(pid, syscalls, act, { point, effect }, threads);
  const hit = injectedCall(round.log);
  if (hit === null || pointShape(hit) !== pointShape(point.line)) {
    throw new Error(
      `injection ${injection(point, effect)} missed ${point.line}: hit ${hit ?? "nothing"}\n${round.log.slice(-3000)}`,
    );
  }
  return round;
}
