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
  pointName,
  pointsToTry,
  repeatCommand,
  sampleSeed,
  startKillPoints,
  type Call,
  type Effect,
  type KillPoint,
  type KillPoints,
  type NewFilePlan,
  type Round,
  unrepeatable,
} from "../support/killPoints";
import { mountScratch, scratchUnavailable, type Scratch, type ScratchKind } from "../support/scratchFs";
import { startGui, type GuiSession } from "../webkit/support/session";

const KILLS = Number(process.env.KILL_POINTS_SAMPLE ?? 3);
const FAULTS = 2; // of each kind
const FILE = "tests/e2e/nativeSaveCrashes.e2e.ts";
const LISTING = "flushes every byte before its name takes a file's place, and the folder after";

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

const WRITES = ["write", "pwrite64", "writev", "pwritev", "copy_file_range"];

/**
 * The durable order in one listed run: every byte written below the watched folders is
 * flushed (fsync of that file, or syncfs) before a rename or link that `promises` a file puts
 * it in place, and the last such placement is followed by a flush of its folder (or syncfs).
 * The journal of temporary names (data/temps) promises nothing.
 */
function orderFaults(calls: { call: Call; point: KillPoint | null }[], promises: (role: string) => boolean): string[] {
  const faults: string[] = [];
  const pending = new Map<string, string>(); // the file written → the write not yet flushed
  let lastPlacement: string | null = null;
  let flushedAfter = true;
  for (const { call: c, point } of calls) {
    if (!point || point.role.includes("/temps/")) continue;
    if (WRITES.includes(c.call)) pending.set(c.path, point.line);
    else if (c.call === "fsync" || c.call === "fdatasync") {
      pending.delete(c.path);
      flushedAfter = true;
    } else if (c.call === "syncfs") {
      pending.clear();
      flushedAfter = true;
    } else if ((c.call === "rename" || c.call === "link") && c.result === 0) {
      // A temporary name on the way places nothing yet.
      if (!promises(point.role) || /\.pelmora-tmp-/.test(c.path2)) continue;
      for (const write of pending.values()) faults.push(`${point.line} after ${write}, never flushed`);
      pending.clear();
      lastPlacement = point.line;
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
  /** The folders whose files are its points. */
  watched(f: Folders): Record<string, string>;
  /** Runs where the work folder is on a scratch file system too (its calls touch the work folder). */
  onWork?: boolean;
  /** The placements that promise a file (by default every one): see orderFaults. */
  promises?: (role: string) => boolean;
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
    watched: (f) => ({ work: f.work }),
    onWork: true,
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
    watched: (f) => ({ images: join(f.data, "images") }),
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
    watched: (f) => ({ images: join(f.data, "images") }),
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
    watched: (f) => ({ snapshots: join(f.data, "snapshots") }),
    onWork: true,
    // The copies are a snapshot only once its manifest names them.
    promises: (role) => /\/(manifest|folder)\.json$/.test(role),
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
    watched: (f) => ({ work: f.work }),
    onWork: true,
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
let harness: KillPoints;
const scratches: Scratch[] = [];

beforeAll(async () => {
  const home = mkdtempSync(join(tmpdir(), "pelmora-crashpoints-"));
  folders = { home, work: join(home, "lavoro"), data: join(home, "data", "Pelmora") };
  mkdirSync(folders.work);
  harness = await startKillPoints();
});

afterAll(async () => {
  await gui?.close();
  await harness?.close();
  for (const scratch of scratches) scratch.unmount();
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
  gui ??= await startGui({ home: folders.home, env: harness.env() });
  return gui;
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

/** Rounds tried for one point before the save counts as not reaching it this time. */
const ATTEMPTS = 3;

/**
 * One round at `point`: the folders as before the save, then the save broken there; after a
 * kill, once the program is gone. A round whose save did not reach the point (it took another
 * way) breaks nothing and is run again; null when it never did.
 */
async function roundAt(
  scenario: Scenario,
  plan: NewFilePlan,
  point: KillPoint,
  effect: Effect,
): Promise<{ round: Round<Outcome | null>; gui: GuiSession } | null> {
  for (let attempt = 1; attempt <= ATTEMPTS; attempt++) {
    const g = await session();
    await scenario.prepare(folders, g);
    const pid = g.pid();
    const save = () => Promise.race([scenario.save(folders, g), gone(pid).then(() => null)]);
    const round = await harness.breakAt(scenario.watched(folders), plan, pointName(point), effect, save);
    if (round.hit) {
      if (effect === "kill") await gone(pid);
      return { round, gui: g };
    }
    console.log(`${scenario.name}: ${pointName(point)} not reached (round ${attempt})`);
  }
  return null;
}

/**
 * Breaks points in the seed's order until `count` rounds landed, checking each; a failure
 * names the command that repeats its round.
 */
async function breakSample(
  scenario: Scenario,
  group: string,
  test: string,
  listing: { points: KillPoint[]; plan: NewFilePlan },
  effect: Effect,
  count: number,
  check: (round: Round<Outcome | null>, g: GuiSession) => Promise<void>,
): Promise<void> {
  expect(listing.points.length).toBeGreaterThan(0);
  const seed = sampleSeed(`${scenario.name} ${effect}`);
  let landed = 0;
  for (const point of pointsToTry(listing.points, seed)) {
    if (landed === count) break;
    const done = await roundAt(scenario, listing.plan, point, effect);
    if (!done) continue;
    landed++;
    console.log(`${scenario.name}: ${effect} at ${pointName(point)}`);
    try {
      await check(done.round, done.gui);
    } catch (err) {
      throw new Error(
        `${effect} at ${pointName(point)} (${point.line}): ${String(err)}\nrepeat: ${repeatCommand(FILE, group, LISTING, test, seed, point)}`,
        { cause: err },
      );
    }
  }
  expect(
    landed,
    `no point of the save was reached\nrepeat: ${repeatCommand(FILE, group, LISTING, test, seed)}`,
  ).toBeGreaterThan(0);
}

/** Where the work folder lies: the temporary folder, or a scratch file system of a kind the program meets. */
const PLACES: { name: string; kind?: ScratchKind }[] = [
  { name: "" },
  { name: " on ext2 without birth times", kind: "ext2" },
  { name: " on FAT without unnamed files", kind: "fat" },
];

for (const { label, place, scenario } of PLACES.flatMap((place) =>
  scenarios
    .filter((s) => !place.kind || s.onWork)
    .map((scenario) => ({ label: `${scenario.name}${place.name}`, place, scenario })),
))
  describe(label, () => {
    let listing: { points: KillPoint[]; plan: NewFilePlan } = { points: [], plan: {} };
    const name = `${scenario.name}${place.name}`;
    const reason = place.kind ? scratchUnavailable() : "";
    if (reason) console.warn(`${name}: skipped: ${reason}`);
    const test = reason ? it.skip : it;

    beforeAll(async () => {
      if (!place.kind || reason) return;
      const scratch = mountScratch(place.kind);
      scratches.push(scratch);
      // The work folder lies on the scratch file system from here on.
      folders.work = join(scratch.path, "lavoro");
      mkdirSync(folders.work);
    }, 120_000);

    test(
      LISTING,
      async () => {
        const g = await session();
        await scenario.prepare(folders, g);
        const listed = await harness.list(scenario.watched(folders), () => scenario.save(folders, g), {
          journal: place.kind === "fat",
        });
        expect(listed.outcome, String((listed.outcome as { error?: unknown }).error)).toMatchObject({ ok: true });
        expect(listed.outcome).toMatchObject({ value: { ok: true } });
        listing = listed;
        console.log(`${name}: ${listing.points.length} points: ${listing.points.map(pointName).join(", ")}`);
        expect(listing.points.length).toBeGreaterThan(0);
        expect(unrepeatable(listing.points.map(pointName)), "points named by an id of this run alone").toEqual([]);
        expect(orderFaults(listed.calls, scenario.promises ?? (() => true))).toEqual([]);
      },
      120_000,
    );

    const killTest = "a kill at any point leaves each file old or new, no temporary name, and a start cleans up";
    test(
      killTest,
      async () => {
        await breakSample(scenario, name, killTest, listing, "kill", KILLS, async () => {
          const again = await restart();
          await scenario.afterKill(folders, again);
        });
      },
      600_000,
    );

    test.each<Effect>(["ENOSPC", "EIO"])(
      "a call failing with %s at any point answers so and loses nothing",
      async (effect) => {
        const test = `a call failing with ${effect} at any point answers so and loses nothing`;
        await breakSample(scenario, name, test, listing, effect, FAULTS, async (round, g) => {
          expect(round.outcome.ok).toBe(true);
          const outcome = (round.outcome as { value: Outcome }).value;
          await scenario.afterFault(folders, outcome, g);
          expect([...temporaryNames(folders.work), ...temporaryNames(folders.data)]).toEqual([]);
        });
      },
      300_000,
    );
  });
