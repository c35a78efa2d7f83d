// A data folder the program cannot write opens read-only: the notice on standard error and the
// window at work, whether config.json is there or not.
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, expect, it } from "vitest";
import { buildDir, startUnderXvfb, stopGui, type RunningGui } from "../support/gui";

const homes: string[] = [];
let gui: RunningGui | undefined;

afterEach(async () => {
  if (gui) {
    stopGui(gui);
    await Promise.race([gui.exited, new Promise((done) => setTimeout(done, 5_000))]);
    gui = undefined;
  }
  for (const home of homes.splice(0)) {
    // A folder left read-only by the test is made writable again to be removed.
    chmodSync(join(home, "data", "Pelmora"), 0o700);
    rmSync(home, { recursive: true, force: true });
  }
});

/**
 * The real program (with the page probe) on a data folder it cannot write. Root writes past a
 * folder's mode, so there the folder is mounted read-only in a mount namespace of the
 * program's own; anyone else gets it without write permission.
 */
function startReadOnly(home: string, data: string): RunningGui {
  const script = join(home, "probe.js");
  // The window is at work once the composer shows and the start-up failure screen does not.
  writeFileSync(script, 'return document.querySelector(".composer-field") ? "pronta" : "no";');
  const env = {
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    PELMORA_PROBE_SCRIPT: script,
    PELMORA_PROBE_TIMEOUT_MS: "30000",
  };
  const probe = join(buildDir, "pelmora-gui-probe");
  if (process.getuid?.() !== 0) {
    chmodSync(data, 0o500);
    return startUnderXvfb(probe, [], env);
  }
  const readOnly = 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$1"';
  return startUnderXvfb("unshare", ["--mount", "--propagation", "private", "sh", "-c", readOnly, data, probe], env);
}

it.each([
  { what: "with config.json", config: true },
  { what: "without config.json", config: false },
])("a read-only data folder $what opens with its notice", async ({ config }) => {
  const home = mkdtempSync(join(tmpdir(), "pelmora-readonly-"));
  homes.push(home);
  const data = join(home, "data", "Pelmora");
  mkdirSync(data, { recursive: true, mode: 0o700 });
  if (config) writeFileSync(join(data, "config.json"), JSON.stringify({ providers: [], defaultModel: "" }));
  gui = startReadOnly(home, data);
  const code = await Promise.race([gui.exited, new Promise((done) => setTimeout(() => done("late"), 90_000))]);
  const stdout = gui.stdout.join("");
  const stderr = gui.stderr.join("");
  expect(stderr).toContain(`La cartella dei dati ${data} è in sola lettura`);
  expect(stdout, stderr.slice(-2000)).toContain('PROBE-RESULT {"value":"pronta"');
  expect(code).toBe(0);
});
