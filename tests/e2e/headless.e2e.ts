// `pelmora run` end to end: the real launcher starts the real windowed program hidden under
// a private X server, its page runs the task against the fake provider, and the terminal
// sees the answer, the progress and the exit code. There is no session bus, as on a server:
// nothing the run started (buses included) may outlive it.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chunk, eventsReply, streamReply, textReply, type FakeOpenAI, toolCallReply } from "../fake-openai";
import { buildDir, runLauncher, type LauncherResult } from "../support/gui";
import { startProviderHome, type ProviderHome } from "../support/providerHome";

let provider: ProviderHome;
let fake: FakeOpenAI;
let env: NodeJS.ProcessEnv;
let home: string;

beforeAll(async () => {
  provider = await startProviderHome(["DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"]);
  ({ fake, env, home } = provider);
});

afterAll(() => provider?.close());

/** Live processes whose environment holds the test's HOME (but xvfb-run's, unless asked). */
function leftovers(withXvfb = false): string[] {
  const found: string[] = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const environ = readFileSync(`/proc/${entry}/environ`, "latin1").split("\0");
      const comm = readFileSync(`/proc/${entry}/comm`, "latin1").trim();
      const harness = !withXvfb && /^(xvfb-run|Xvfb|xauth)$/.test(comm);
      if (environ.includes(`HOME=${home}`) && !harness) found.push(`${entry}:${comm}`);
    } catch {
      // the process ended meanwhile
    }
  }
  return found;
}

/**
 * The socket files in /tmp of the display an X server runs, found from the sockets it holds; a
 * server killed outright leaves them behind.
 */
function displaySockets(pid: number): string[] {
  const inodes = new Set<string>();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const link = readlinkSync(`/proc/${pid}/fd/${fd}`);
      const inode = /^socket:\[(\d+)\]$/.exec(link)?.[1];
      if (inode) inodes.add(inode);
    } catch {
      // closed meanwhile
    }
  }
  const files: string[] = [];
  for (const line of readFileSync("/proc/net/unix", "latin1").split("\n").slice(1)) {
    const fields = line.trim().split(/\s+/);
    if (/^\/tmp\/\.X11-unix\/X\d+$/.test(fields[7] ?? "") && inodes.has(fields[6])) files.push(fields[7]);
  }
  return files;
}

/** The leftovers: none once they have gone, else those still there 10 s (a hang's margin) after `since`. */
async function leftoversAfter(since = Date.now(), withXvfb = false): Promise<string[]> {
  for (;;) {
    const left = leftovers(withXvfb);
    if (left.length === 0 || Date.now() - since >= 10_000) return left;
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** Runs `pelmora run <args>` in a fresh work folder under xvfb-run and waits for its end. */
function pelmoraRun(args: string[], files: Record<string, string> = {}): Promise<LauncherResult & { folder: string }> {
  const folder = mkdtempSync(join(home, "work-"));
  for (const [name, text] of Object.entries(files)) writeFileSync(join(folder, name), text);
  return runLauncher(["run", ...args], folder, env).then((r) => ({ ...r, folder }));
}

describe("pelmora run", () => {
  it("prints the model's answer and exits 0", async () => {
    fake.requests.length = 0;
    fake.reply("/chat/completions", textReply(["Ciao ", "dal modello."]));
    const r = await pelmoraRun(["Saluta."]);
    expect(r).toMatchObject({ code: 0, stdout: "Ciao dal modello.\n", stderr: "" });
    const request = fake.requests.find((q) => q.path === "/chat/completions")!.json as {
      messages: { role: string; content: string }[];
    };
    expect(request.messages[1]).toEqual({ role: "user", content: "Saluta." });
    expect(request.messages[0].content).toContain(`Lavori nella cartella «${r.folder}».`);
  });

  it("exits 3 when the step budget is used up", async () => {
    fake.reply("/chat/completions", toolCallReply("list_files", {}));
    const r = await pelmoraRun(["--max-turns", "1", "Elenca i file."]);
    expect(r.code).toBe(3);
    expect(r.stdout).toBe("");
    expect(r.stderr).toBe(
      "[strumento] list_files {}\n[esito] (cartella vuota)\n" +
        "pelmora: raggiunto il limite di 1 passaggi senza completare il compito (--max-turns).\n",
    );
  });

  it("exits 4 when a change needs approval and --yes is not given", async () => {
    fake.reply("/chat/completions", toolCallReply("write_file", { path: "nota.txt", content: "ciao" }));
    const r = await pelmoraRun(["Scrivi una nota."]);
    expect(r.code).toBe(4);
    expect(r.stdout).toBe("");
    expect(r.stderr).toBe(
      '[strumento] write_file {"path":"nota.txt","content":"ciao"}\n' +
        "[esito] L'utente ha rifiutato la modifica. Chiedi come preferisce procedere.\n" +
        "pelmora: serve una conferma per modificare «nota.txt». Rilancia con --yes per approvare in automatico.\n",
    );
    expect(existsSync(join(r.folder, "nota.txt"))).toBe(false);
  });

  // A whole scripted turn through the real shell: the model lists the folder, reads a file,
  // edits it and runs a command; the files on disk show each step.
  it("runs a turn that lists, reads, edits and runs a command", async () => {
    fake.requests.length = 0;
    fake.reply(
      "/chat/completions",
      toolCallReply("list_files", {}, "c1"),
      toolCallReply("read_file", { path: "saluto.txt" }, "c2"),
      toolCallReply("edit_file", { path: "saluto.txt", old_text: "mondo", new_text: "Pelmora" }, "c3"),
      toolCallReply("run_command", { command: "cat saluto.txt > copia.txt && echo fatto" }, "c4"),
      textReply(["Ho aggiornato il saluto."]),
    );
    const r = await pelmoraRun(["--yes", "Aggiorna il saluto."], { "saluto.txt": "ciao mondo\n" });
    expect(r.code, r.stderr).toBe(0);
    expect(r.stdout).toBe("Ho aggiornato il saluto.\n");
    expect(readFileSync(join(r.folder, "saluto.txt"), "utf8")).toBe("ciao Pelmora\n");
    expect(readFileSync(join(r.folder, "copia.txt"), "utf8")).toBe("ciao Pelmora\n");
    const bodies = fake.requests
      .filter((q) => q.path === "/chat/completions")
      .map((q) => q.json as { messages: { role: string; content: string }[] });
    expect(bodies).toHaveLength(5);
    const results = bodies[4].messages.filter((m) => m.role === "tool").map((m) => m.content);
    expect(results[0]).toContain("saluto.txt");
    expect(results[1]).toContain("ciao mondo");
    expect(results[3]).toContain("fatto");
  });

  // Servers that number ids per answer send "call_0" for every call, and again at the next
  // step: the log still names each command with its own result.
  it("logs each command with its own result when the provider repeats an id", async () => {
    const echo = (index: number, word: string) => ({
      index,
      id: "call_0",
      type: "function" as const,
      function: { name: "run_command", arguments: JSON.stringify({ command: `echo ${word}` }) },
    });
    fake.reply(
      "/chat/completions",
      eventsReply([
        chunk({ role: "assistant", content: null }),
        chunk({ tool_calls: [echo(0, "first")] }),
        chunk({ tool_calls: [echo(1, "second")] }),
        chunk({}, "tool_calls"),
      ]),
      toolCallReply("run_command", { command: "echo third" }, "call_0"),
      textReply(["Fatto."]),
    );
    const r = await pelmoraRun(["--yes", "Saluta tre volte."]);
    expect(r.code, r.stderr).toBe(0);
    expect(r.stderr).toBe(
      ["first", "second", "third"]
        .map((word) => `[strumento] run_command {"command":"echo ${word}"}\n[esito] Codice di uscita: 0\n\n${word}\n`)
        .join(""),
    );
  });

  it("ten runs in a row leave no process behind", async () => {
    for (let i = 0; i < 10; i++) {
      fake.reply("/chat/completions", textReply(["Fatto."]));
      const r = await pelmoraRun(["Saluta."]);
      expect(r.code, r.stderr).toBe(0);
      expect(await leftoversAfter()).toEqual([]);
    }
  }, 300_000);

  // The windowed side ended by a signal while the model is answering (a service manager's
  // stop, a closed terminal): it says so and ends as an interrupted run, leaving nothing.
  it.each(["SIGTERM", "SIGHUP"] as const)(
    "%s to the running program ends the run with 130",
    async (signal) => {
      const before = fake.requests.length;
      fake.reply(
        "/chat/completions",
        streamReply([`data: ${JSON.stringify(chunk({ content: "Penso" }))}\n\n`], { hang: true }),
      );
      const folder = mkdtempSync(join(home, "work-"));
      const child = spawn(join(buildDir, "pelmora"), ["run", "Pensa a lungo."], {
        cwd: folder,
        env,
        stdio: ["ignore", "pipe", "pipe"],
      });
      let stderr = "";
      child.stderr!.on("data", (d) => (stderr += String(d)));
      const closed = new Promise<number | null>((done) => child.on("close", (code) => done(code)));
      await expect.poll(() => fake.requests.length, { timeout: 60_000, interval: 100 }).toBeGreaterThan(before);
      const gui = leftovers().find((p) => p.endsWith(":pelmora-gui"))!;
      process.kill(Number(gui.split(":")[0]), signal);
      expect(await closed).toBe(130);
      expect(stderr).toBe("pelmora: interrotto.\n");
      expect(await leftoversAfter(Date.now(), true)).toEqual([]);
    },
    90_000,
  );

  // The launcher killed outright while a command of the run keeps children (one in a session
  // of its own): the program, its private X server and everything the run started end too.
  it("SIGKILL of the launcher ends the whole run", async () => {
    fake.reply(
      "/chat/completions",
      toolCallReply("run_command", { command: "sleep 300 & setsid sleep 301 & echo su" }),
    );
    const folder = mkdtempSync(join(home, "work-"));
    const child = spawn(join(buildDir, "pelmora"), ["run", "--yes", "Avvia."], {
      cwd: folder,
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    const closed = new Promise<void>((d) => child.on("close", () => d()));
    await expect
      .poll(() => leftovers().filter((p) => p.endsWith(":sleep")).length, { timeout: 60_000, interval: 100 })
      .toBe(2);
    // The run's own display, whose socket in /tmp goes with it.
    const xvfb = leftovers(true).find((p) => p.endsWith(":Xvfb"))!;
    expect(xvfb).toBeDefined();
    const sockets = displaySockets(Number(xvfb.split(":")[0]));
    expect(sockets.length).toBeGreaterThan(0);
    // A socket file is known by its inode: another display started meanwhile (a test file beside
    // this one) may take the same number, and its file the same name.
    const ino = (file: string) => {
      try {
        return statSync(file).ino;
      } catch {
        return undefined;
      }
    };
    const held = sockets.map((file) => ({ file, ino: ino(file) }));
    child.kill("SIGKILL");
    const since = Date.now();
    await closed;
    expect(await leftoversAfter(since, true)).toEqual([]);
    expect(held.filter((h) => ino(h.file) === h.ino).map((h) => h.file)).toEqual([]);
  }, 90_000);

  it("a run whose page's engine ends fails and says why, leaving nothing behind", async () => {
    fake.reply("/chat/completions", streamReply([], { hang: true }));
    const asked = fake.requests.length;
    const folder = mkdtempSync(join(home, "work-"));
    const child = spawn(join(buildDir, "pelmora"), ["run", "Rispondi."], {
      cwd: folder,
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    let stderr = "";
    child.stderr!.on("data", (d) => (stderr += String(d)));
    const code = new Promise<number | null>((d) => child.on("close", (c) => d(c)));
    // The page is at work (its question reached the provider): its engine ends as an
    // out-of-memory kill ends it.
    await expect.poll(() => fake.requests.length, { timeout: 60_000, interval: 100 }).toBeGreaterThan(asked);
    const engines = leftovers().filter((p) => p.endsWith(":WebKitWebProces"));
    expect(engines.length).toBeGreaterThan(0);
    for (const p of engines) process.kill(Number(p.split(":")[0]), "SIGKILL");
    const since = Date.now();
    expect(await code).toBe(1);
    expect(stderr).toContain("la pagina si è chiusa");
    expect(await leftoversAfter(since)).toEqual([]);
  }, 90_000);
});
