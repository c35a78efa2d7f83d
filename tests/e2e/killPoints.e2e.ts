// The crash-point harness on a small program of its own: a save that writes a temporary file,
// flushes it and renames it over the target, made by Node's thread pool (each call on whichever
// worker is free). Every point is found and named by the file it touches, the same in every
// run; each round's break lands on its own call, whatever thread makes it; and what a kill or a
// failure there leaves is what the order of those calls promises.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import { pointName, startKillPoints, type KillPoints } from "../support/killPoints";

let folder: string;
let harness: KillPoints;

beforeAll(async () => {
  folder = mkdtempSync(join(tmpdir(), "pelmora-killpoints-"));
  harness = await startKillPoints();
});

afterAll(async () => {
  await harness.close();
  rmSync(folder, { recursive: true, force: true });
});

// Saves "new" over saved.txt once a line arrives on its input (each call awaited, so they run
// one after the other on the pool's threads), then says how it went.
const SAVER = String.raw`
const fs = require("node:fs/promises");
process.stdout.write("ready\n");
process.stdin.once("data", async () => {
  try {
    const file = await fs.open(process.cwd() + "/saved.tmp", "w");
    await file.write("new");
    await file.write(" text");
    await file.sync();
    await file.close();
    await fs.rename(process.cwd() + "/saved.tmp", process.cwd() + "/saved.txt");
    await (await fs.open(process.cwd(), "r")).sync();
    process.stdout.write("ok\n");
  } catch (e) {
    process.stdout.write(e.code + "\n");
  }
});
`;

interface Saver {
  child: ChildProcess;
  /** Sends the line and resolves with the saver's answer ("" when it died). */
  save(): Promise<string>;
}

async function startSaver(): Promise<Saver> {
  writeFileSync(join(folder, "saved.txt"), "old");
  rmSync(join(folder, "saved.tmp"), { force: true });
  const child = spawn(process.execPath, ["-e", SAVER], {
    cwd: folder,
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, ...harness.env("node") },
  });
  const ended = new Promise<void>((done) => child.on("close", () => done()));
  const line = () =>
    Promise.race([
      ended.then(() => ""),
      new Promise<string>((done) => child.stdout!.once("data", (d) => done(String(d).trim()))),
    ]);
  await line();
  return {
    child,
    async save() {
      child.stdin!.write("go\n");
      return line();
    },
  };
}

const folders = () => ({ work: folder });

it("names every call of a save by the file it touches, the same in every run", async () => {
  const names: string[][] = [];
  for (let run = 0; run < 3; run++) {
    const saver = await startSaver();
    const listing = await harness.list(folders(), () => saver.save());
    saver.child.kill("SIGKILL");
    expect(listing.outcome).toEqual({ ok: true, value: "ok" });
    names.push(listing.points.map(pointName));
  }
  expect(names[0]).toEqual([
    "work/saved.txt create#1",
    "work/saved.txt write#1",
    "work/saved.txt write#2",
    "work/saved.txt fsync#1",
    "work/saved.txt rename#1",
    "work/ fsync#1",
  ]);
  expect(names[1]).toEqual(names[0]);
  expect(names[2]).toEqual(names[0]);
}, 60_000);

it("hits each point on its own call, whichever thread makes it", async () => {
  const first = await startSaver();
  const listing = await harness.list(folders(), () => first.save());
  first.child.kill("SIGKILL");
  for (const point of listing.points) {
    const name = pointName(point);
    const saver = await startSaver();
    const killed = await harness.breakAt(folders(), listing.plan, name, "kill", () => saver.save());
    expect(killed.hit && pointName(killed.hit.point), name).toBe(name);
    expect(killed.outcome).toEqual({ ok: true, value: "" });
    // Killed before the call ran: until the rename the target is the old one.
    const text = readFileSync(join(folder, "saved.txt"), "utf8");
    expect(text, name).toBe(point.call === "fsync" && point.role === "work/" ? "new text" : "old");

    const failing = await startSaver();
    const failed = await harness.breakAt(folders(), listing.plan, name, "EIO", () => failing.save());
    failing.child.kill("SIGKILL");
    expect(failed.hit && pointName(failed.hit.point), name).toBe(name);
    expect(failed.outcome, name).toEqual({ ok: true, value: "EIO" });
  }
}, 120_000);
