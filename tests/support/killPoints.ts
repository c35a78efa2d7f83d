// Crash points of a program under test, found and hit through a shim preloaded into it
// (native/e2e/kill_points_shim.c, built as libpelmora-kill-points.so). While the harness has it
// armed, every call of the program that changes a file below a watched folder (a creation, a
// write, a flush, a rename, a link, a removal, a new folder) is told here before it runs, one at
// a time across all its threads, and waits for the word: go on, die (SIGKILL before the call
// runs), or fail with ENOSPC or EIO instead of running.
//
// A point is named by what it touches, not by the thread that makes it: the file's place below
// its watched folder ("data/chats/chat-nota.json"), the call, and its number among the calls of
// that name on that file ("fsync#2"). A new file counts as the file it becomes (the name its
// first rename or link gives it; a folder's own flush is "data/chats/"), so the writes and the
// flush of a temporary file belong to the record it replaces. One run of a save lists its
// points; a round then breaks the save at one point, naming each call as it comes: a new file is
// taken for the one the listing's new file of the same rank in that folder became. The same
// save thus gives the same names in every run, a seed picks the same points, and a round hits
// its point every time the save reaches it.
import { createHash } from "node:crypto";
import { closeSync, mkdtempSync, openSync, realpathSync, rmSync, symlinkSync, writeFileSync, writeSync } from "node:fs";
import { createServer, type Server, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { buildDir } from "./gui";

export type Effect = "kill" | "ENOSPC" | "EIO";

const ERRNO: Record<Exclude<Effect, "kill">, number> = { ENOSPC: 28, EIO: 5 };

/** One call the program told, in the order its calls ran. */
export interface Call {
  seq: number;
  /** The connection (one per process of the program). */
  process: number;
  tid: number;
  /** create, write, pwrite64, writev, pwritev, copy_file_range, ftruncate, fsync, fdatasync, syncfs, rename, link, unlink, mkdir. */
  call: string;
  path: string;
  /** A rename's or link's new name. */
  path2: string;
  /** "tmpfile", "excl" for creations, "dir" for a folder's flush or removal. */
  flags: string;
  /** What it returned (-errno on failure); absent for a call killed or failed by the harness. */
  result?: number;
  /** The file a creation's descriptor holds. */
  made?: string;
}

export interface KillPoint {
  /** What the call touches, below its watched folder ("data/chats/index.json", "work/", "data (file system)"). */
  role: string;
  call: string;
  /** Its number among the calls of that name on that role, from 1. */
  ordinal: number;
  /** The call as the shim told it, for messages. */
  line: string;
}

/** "data/chats/index.json fsync#2". */
export const pointName = (p: Pick<KillPoint, "role" | "call" | "ordinal">): string =>
  `${p.role} ${p.call}#${p.ordinal}`;

/** The watched folders by label ("data", "work"), as given; the shim sees their real paths. */
export type Folders = Record<string, string>;

/** For each folder (its role), the roles of the new files made there, in the order they were made. */
export type NewFilePlan = Record<string, string[]>;

const unescape = (text: string) => text.replace(/\\(.)/g, (_, c: string) => (c === "t" ? "\t" : c === "n" ? "\n" : c));

/** A call's line as the shim tells it ("c seq tid call path path2 flags"). */
export function parseCall(line: string, process = 0): Call | null {
  const f = line.split("\t");
  if (f[0] !== "c" || f.length < 7) return null;
  return {
    seq: Number(f[1]),
    process,
    tid: Number(f[2]),
    call: f[3],
    path: unescape(f[4]),
    path2: unescape(f[5]),
    flags: f[6],
  };
}

export const describeCall = (c: Call): string =>
  `${c.call}(${c.path}${c.path2 ? ` → ${c.path2}` : ""}${c.flags ? `, ${c.flags}` : ""})${c.result === undefined ? "" : ` = ${c.result}`}`;

/** The real path of `path`, which may not exist yet (a folder the save makes). */
function realPath(path: string): string {
  try {
    return realpathSync(path);
  } catch {
    const parent = dirname(path);
    return parent === path ? path : join(realPath(parent), basename(path));
  }
}

const deleted = (path: string) => path.replace(/ \(deleted\)$/, "");

/** The program's temporary names (files/file_ops.h). */
const TEMP_NAME = /\/\.pelmora-tmp-[0-9a-f]{16}$/;

/**
 * Parts of a role that differ from run to run, with what stands for them: a process's journal
 * of temporary names and a temporary name itself; a caller adds its own (random ids).
 */
export type Aliases = [RegExp, string][];
const OWN_ALIASES: Aliases = [
  [/\/temps\/[^/]+$/, "/temps/<journal>"],
  [/\.pelmora-tmp-[0-9a-f]{16}/g, "<temp>"],
];

/**
 * Names calls as they come. With a plan (from a listing) a new file is named at once by its
 * rank in its folder; without one (the listing itself) by what it became, once known: call
 * `names()` after the last call.
 */
export class Namer {
  private readonly roots: [string, string][];
  /** New files by the path their descriptor shows, with their role (known or to come). */
  private readonly newFiles = new Map<string, { role: string | null; folder: string; rank: number }>();
  private readonly made = new Map<string, number>(); // new files made so far, by folder role
  private readonly counts = new Map<string, number>();
  private readonly pending: {
    call: Call;
    file?: { role: string | null; folder: string; rank: number };
    own: string | null;
  }[] = [];
  /** The creations of this run, in order: folder role and the new file's entry. */
  private readonly creations: { folder: string; file: { role: string | null; folder: string; rank: number } }[] = [];

  private readonly aliases: Aliases;

  constructor(
    folders: Folders,
    private readonly plan?: NewFilePlan,
    aliases: Aliases = [],
  ) {
    // The innermost folder names a path (a knowledge base's own folder inside the data folder).
    this.roots = Object.entries(folders)
      .map(([label, path]): [string, string] => [label, realPath(path)])
      .sort((a, b) => b[1].length - a[1].length);
    this.aliases = [...OWN_ALIASES, ...aliases];
  }

  /** The role of a path below a watched folder ("label/rel"), a folder's ending in "/"; null outside. */
  roleOf(path: string, folder = false): string | null {
    const clean = deleted(path);
    for (const [label, root] of this.roots) {
      let role: string | null = null;
      if (clean === root) role = `${label}/`;
      else if (clean.startsWith(`${root}/`)) role = `${label}/${clean.slice(root.length + 1)}${folder ? "/" : ""}`;
      if (role !== null) return this.aliases.reduce((r, [pattern, alias]) => r.replace(pattern, alias), role);
    }
    return null;
  }

  private rootLabel(path: string): string | null {
    const role = this.roleOf(path);
    return role === null ? null : role.slice(0, role.indexOf("/"));
  }

  /** Names one call as it comes: its point, or null when it touches no watched file. */
  take(call: Call): KillPoint | null {
    const own = this.ownRole(call);
    if (own === undefined) {
      this.pending.push({ call, own: null });
      return null;
    }
    const file = this.fileOf(call);
    const role = file ? (file.role ?? null) : own;
    this.pending.push({ call, file, own });
    if (role === null) return null; // named by names() once what it became is known
    return this.count(role, call);
  }

  /** The result of the last call told (a creation's new file, a placement's new name). */
  settle(call: Call): void {
    if (call.call === "create" && call.made && call.result !== undefined && call.result >= 0) {
      const entry = this.pending.find((p) => p.call === call)?.file;
      if (entry) this.newFiles.set(deleted(call.made), entry);
    }
    if ((call.call === "rename" || call.call === "link") && call.result === 0) {
      const key = deleted(call.path);
      const moved = this.newFiles.get(key);
      if (!moved) return;
      this.newFiles.delete(key);
      // A temporary name on the way (an unnamed file named before it replaces a file) is not
      // what the file becomes: it is followed to its next name.
      if (TEMP_NAME.test(call.path2)) this.newFiles.set(deleted(call.path2), moved);
      else if (moved.role === null) moved.role = this.roleOf(call.path2);
    }
  }

  /**
   * Every call's point in order (the listing's, once all are told): a new file never placed is
   * "<folder>/<new file N>".
   */
  names(): (KillPoint | null)[] {
    this.counts.clear();
    return this.pending.map(({ call, file, own }) => {
      const role = file ? (file.role ?? `${file.folder}<new file ${file.rank}>`) : own;
      return role === null ? null : this.count(role, call);
    });
  }

  /** Which roles the new files of each folder took, in order: the plan of later rounds. */
  newFilePlan(): NewFilePlan {
    const plan: NewFilePlan = {};
    for (const { folder, file } of this.creations)
      (plan[folder] ??= []).push(file.role ?? `${file.folder}<new file ${file.rank}>`);
    return plan;
  }

  private count(role: string, call: Call): KillPoint {
    const key = `${role} ${call.call}`;
    const ordinal = (this.counts.get(key) ?? 0) + 1;
    this.counts.set(key, ordinal);
    return { role, call: call.call, ordinal, line: describeCall(call) };
  }

  /** The role a call has by its own paths (undefined when it touches nothing watched). */
  private ownRole(call: Call): string | null | undefined {
    if (call.call === "syncfs") {
      const label = this.rootLabel(call.path);
      return label === null ? undefined : `${label} (file system)`;
    }
    const path = call.call === "rename" || call.call === "link" ? call.path2 : call.path;
    const role = this.roleOf(path, call.flags === "dir" || call.call === "mkdir");
    return role === null ? undefined : role;
  }

  /** The new file a call acts on (a creation makes one), if any. */
  private fileOf(call: Call): { role: string | null; folder: string; rank: number } | undefined {
    if (call.call === "create") {
      const folderPath = call.flags === "tmpfile" ? call.path : dirname(call.path);
      const folder = this.roleOf(folderPath, true) ?? "";
      const rank = (this.made.get(folder) ?? 0) + 1;
      this.made.set(folder, rank);
      const planned = this.plan?.[folder]?.[rank - 1];
      // Without a plan a named new file is itself until a rename says otherwise.
      const entry = { role: planned ?? (this.plan ? `${folder}<new file ${rank}>` : null), folder, rank };
      this.creations.push({ folder, file: entry });
      return entry;
    }
    if (call.call === "rename" || call.call === "link") return this.newFiles.get(deleted(call.path));
    return this.newFiles.get(deleted(call.path));
  }
}

/** An id made anew in each run (a UUID): a name holding one is not found again by the next run. */
const RUN_ID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/i;

/** The names a later run could not ask for again: their aliases are missing. */
export const unrepeatable = (names: string[]): string[] => names.filter((name) => RUN_ID.test(name));

/** A point's hash under a seed: the sample is the points of smallest hash, the same by name in every run. */
function rank(seed: number, name: string): string {
  return createHash("sha256").update(`${seed}\n${name}`).digest("hex");
}

/** The points in the order a seed takes them (each name once). */
export function seedOrder(points: KillPoint[], seed: number): KillPoint[] {
  const byName = new Map(points.map((p) => [pointName(p), p]));
  return [...byName.entries()].sort(([a], [b]) => (rank(seed, a) < rank(seed, b) ? -1 : 1)).map(([, p]) => p);
}

/** The seed of this run: KILL_POINTS_SEED when set, else a fresh one; printed so a run repeats. */
export function sampleSeed(label: string): number {
  const given = process.env.KILL_POINTS_SEED;
  const seed = given ? Number(given) : Math.floor(Math.random() * 2 ** 31);
  console.log(`${label}: KILL_POINTS_SEED=${seed}`);
  return seed;
}

/**
 * The points to break, in order: KILL_POINT alone when set (a repeated failure), else the
 * seed's order; a caller takes from it until enough rounds landed.
 */
export function pointsToTry(points: KillPoint[], seed: number): KillPoint[] {
  const only = process.env.KILL_POINT;
  if (only) {
    const found = points.find((p) => pointName(p) === only);
    return [found ?? { ...parsePointName(only), line: "(from KILL_POINT)" }];
  }
  return seedOrder(points, seed);
}

export function parsePointName(name: string): Pick<KillPoint, "role" | "call" | "ordinal"> {
  const m = /^(.*) ([a-z0-9_]+)#(\d+)$/.exec(name);
  if (!m) throw new Error(`not a point name: ${name}`);
  return { role: m[1], call: m[2], ordinal: Number(m[3]) };
}

/**
 * The one command that repeats a round: the seed, the point (without one, the seed's whole
 * sample), and the tests (`listing` lists the points, `test` breaks them, both of the describe
 * `group`).
 */
export function repeatCommand(
  file: string,
  group: string,
  listing: string,
  test: string,
  seed: number,
  point?: KillPoint,
): string {
  const quote = (s: string) => `'${s.replace(/'/g, "'\\''")}'`;
  const regex = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return (
    `KILL_POINTS_SEED=${seed} ${point ? `KILL_POINT=${quote(pointName(point))} ` : ""}` +
    `npx vitest run -c vitest.e2e.config.ts ${file} -t ${quote(`^${regex(group)} (${regex(listing)}|${regex(test)})$`)}`
  );
}

/** What one run under the harness gave. */
export interface Round<T> {
  /** The action's own outcome: its value, or what it threw (a program killed makes it throw). */
  outcome: { ok: true; value: T } | { ok: false; error: unknown };
  /** Every call told, with its point (null for calls of nothing watched). */
  calls: { call: Call; point: KillPoint | null }[];
  /** The call broken, when the round broke one. */
  hit: { call: Call; point: KillPoint } | null;
}

interface Session {
  namer: Namer;
  calls: { call: Call; point: KillPoint | null }[];
  decide(point: KillPoint | null): string;
  hit: Round<unknown>["hit"];
}

/** The harness of one test file: the socket the shim talks to and the switch that arms it. */
export interface KillPoints {
  /** The environment a program under test is started with. */
  env(program?: string): Record<string, string>;
  /** Runs `act` with the shim armed and every call going on; the calls are named afterwards. */
  list<T>(folders: Folders, act: () => Promise<T>, options?: ListOptions): Promise<Listing<T>>;
  /** Runs `act` breaking the save at `target` (a point's name) with `effect`. */
  breakAt<T>(
    folders: Folders,
    plan: NewFilePlan,
    target: string,
    effect: Effect,
    act: () => Promise<T>,
    aliases?: Aliases,
  ): Promise<Round<T>>;
  close(): Promise<void>;
}

export interface ListOptions {
  /** Keeps the journal of temporary names (data/temps) among the points (by default it is left out). */
  journal?: boolean;
  aliases?: Aliases;
}

export interface Listing<T> {
  outcome: Round<T>["outcome"];
  points: KillPoint[];
  plan: NewFilePlan;
  /** Every call told, in order, with its point (null for calls of nothing watched). */
  calls: { call: Call; point: KillPoint | null }[];
}

/** The shim library in the build. */
export const SHIM = join(buildDir, "libpelmora-kill-points.so");

const isJournal = (p: KillPoint) => p.role.includes("/temps/<journal>");

export async function startKillPoints(): Promise<KillPoints> {
  const dir = mkdtempSync(join(tmpdir(), "pelmora-killpoints-"));
  const socketPath = join(dir, "s");
  const switchPath = join(dir, "armed");
  // LD_PRELOAD splits its list at spaces and colons, and a clone may sit under a folder whose
  // name holds either: the loader is handed a name in the temporary folder instead.
  const shim = join(dir, "kill-points.so");
  symlinkSync(SHIM, shim);
  writeFileSync(switchPath, "0");
  const switchFd = openSync(switchPath, "r+");
  const arm = (on: boolean) => writeSync(switchFd, on ? "1" : "0", 0);
  let session: Session | null = null;
  let connections = 0;
  const sockets = new Set<Socket>();
  const server: Server = createServer((socket) => {
    const process = ++connections;
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    socket.on("error", () => {});
    let buffer = "";
    let last: Call | null = null;
    socket.on("data", (chunk) => {
      buffer += String(chunk);
      for (let end = buffer.indexOf("\n"); end >= 0; end = buffer.indexOf("\n")) {
        const line = buffer.slice(0, end);
        buffer = buffer.slice(end + 1);
        if (line.startsWith("r\t")) {
          const [, , result, made] = line.split("\t");
          if (last) {
            last.result = Number(result);
            if (made) last.made = unescape(made);
            session?.namer.settle(last);
          }
          continue;
        }
        const call = parseCall(line, process);
        if (!call) continue;
        last = call;
        if (!session) {
          socket.write("g\n");
          continue;
        }
        const point = session.namer.take(call);
        session.calls.push({ call, point });
        const word = session.decide(point);
        if (word !== "g" && point) session.hit = { call, point };
        socket.write(`${word}\n`);
      }
    });
  });
  await new Promise<void>((done) => server.listen(socketPath, done));

  async function run<T>(s: Session, act: () => Promise<T>): Promise<Round<T>["outcome"]> {
    session = s;
    arm(true);
    try {
      return { ok: true, value: await act() };
    } catch (error) {
      return { ok: false, error };
    } finally {
      arm(false);
      session = null;
    }
  }

  return {
    env(program = "pelmora-gui") {
      return {
        LD_PRELOAD: shim,
        PELMORA_KILL_POINTS_PROGRAM: program,
        PELMORA_KILL_POINTS_SOCKET: socketPath,
        PELMORA_KILL_POINTS_SWITCH: switchPath,
        // Everything below the system's temporary folder: each test names its own folders.
        PELMORA_KILL_POINTS_WATCH: realpathSync(tmpdir()),
      };
    },
    async list(folders, act, options = {}) {
      const namer = new Namer(folders, undefined, options.aliases);
      const s: Session = { namer, calls: [], decide: () => "g", hit: null };
      const outcome = await run(s, act);
      const named = namer.names();
      const points = named.filter((p): p is KillPoint => p !== null && (options.journal || !isJournal(p)));
      const calls = s.calls.map(({ call }, i) => ({ call, point: named[i] ?? null }));
      return { outcome, points, plan: namer.newFilePlan(), calls };
    },
    async breakAt(folders, plan, target, effect, act, aliases) {
      const s: Session = {
        namer: new Namer(folders, plan, aliases),
        calls: [],
        hit: null,
        decide(point) {
          if (s.hit || !point || pointName(point) !== target) return "g";
          return effect === "kill" ? "k" : `e ${ERRNO[effect]}`;
        },
      };
      const outcome = await run(s, act);
      return { outcome, calls: s.calls, hit: s.hit } as Round<never>;
    },
    async close() {
      for (const socket of sockets) socket.destroy();
      await new Promise<void>((done) => server.close(() => done()));
      closeSync(switchFd);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
