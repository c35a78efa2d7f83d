// Close-to-tray in the real shell under a private X server and a private session bus, with a
// panel's tray watcher that comes and goes: the window is hidden only while a tray can bring
// it back.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { buildDir } from "../support/gui";
import { startRemoteShell, type RemoteShell } from "../support/remoteShell";

/** A private session bus whose socket lives in the test's own folder. */
async function startBus(folder: string): Promise<{ address: string; daemon: ChildProcess }> {
  const daemon = spawn(
    "dbus-daemon",
    ["--session", "--nofork", "--print-address=1", `--address=unix:path=${join(folder, "bus")}`],
    { stdio: ["ignore", "pipe", "ignore"] },
  );
  let out = "";
  const address = await new Promise<string>((done, fail) => {
    daemon.stdout!.on("data", (d: Buffer) => {
      out += String(d);
      if (out.includes("\n")) done(out.split("\n")[0]);
    });
    daemon.on("exit", () => fail(new Error("dbus-daemon ended")));
  });
  return { address, daemon };
}

interface Watcher {
  /** The items that registered with this watcher, one entry per registration. */
  registered: string[];
  /** Ends the watcher; its name leaves the bus with it. */
  stop(): Promise<void>;
}

async function startWatcher(address: string): Promise<Watcher> {
  const child = spawn(join(buildDir, "pelmora-fake-sni-watcher"), [], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const registered: string[] = [];
  const exited = new Promise<void>((done) => child.on("exit", () => done()));
  let out = "";
  await new Promise<void>((done, fail) => {
    child.stdout!.on("data", (d: Buffer) => {
      out += String(d);
      const lines = out.split("\n");
      out = lines.pop()!;
      for (const line of lines) {
        if (line === "ready") done();
        if (line.startsWith("registered ")) registered.push(line.slice("registered ".length));
      }
    });
    void exited.then(() => fail(new Error("the watcher ended")));
  });
  return {
    registered,
    stop: async () => {
      child.kill("SIGTERM");
      await exited;
    },
  };
}

const folder = mkdtempSync(join(tmpdir(), "pelmora-tray-"));
let shell: RemoteShell | undefined;
let bus: ChildProcess | undefined;
const watchers: Watcher[] = [];

afterEach(async () => {
  shell?.stop();
  for (const watcher of watchers) await watcher.stop();
  bus?.kill("SIGTERM");
  if (shell) rmSync(shell.gui.home, { recursive: true, force: true });
  rmSync(folder, { recursive: true, force: true });
});

describe("close-to-tray", () => {
  it("hides the window only while a tray host is there, and registers each item once", async () => {
    const started = await startBus(folder);
    bus = started.daemon;
    const first = await startWatcher(started.address);
    watchers.push(first);
    shell = await startRemoteShell({ DBUS_SESSION_BUS_ADDRESS: started.address });
    const visible = async () => {
      const state = await shell!.call<{ exists: boolean; visible: boolean }>("test_window_state");
      expect(state.value?.exists).toBe(true);
      return state.value?.visible;
    };

    expect(await shell.call("set_close_to_tray", { on: true })).toEqual({ ok: true, value: null });
    await expect.poll(() => first.registered.length).toBe(1);
    await new Promise((done) => setTimeout(done, 1000));
    expect(first.registered).toHaveLength(1);

    // With the panel there, closing hides the window in the tray.
    await expect
      .poll(async () => {
        await shell!.call("test_close_main");
        return visible();
      })
      .toBe(false);

    // The panel exits while the window is hidden: the window comes back (minimised).
    await first.stop();
    watchers.length = 0;
    await expect.poll(visible).toBe(true);

    // No panel now: a close request leaves the window reachable.
    await shell.call("test_close_main");
    await new Promise((done) => setTimeout(done, 500));
    expect(await visible()).toBe(true);

    // A panel starts again: the item registers with it, once, and closing hides again.
    const second = await startWatcher(started.address);
    watchers.push(second);
    await expect.poll(() => second.registered.length).toBe(1);
    await expect
      .poll(async () => {
        await shell!.call("test_close_main");
        return visible();
      })
      .toBe(false);
    expect(second.registered).toHaveLength(1);

    expect(await shell.exit()).toBe(0);
  }, 120_000);
});
