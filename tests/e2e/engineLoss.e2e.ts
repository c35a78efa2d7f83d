// The window survives its engine, in the real program: when the page's web process ends
// (killed outright, as an out-of-memory kill ends it) the page is loaded again with the draft
// the person was writing, in its chat, and a line saying what happened, and a second start of
// the program raises that live window. A page whose web process keeps ending is not loaded for
// ever: the next loss leaves the window with a bar that says so and offers to load it by hand
// or to start the program again; «Riavvia Pelmora» (a real click) starts it again in the same
// process, which owns its data folder and shows its page as before.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { buildDir, startUnderXvfb, stopGui, type RunningGui } from "../support/gui";
import { chatRecord, runAcrossLoss, userMessage } from "../support/pageProbe";
import { groupMembers } from "../support/xvfbGroup";

let gui: RunningGui;
let home: string;
let extra: Record<string, string>;
let data: string;
let log: string;

const DRAFT = "Bozza scritta prima della chiusura: da non perdere";
/** What the shell keeps for the page, asked as the page asks it. */
const KEPT = `() => fetch("pelmora://localhost/__shell/page_recovery", { method: "POST",
  headers: { "content-type": "application/json", "x-pelmora-token": window.__PELMORA__.token }, body: "{}" })
  .then((r) => r.json())`;

describe("the page's web process ends", () => {
  it("the page comes back in the draft's chat with the draft and a line saying what happened", async () => {
    const [before, after] = await runAcrossLoss<{ text: string; chat: string }, Record<string, unknown>>(
      `const kept = ${KEPT};
       (await waitFor(() => document.querySelector('.chat-row[data-chat="c1"]'))).click();
       await waitFor(() => document.querySelector('.chat-row.active[data-chat="c1"]'));
       // Written as typing writes it: the field's value, then its input event.
       const field = document.querySelector("textarea.composer-field");
       Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value").set.call(field, ${JSON.stringify(DRAFT)});
       field.dispatchEvent(new Event("input", { bubbles: true }));
       for (;;) {
         const now = await kept();
         if (now.text === ${JSON.stringify(DRAFT)}) return now;
         await sleep(50);
       }`,
      `const kept = ${KEPT};
       await waitFor(() => document.querySelector('.chat-row.active[data-chat="c1"]') &&
         document.querySelector("textarea.composer-field").value === ${JSON.stringify(DRAFT)});
       const line = await waitFor(() => document.querySelector(".info-line"));
       return { info: line.innerText, field: document.querySelector("textarea.composer-field").value,
                again: await kept() };`,
      {
        chats: [
          chatRecord("c1", "Lavoro", [userMessage("u1", "Ciao")], 1_700_000_000_000),
          chatRecord("c2", "Altro", [userMessage("u2", "Altro")], 1_700_000_000_001),
        ],
        files: { "config.json": { providers: [], defaultModel: "" } },
      },
    );
    expect(before.value).toMatchObject({ chat: "c1", text: DRAFT });
    expect(after.value).toEqual({
      info: expect.stringContaining("La pagina di Pelmora si è chiusa (il suo processo si è interrotto"),
      field: DRAFT,
      // Told once: the page asking again learns nothing new, and the draft is still kept.
      again: { lost: null, chat: "c1", text: DRAFT },
    });
    expect(after.value.info).toContain("Il messaggio che stavi scrivendo è di nuovo nel campo.");
  }, 180_000);
});

const stderr = () => gui.stderr.join("");
const losses = () => stderr().split("pelmora: la pagina si è chiusa (").length - 1;
const reloads = () => stderr().split("pelmora: la pagina è stata caricata di nuovo").length - 1;

/** The web processes of the program now. */
function webProcesses(): number[] {
  return groupMembers(gui.child.pid)
    .filter((m) => (m.argv[0] ?? "").endsWith("/WebKitWebProcess"))
    .map((m) => m.pid);
}

/** Seconds since process `pid` started. */
function age(pid: number): number {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const started = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]) / 100;
    return Number(readFileSync("/proc/uptime", "utf8").split(" ")[0]) - started;
  } catch {
    return 0;
  }
}

// A web process killed in its first moments (during WebKit's launch handshake) takes the whole
// program with it, inside WebKit (readPIDFromPeer), before the program hears of it: the test
// kills one that has run past that. A margin, not a measure.
const PAST_LAUNCH_S = 3;

/** A web process that is not one of `gone` and runs past its launch, once there is one. */
async function newWebProcess(gone: number[]): Promise<number> {
  let found: number | undefined;
  await expect
    .poll(() => (found = webProcesses().find((pid) => !gone.includes(pid) && age(pid) >= PAST_LAUNCH_S)), {
      timeout: 60_000,
      interval: 200,
    })
    .toBeDefined();
  return found!;
}

/**
 * Kills every web process of the program (a spare one too) until the page's own was among
 * them: a process the engine started ahead, before any page uses it, ends without a loss.
 */
async function killPage(killed: number[], loss: number): Promise<void> {
  for (let attempt = 0; attempt < 20; attempt++) {
    await newWebProcess(killed);
    for (const pid of webProcesses().filter((p) => !killed.includes(p) && age(p) >= PAST_LAUNCH_S)) {
      killed.push(pid);
      process.kill(pid, "SIGKILL");
    }
    try {
      await expect.poll(losses, { timeout: 5_000 }).toBe(loss);
      return;
    } catch {
      // not the page's process yet: kill the next one
    }
  }
  throw new Error(`the page's web process was never hit: ${stderr()}`);
}

/** The display xvfb-run gave the program. */
function display(): Record<string, string> {
  for (const { pid } of groupMembers(gui.child.pid)) {
    try {
      const env = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      const value = (name: string) => env.find((e) => e.startsWith(`${name}=`))?.slice(name.length + 1);
      const shown = value("DISPLAY");
      if (shown) return { DISPLAY: shown, ...(value("XAUTHORITY") ? { XAUTHORITY: value("XAUTHORITY")! } : {}) };
    } catch {
      // gone meanwhile
    }
  }
  throw new Error("no display");
}

interface Box {
  kind: string;
  message: string;
  buttons: { label: string; x: number; y: number; width: number; height: number }[];
}

function secondStart(): Promise<{ code: number | null; stderr: string }> {
  const env: NodeJS.ProcessEnv = { ...process.env, ...extra };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(join(buildDir, "pelmora-gui"), [], { env, stdio: ["ignore", "ignore", "pipe"] });
  let text = "";
  child.stderr!.on("data", (d) => (text += String(d)));
  const guard = setTimeout(() => child.kill("SIGKILL"), 30_000);
  return new Promise((done) =>
    child.on("close", (code) => {
      clearTimeout(guard);
      done({ code, stderr: text });
    }),
  );
}

describe("a page whose web process keeps ending", () => {
  beforeAll(async () => {
    home = mkdtempSync(join(tmpdir(), "pelmora-engine-loss-"));
    log = join(home, "boxes.jsonl");
    extra = {
      HOME: home,
      XDG_DATA_HOME: join(home, "data"),
      XDG_CACHE_HOME: join(home, "cache"),
      XDG_CONFIG_HOME: join(home, "config"),
      PELMORA_TEST_DIALOG_LOG: log,
    };
    data = join(home, "data", "Pelmora");
    mkdirSync(data, { recursive: true, mode: 0o700 });
    writeFileSync(join(data, "config.json"), JSON.stringify({ providers: [], defaultModel: "" }));
    gui = startUnderXvfb(join(buildDir, "pelmora-gui"), [], extra);
  });

  afterAll(async () => {
    stopGui(gui);
    await gui.exited;
    rmSync(home, { recursive: true, force: true });
  });

  it("loads the page again three times, then says it cannot and starts the program again on request", async () => {
    const killed: number[] = [];
    for (let i = 1; i <= 4; i++) {
      await killPage(killed, i);
      if (i === 1) {
        // Loaded again, the window a second start raises is alive.
        await expect.poll(reloads, { timeout: 60_000 }).toBe(1);
        const second = await secondStart();
        expect(second, stderr()).toEqual({
          code: 0,
          stderr: "pelmora: Pelmora è già aperto: è stata mostrata la sua finestra.\n",
        });
      }
    }
    await expect.poll(stderr, { timeout: 30_000 }).toContain("non viene ricaricata da sola");
    // No page is started after the fourth loss.
    await new Promise((r) => setTimeout(r, 1000));
    expect(webProcesses().filter((pid) => !killed.includes(pid))).toEqual([]);

    let bar: Box | undefined;
    await expect
      .poll(
        () =>
          (bar = existsSync(log)
            ? readFileSync(log, "utf8")
                .split("\n")
                .filter(Boolean)
                .map((l) => JSON.parse(l) as Box)
                .find((b) => b.kind === "page-lost")
            : undefined),
        { timeout: 15_000 },
      )
      .toBeDefined();
    expect(bar!.message).toContain("si è chiusa di nuovo");
    expect(bar!.buttons.map((b) => b.label).sort()).toEqual(["Riavvia Pelmora", "Ricarica la pagina"]);
    mkdirSync("test-results", { recursive: true });
    execFileSync("import", ["-window", "root", join("test-results", "engine-loss-bar.png")], {
      env: { ...process.env, ...display() },
      timeout: 30_000,
    });

    const socket = statSync(join(data, "window.sock")).ino;
    const restart = bar!.buttons.find((b) => b.label === "Riavvia Pelmora")!;
    execFileSync(
      "xdotool",
      [
        "mousemove",
        "--sync",
        String(restart.x + restart.width / 2),
        String(restart.y + restart.height / 2),
        "click",
        "1",
      ],
      { env: { ...process.env, ...display() }, timeout: 10_000 },
    );
    // The same process starts again: a new claim of the data folder, a new page.
    await expect
      .poll(() => existsSync(join(data, "window.sock")) && statSync(join(data, "window.sock")).ino, {
        timeout: 60_000,
      })
      .not.toBe(socket);
    await newWebProcess(killed);
    expect(gui.child.exitCode).toBeNull();
    const second = await secondStart();
    expect(second, stderr()).toEqual({
      code: 0,
      stderr: "pelmora: Pelmora è già aperto: è stata mostrata la sua finestra.\n",
    });
  }, 240_000);
});
