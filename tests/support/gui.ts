// Starting the real programs under a private X server for end-to-end tests.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { endXvfbGroup } from "./xvfbGroup";

export const buildDir = resolve(process.env.PELMORA_BUILD_DIR ?? "build");

export interface RunningGui {
  child: ChildProcess;
  stdout: string[];
  stderr: string[];
  exited: Promise<number | null>;
  home: string;
}

/**
 * A clean environment: XDG folders and HOME in a fresh temporary folder, or in `home` or the
 * HOME of `extra` when given (then no folder is made). The caller removes the home.
 */
export function privateEnv(
  extra: Record<string, string> = {},
  home = extra.HOME ?? mkdtempSync(join(tmpdir(), "pelmora-e2e-")),
): { env: NodeJS.ProcessEnv; home: string } {
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"),
    // Sound and other per-session clients fall back to folders in /tmp without one.
    XDG_RUNTIME_DIR: join(home, "run"),
    // Without a sound server the engine's sound reaches JACK, whose client library shares one
    // database in /dev/shm across the machine: a web process killed while it held that lock
    // (as crash and engine tests kill them) left every later sound, and the page playing it,
    // waiting for ever. The tests' sounds go nowhere instead.
    GST_PLUGIN_FEATURE_RANK: "jackaudiosink:NONE",
    ...extra,
  };
  mkdirSync(env.XDG_RUNTIME_DIR!, { recursive: true, mode: 0o700 });
  return { env, home };
}

/** Runs `program args` inside xvfb-run (a private display) and collects its output. */
export function startUnderXvfb(program: string, args: string[], extraEnv: Record<string, string> = {}): RunningGui {
  const { env, home } = privateEnv(extraEnv);
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn("xvfb-run", ["-a", "-s", "-screen 0 1400x900x24", program, ...args], {
    env,
    stdio: ["pipe", "pipe", "pipe"],
    detached: true,
  });
  const stdout: string[] = [];
  const stderr: string[] = [];
  child.stdout!.on("data", (d) => stdout.push(String(d)));
  child.stderr!.on("data", (d) => stderr.push(String(d)));
  const exited = new Promise<number | null>((done) => child.on("exit", (code) => done(code)));
  return { child, stdout, stderr, exited, home };
}

/** Ends the whole process group of a started program. */
export function stopGui(gui: RunningGui): void {
  endXvfbGroup(gui.child.pid);
}

export interface LauncherResult {
  code: number | null;
  stdout: string;
  stderr: string;
}

/** Runs `pelmora <args>` under xvfb-run in `cwd` and waits for its end (killed after 90 s). */
export function runLauncher(args: string[], cwd: string, env: NodeJS.ProcessEnv): Promise<LauncherResult> {
  const child = spawn("xvfb-run", ["-a", join(buildDir, "pelmora"), ...args], {
    cwd,
    env,
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  let stdout = "";
  let stderr = "";
  child.stdout!.on("data", (d) => (stdout += String(d)));
  child.stderr!.on("data", (d) => (stderr += String(d)));
  const guard = setTimeout(() => endXvfbGroup(child.pid), 90_000);
  return new Promise((done) =>
    child.on("close", (code) => {
      clearTimeout(guard);
      done({ code, stdout, stderr });
    }),
  );
}
