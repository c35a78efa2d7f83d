// The native saves of the real program, broken at every write, rename and flush: a text
// write in the work folder (`fs_write`), a byte write in the data folder
// (`data_write_bytes`, in one go and in pieces), a snapshot and a restore. For each, one traced run lists the
// points and proves the order (every byte a placement relies on is flushed before it, and
// the folder after it); then, for a sample of the points (seed printed), the program is
// killed there and started again, or the call fails there with ENOSPC or EIO. Afterwards
// every file is old or new (never torn or empty), no temporary name is left where the
// person can see it, a failure answered with a message that says so, and the snapshot
// still restores.
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  breakAt,
  injectedCall,
  killPoints,
  samplePoints,
  sampleSeed,
  traced,
  WRITE_RENAME_FLUSH,
  type Effect,
  type KillPoint,
  type Round,
} from "../support/killPoints";
import { startGui, type GuiSession } from "../webkit/support/session";

const KILLS = Number(process.env.KILL_POINTS_SAMPLE ?? 3);
const FAULTS = 2; // of each kind

interface Outcome {
  ok: boolean;
  value?: unknown;
  error?: string;
}

/** Calls a command from the page as the facade does: JSON arguments, or raw bytes with headers. */
function call(
  gui: GuiSession,
  name: string,
  args: object,
  raw?: { base64: string; headers: object },
): Promise<Outcome> {
  return gui.run<Outcome>(
    `const [name, args, raw] = arguments;
     const headers = raw ? { ...raw.headers, "content-type": "application/octet-stream" } : { "content-type": "application/json" };
     const body = raw ? Uint8Array.from(atob(raw.base64), (c) => c.charCodeAt(0)) : JSON.stringify(args);
     return (async () => {
       const r = await fetch("pelmora://localhost/__ipc/" + name, {
         method: "POST", headers: { ...headers, "x-pelmora-token": window.__PELMORA__.token }, body });
       const text = await r.text();
       if (r.headers.get("x-pelmora-error") !== null) return { ok: false, error: text };
       return { ok: true, value: text === "" ? null : JSON.parse(text) };
     })();`,
    name,
    args,
    raw ?? null,
  );
}

/**
 * Sends `text` as the page sends a large byte write: pieces of `pieceBytes` of one transfer,
 * each after the answer to the one before; a refused piece ends it with that refusal.
 */
function callInPieces(gui: GuiSession, path: string, text: string, pieceBytes: number): Promise<Outcome> {
  return gui.run<Outcome>(
    `const [path, text, pieceBytes] = arguments;
     const bytes = new TextEncoder().encode(text);
     const count = Math.ceil(bytes.length / pieceBytes);
     return (async () => {
       let text = "";
       for (let piece = 0; piece < count; piece++) {
         const headers = { path: encodeURIComponent(path), transfer: "crash", piece: String(piece) };
         if (piece === count - 1) headers.last = "1";
         const r = await fetch("pelmora://localhost/__ipc/data_write_bytes", {
           method: "POST",
           headers: { ...headers, "content-type": "application/octet-stream", "x-pelmora-token": window.__PELMORA__.token },
           body: bytes.subarray(piece * pieceBytes, (piece + 1) * pieceBytes) });
         text = await r.text();
         if (r.headers.get("x-pelmora-error") !== null) return { ok: false, error: text };
       }
       return { ok: true, value: text === "" ? null : JSON.parse(text) };
     })();`,
    path,
    text,
    pieceBytes,
  );
}

/** Resolves once the process is gone. */
async function gone(pid: number): Promise<void> {
  for (;;) {
    try {
      process.kill(pid, 0);
    } catch {
      return;
    }
    await new Promise((done) => setTimeout(done, 50));
  }
}

/** Every file below `dir` (names as the person sees them) with its text. */
function tree(dir: string, skip: (rel: string) => boolean = () => false): Record<string, string> {
  const out: Record<string, string> = {};
  const walk = (rel: string) => {
    for (const entry of readdirSync(join(dir, rel), { withFileTypes: true })) {
      const path = rel === "" ? entry.name : `${rel}/${entry.name}`;
      if (skip(path)) continue;
      if (entry.isDirectory()) walk(path);
      else if (entry.isFile()) out[path] = readFileSync(join(dir, path), "utf8");
    }
  };
  walk("");
  return out;
}

const TEMP_NAME = /(^|\/)\.pelmora-tmp-[0-9a-f]{16}$/;

/** Names of the temporary form below `dir`. */
const temporaryNames = (dir: string) => Object.keys(tree(dir)).filter((rel) => TEMP_NAME.test(rel));

/**
 * The durable order in one traced run: every byte written below the watched folders is
 * flushed (fsync of its descriptor, or syncfs) before a rename or link that `promises` a
 * file puts it in place, and the last such placement is followed by a flush of its folder
 * (or syncfs). The journal of temporary names (data/temps) promises nothing.
 */
function orderFaults(points: KillPoint[], promises: (line: string) => boolean): string[] {
  const faults: string[] = [];
  const pending = new Map<string, string>(); // descriptor and path → the write not yet flushed
  let lastPlacement: string | null = null;
  let flushedAfter = true;
  const target = (line: string, nth: number) => [...line.matchAll(/(\d+)<([^>]*)>/g)][nth];
  for (const { syscall, line } of points) {
    if (line.includes("/temps/")) continue;
    if (["write", "pwrite64", "writev", "copy_file_range"].includes(syscall)) {
      const fd = target(line, syscall === "copy_file_range" ? 1 : 0);
      if (fd) pending.set(`${fd[1]} ${fd[2]}`, line);
    } else if (syscall === "fsync" || syscall === "fdatasync") {
      const fd = target(line, 0);
      if (fd) pending.delete(`${fd[1]} ${fd[2]}`);
      flushedAfter = true;
    } else if (syscall === "syncfs") {
      pending.clear();
      flushedAfter = true;
    } else if (promises(line)) {
      for (const write of pending.values()) faults.push(`${line} after ${write}, never flushed`);
      pending.clear();
      lastPlacement = line;
      flushedAfter = false;
    }
  }
  if (lastPlacement && !flushedAfter) faults.push(`no folder flush after ${lastPlacement}`);
  return faults;
}

interface Folders {
  home: string;
  work: string;
  data: string;
}

interface Scenario {
  name: string;
  /** Puts the folders as they are before the save (the program may be running, idle). */
  prepare(f: Folders, gui: GuiSession): Promise<void>;
  save(f: Folders, gui: GuiSession): Promise<Outcome>;
  watched(f: Folders): string[];
  /**
   * Its calls run on whichever workers are free (a write in pieces), so a point's number on a
   * thread differs from round to round: a round counts when its injection lands on any call
   * that touches the watched folders.
   */
  spread?: boolean;
  /** The placements that promise a file (by default every one): see orderFaults. */
  promises?: (line: string) => boolean;
  /** After a kill at a point and a new start: the invariants. */
  afterKill(f: Folders, gui: GuiSession): Promise<void>;
  /** After a call failed at a point. */
  afterFault(f: Folders, outcome: Outcome, gui: GuiSession): Promise<void>;
}

const OLD = "la versione di prima\n".repeat(50);
const NEW = "la versione nuova, più lunga\n".repeat(80);

/** A file that is one of the two versions, never torn or empty. */
function oneOf(path: string, versions: string[]): void {
  const text = readFileSync(path, "utf8");
  expect(versions.includes(text), `${path} is torn: ${text.length} bytes`).toBe(true);
}

/** The restore's answer, to be given back as the confirmed lists. */
async function dryRun(gui: GuiSession, f: Folders): Promise<{ restored: string[]; deleted: string[] }> {
  const dry = await call(gui, "snapshot_restore", { root: f.work, chat: "c", id: "s", dryRun: true });
  if (!dry.ok) throw new Error(`dry run: ${dry.error}`);
  return dry.value as { restored: string[]; deleted: string[] };
}

const SNAPSHOT_FILES: Record<string, string> = {
  "a.txt": OLD,
  "b.txt": "b",
  "src/main.c": "int main(void) { return 0; }\n",
  "src/util/x.h": "#pragma once\n",
  "doc/leggimi.md": "# Leggimi\n",
};

/** Puts exactly `files` in the folder `root` (the folder itself stays: a restore knows it by its identity). */
function placeFiles(root: string, files: Record<string, string>): void {
  for (const name of readdirSync(root)) rmSync(join(root, name), { recursive: true, force: true });
  for (const [rel, text] of Object.entries(files)) {
    mkdirSync(join(root, rel, ".."), { recursive: true });
    writeFileSync(join(root, rel), text);
  }
}

/** The work folder after a turn changed it: two files edited, one removed, two added. */
const CHANGED: Record<string, string> = {
  ...SNAPSHOT_FILES,
  "a.txt": NEW,
  "src/main.c": "int main(void) { return 1; }\n",
  "nuovo.txt": "creato dal turno",
  "src/util/nuovo.h": "#define NUOVO\n",
};
delete CHANGED["b.txt"];

const scenarios: Scenario[] = [
  {
    name: "fs_write",
    async prepare(f) {
      placeFiles(f.work, { "note/a.txt": OLD, "altro.txt": "altro" });
    },
    save: (f, gui) => call(gui, "fs_write", { root: f.work, path: "note/a.txt", content: NEW }),
    watched: (f) => [f.work],
    async afterKill(f) {
      oneOf(join(f.work, "note/a.txt"), [OLD, NEW]);
      expect(readFileSync(join(f.work, "altro.txt"), "utf8")).toBe("altro");
    },
    async afterFault(f, outcome) {
      expect(outcome.ok).toBe(false);
      // Only a folder that could not be flushed leaves the new text, and the message says so.
      const text = readFileSync(join(f.work, "note/a.txt"), "utf8");
      if (text === NEW) expect(outcome.error).toMatch(/^Il file è stato scritto, ma la cartella non è stata salvata/);
      else expect(text).toBe(OLD);
    },
  },
  {
    name: "data_write_bytes",
    async prepare(f) {
      mkdirSync(join(f.data, "images"), { recursive: true });
      writeFileSync(join(f.data, "images/foto.bin"), OLD);
    },
    save: (_f, gui) =>
      call(
        gui,
        "data_write_bytes",
        {},
        {
          base64: Buffer.from(NEW).toString("base64"),
          headers: { path: encodeURIComponent("images/foto.bin") },
        },
      ),
    watched: (f) => [join(f.data, "images")],
    async afterKill(f) {
      oneOf(join(f.data, "images/foto.bin"), [OLD, NEW]);
    },
    async afterFault(f, outcome) {
      expect(outcome.ok).toBe(false);
      const text = readFileSync(join(f.data, "images/foto.bin"), "utf8");
      if (text === NEW) expect(outcome.error).toMatch(/^Il file è stato scritto, ma la cartella non è stata salvata/);
      else expect(text).toBe(OLD);
    },
  },
  {
    name: "data_write_bytes in pieces",
    async prepare(f) {
      mkdirSync(join(f.data, "images"), { recursive: true });
      writeFileSync(join(f.data, "images/grande.bin"), OLD);
    },
    save: (_f, gui) => callInPieces(gui, "images/grande.bin", NEW, 1024),
    spread: true,
    watched: (f) => [join(f.data, "images")],
    async afterKill(f) {
      oneOf(join(f.data, "images/grande.bin"), [OLD, NEW]);
    },
    async afterFault(f, outcome) {
      expect(outcome.ok).toBe(false);
      const text = readFileSync(join(f.data, "images/grande.bin"), "utf8");
      if (text === NEW) expect(outcome.error).toMatch(/^Il file è stato scritto, ma la cartella non è stata salvata/);
      else expect(text).toBe(OLD);
    },
  },
  {
    name: "snapshot_create",
    async prepare(f) {
      placeFiles(f.work, SNAPSHOT_FILES);
      rmSync(join(f.data, "snapshots/c/s"), { recursive: true, force: true });
    },
    save: (f, gui) => call(gui, "snapshot_create", { root: f.work, chat: "c", id: "s" }),
    watched: (f) => [join(f.data, "snapshots")],
    // The copies are a snapshot only once its manifest names them.
    promises: (line) => /"(manifest|folder)\.json"/.test(line),
    async afterKill(f, gui) {
      // Either no snapshot (no manifest) or a whole one that restores nothing.
      const dry = await call(gui, "snapshot_restore", { root: f.work, chat: "c", id: "s", dryRun: true });
      if (!dry.ok) expect(dry.error).toBe("Istantanea non trovata");
      else expect(dry.value).toEqual({ restored: [], deleted: [] });
    },
    async afterFault(f, outcome, gui) {
      expect(outcome.ok).toBe(false);
      expect(outcome.error).not.toBe("");
      await this.afterKill(f, gui);
    },
  },
  {
    name: "snapshot_restore",
    async prepare(f, gui) {
      placeFiles(f.work, SNAPSHOT_FILES);
      rmSync(join(f.data, "snapshots/c/s"), { recursive: true, force: true });
      const made = await call(gui, "snapshot_create", { root: f.work, chat: "c", id: "s" });
      expect(made.ok, made.error).toBe(true);
      placeFiles(f.work, CHANGED);
    },
    async save(f, gui) {
      const expected = JSON.stringify(await dryRun(gui, f));
      return call(gui, "snapshot_restore", { root: f.work, chat: "c", id: "s", dryRun: false, expected });
    },
    watched: (f) => [f.work],
    async afterKill(f, gui) {
      // Each file is the turn's version or the snapshot's; a file listed for removal is there
      // whole or gone; and the snapshot still puts the folder back.
      const now = tree(f.work);
      for (const [rel, text] of Object.entries(now)) {
        const versions = [CHANGED[rel], SNAPSHOT_FILES[rel]].filter((v) => v !== undefined);
        expect(versions.includes(text), `${rel}: ${text.length} bytes`).toBe(true);
      }
      const expected = JSON.stringify(await dryRun(gui, f));
      const again = await call(gui, "snapshot_restore", { root: f.work, chat: "c", id: "s", dryRun: false, expected });
      expect(again.ok, again.error).toBe(true);
      expect(tree(f.work)).toEqual(SNAPSHOT_FILES);
    },
    async afterFault(f, outcome, gui) {
      expect(outcome.ok).toBe(false);
      expect(outcome.error).toMatch(/^(Ripristino|Eliminazione)/);
      await this.afterKill(f, gui);
    },
  },
];

let folders: Folders;
let gui: GuiSession | undefined;

beforeAll(() => {
  const home = mkdtempSync(join(tmpdir(), "pelmora-crashpoints-"));
  folders = { home, work: join(home, "lavoro"), data: join(home, "data", "Pelmora") };
  mkdirSync(folders.work);
});

afterAll(async () => {
  await gui?.close();
  rmSync(folders.home, { recursive: true, force: true });
});

/** The running program, started again when a failed round left it dead. */
async function session(): Promise<GuiSession> {
  try {
    gui?.pid();
  } catch {
    await gui?.close();
    gui = undefined;
  }
  gui ??= await startGui({ home: folders.home });
  return gui;
}

/**
 * Calls made at once, so that idle workers wait when the tracer attaches: the save then runs
 * on a traced thread, not on one started for it.
 */
async function warm(g: GuiSession): Promise<void> {
  await Promise.all(Array.from({ length: 6 }, () => call(g, "data_dir", {})));
}

/** Starts the program again after a kill: nothing of the temporary form is left once it is up. */
async function restart(): Promise<GuiSession> {
  await gui?.close();
  gui = undefined;
  const started = await session();
  const deadline = Date.now() + 10_000;
  for (;;) {
    const left = [...temporaryNames(folders.work), ...temporaryNames(folders.data)];
    if (left.length === 0) return started;
    if (Date.now() > deadline) throw new Error(`temporary files left after a start: ${left.join(", ")}`);
    await new Promise((done) => setTimeout(done, 100));
  }
}

/** The round of a spread save, when its injection landed on one of the save's calls; throws (so the round is run again) when not. */
async function landedAnywhere<T>(scenario: Scenario, round: Round<T>): Promise<Round<T>> {
  const hit = injectedCall(round.log);
  if (hit !== null && killPoints(round.log, scenario.watched(folders)).some((p) => p.line === hit)) return round;
  // A kill that never came leaves the program up; the next attempt starts it afresh.
  await gui?.close();
  gui = undefined;
  throw new Error(`injection hit nothing of ${scenario.name}: ${hit ?? "no call"}`);
}

/**
 * One round: the folders as before the save, then the save with `effect` at `point`; after a
 * kill, once the program is gone. A save that ran on a worker started just for it (so not
 * traced) missed its point and is run again, at most twice more.
 */
async function roundAt(scenario: Scenario, point: KillPoint, effect: Effect) {
  for (let attempt = 1; ; attempt++) {
    const g = await session();
    await scenario.prepare(folders, g);
    const pid = g.pid();
    await warm(g);
    try {
      const save = () => Promise.race([scenario.save(folders, g), gone(pid).then(() => null)]);
      const round = scenario.spread
        ? await landedAnywhere(scenario, await traced(pid, WRITE_RENAME_FLUSH, save, { point, effect }))
        : await breakAt(pid, WRITE_RENAME_FLUSH, point, effect, save);
      if (effect === "kill") await gone(pid);
      return { round: round as Round<Outcome>, gui: g };
    } catch (err) {
      if (attempt === 3 || !String(err).includes("hit nothing")) throw err;
    }
  }
}

describe.each(scenarios)("$name", (scenario) => {
  let points: KillPoint[] = [];

  it("flushes every byte before its name takes a file's place, and the folder after", async () => {
    const g = await session();
    await scenario.prepare(folders, g);
    await warm(g);
    const round = await traced(g.pid(), WRITE_RENAME_FLUSH, () => scenario.save(folders, g));
    expect(round.outcome, String((round.outcome as { error?: unknown }).error)).toMatchObject({ ok: true });
    expect(round.outcome).toMatchObject({ value: { ok: true } });
    points = killPoints(round.log, scenario.watched(folders));
    expect(points.length).toBeGreaterThan(0);
    expect(orderFaults(points, scenario.promises ?? (() => true))).toEqual([]);
  }, 120_000);

  it("a kill at any point leaves each file old or new, no temporary name, and a start cleans up", async () => {
    expect(points.length).toBeGreaterThan(0);
    const sample = samplePoints(points, KILLS, sampleSeed(`${scenario.name} kills`));
    for (const point of sample) {
      await roundAt(scenario, point, "kill");
      const again = await restart();
      await scenario.afterKill(folders, again);
    }
  }, 600_000);

  it.each<Effect>(["ENOSPC", "EIO"])(
    "a call failing with %s at any point answers so and loses nothing",
    async (effect) => {
      expect(points.length).toBeGreaterThan(0);
      const sample = samplePoints(points, FAULTS, sampleSeed(`${scenario.name} ${effect}`));
      for (const point of sample) {
        const { round, gui: g } = await roundAt(scenario, point, effect);
        expect(round.outcome.ok).toBe(true);
        const outcome = (round.outcome as { value: Outcome }).value;
        await scenario.afterFault(folders, outcome, g);
        expect([...temporaryNames(folders.work), ...temporaryNames(folders.data)]).toEqual([]);
      }
    },
    300_000,
  );
});
