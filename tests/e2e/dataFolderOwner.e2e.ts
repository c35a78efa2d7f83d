// One window per data folder in the real programs: a second windowed start hands over to the
// running window and ends, and a `pelmora run` job still works beside the window.
import { spawn } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, it } from "vitest";
import { startFakeOpenAI, textReply, type FakeOpenAI } from "../fake-openai";
import { buildDir, runLauncher, startUnderXvfb, stopGui, type RunningGui } from "../support/gui";

let fake: FakeOpenAI;
let gui: RunningGui;
let data: string;
let extra: Record<string, string>;

beforeAll(async () => {
  fake = await startFakeOpenAI();
  const probe = mkdtempSync(join(tmpdir(), "pelmora-owner-"));
  extra = {
    HOME: probe,
    XDG_DATA_HOME: join(probe, "data"),
    XDG_CACHE_HOME: join(probe, "cache"),
    XDG_CONFIG_HOME: join(probe, "config"),
  };
  data = join(probe, "data", "Pelmora");
  mkdirSync(data, { recursive: true, mode: 0o700 });
  writeFileSync(
    join(data, "config.json"),
    JSON.stringify({
      providers: [{ id: "fake", name: "Finto", baseUrl: fake.baseUrl, apiKey: "" }],
      defaultModel: "fake::fake-model",
    }),
  );
  gui = startUnderXvfb(join(buildDir, "pelmora-gui"), [], extra);
  const until = Date.now() + 60_000;
  while (!existsSync(join(data, "window.sock")) && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
});

afterAll(async () => {
  stopGui(gui);
  await gui.exited;
  await fake.close();
  rmSync(extra.HOME, { recursive: true, force: true });
});

/** `pelmora-gui` started again on the same data folder (no display: it must not need one). */
function secondStart(): Promise<{ code: number | null; stderr: string }> {
  const env: NodeJS.ProcessEnv = { ...process.env, ...extra };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(join(buildDir, "pelmora-gui"), [], { env, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr!.on("data", (d) => (stderr += String(d)));
  const guard = setTimeout(() => child.kill("SIGKILL"), 30_000);
  return new Promise((done) =>
    child.on("close", (code) => {
      clearTimeout(guard);
      done({ code, stderr });
    }),
  );
}

/** The running window's process: pelmora-gui with this test's HOME. */
function windowPid(): number | undefined {
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const comm = readFileSync(`/proc/${entry}/comm`, "latin1").trim();
      const environ = readFileSync(`/proc/${entry}/environ`, "latin1").split("\0");
      if (comm === "pelmora-gui" && environ.includes(`HOME=${extra.HOME}`)) return Number(entry);
    } catch {
      // the process ended meanwhile
    }
  }
  return undefined;
}

it("a second window on the same data folder shows the first one and ends", async () => {
  expect(statSync(join(data, "window.sock")).mode & 0o777).toBe(0o600);
  const second = await secondStart();
  expect(second).toEqual({ code: 0, stderr: "pelmora: Pelmora è già aperto: è stata mostrata la sua finestra.\n" });
  // The first window goes on.
  expect(gui.child.exitCode).toBeNull();
});

it("says why when the running window cannot be asked", async () => {
  // The window is stopped (it holds the lock but cannot answer): the second start waits a
  // bounded time and says so.
  const window = windowPid();
  expect(window).toBeDefined();
  process.kill(window!, "SIGSTOP");
  try {
    const second = await secondStart();
    expect(second.code).toBe(1);
    expect(second.stderr).toBe(
      "pelmora: Pelmora è già aperto con questa cartella dei dati, ma la finestra già aperta non ha risposto in tempo.\n",
    );
  } finally {
    process.kill(window!, "SIGCONT");
  }
}, 60_000);

it("a pelmora run job works beside the window", async () => {
  fake.reply("/chat/completions", textReply(["Fatto accanto alla finestra."]));
  const folder = mkdtempSync(join(extra.HOME, "work-"));
  const env: NodeJS.ProcessEnv = { ...process.env, ...extra };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const run = await runLauncher(["run", "Ciao"], folder, env);
  expect(run.stdout).toContain("Fatto accanto alla finestra.");
  expect(run.code).toBe(0);
});
