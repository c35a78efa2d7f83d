// The crash-point harness on a small program of its own: a save that writes a temporary
// file, flushes it and renames it over the target. Every point is found, each round's
// injection lands on its own call, and what a kill or a failure there leaves is what the
// order of those calls promises.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import { breakAt, injectedCall, killPoints, samplePoints, traced, WRITE_RENAME_FLUSH } from "../support/killPoints";

let folder: string;

beforeAll(() => {
  folder = mkdtempSync(join(tmpdir(), "pelmora-killpoints-"));
});

afterAll(() => rmSync(folder, { recursive: true, force: true }));

// Saves "new" over saved.txt once a line arrives on its input, then says how it went.
const SAVER = String.raw`
const fs = require("node:fs");
process.stdout.write("ready\n");
process.stdin.once("data", () => {
  try {
    const fd = fs.openSync(process.cwd() + "/saved.tmp", "w");
    fs.writeSync(fd, "new");
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    fs.renameSync(process.cwd() + "/saved.tmp", process.cwd() + "/saved.txt");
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
  const child = spawn(process.execPath, ["-e", SAVER], { cwd: folder, stdio: ["pipe", "pipe", "inherit"] });
  const ended = new Promise<void>((done) => child.on("close", () => done()));
  const line = () =>
    Promise.race([
      ended.then(() => ""),
      new Promise<string>((done) => child.stdout!.once("data", (d) => done(String(d).trim()))),
    ]);
  // Traced only once started, so that a round numbers the same calls as the first one.
  await line();
  return {
    child,
    async save() {
      child.stdin!.write("go\n");
      return line();
    },
  };
}

const mainThread = (t: { tid: number }, pid: number) => t.tid === pid;

it("finds every write, flush and rename of a save and hits each one", async () => {
  const first = await startSaver();
  const round = await traced(first.child.pid!, WRITE_RENAME_FLUSH, () => first.save(), undefined, mainThread);
  first.child.kill("SIGKILL");
  expect(round.outcome).toEqual({ ok: true, value: "ok" });
  expect(injectedCall(round.log)).toBeNull();
  const points = killPoints(round.log, [folder]);
  expect(points.map((p) => p.syscall)).toEqual(["write", "fsync", "rename"]);
  expect(samplePoints(points, 2, 7)).toHaveLength(2);
  expect(samplePoints(points, 5, 7)).toEqual(points);

  for (const point of points) {
    const saver = await startSaver();
    const killed = await breakAt(saver.child.pid!, WRITE_RENAME_FLUSH, point, "kill", () => saver.save(), mainThread);
    expect(killed.outcome).toEqual({ ok: true, value: "" });
    // Killed on entry: the call never ran, so the target is still the old one.
    expect(readFileSync(join(folder, "saved.txt"), "utf8")).toBe("old");

    const failing = await startSaver();
    const failed = await breakAt(
      failing.child.pid!,
      WRITE_RENAME_FLUSH,
      point,
      "EIO",
      () => failing.save(),
      mainThread,
    );
    failing.child.kill("SIGKILL");
    expect(failed.outcome).toEqual({ ok: true, value: "EIO" });
    expect(readFileSync(join(folder, "saved.txt"), "utf8")).toBe("old");
  }
  expect(readdirSync(folder).sort()).toEqual(["saved.tmp", "saved.txt"]);
}, 60_000);
