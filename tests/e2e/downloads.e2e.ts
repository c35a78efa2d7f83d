// No web view of the real shell writes a download, and a page under inspection cannot hold
// it with a dialog. The shell runs with HOME and the XDG folders in the test's own temporary
// folder, where a file of the download's name and a ".bashrc" already wait; pages are served
// on 127.0.0.1 only (Go Live, and a server of the test for the attachment).
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startRemoteShell, type Outcome, type RemoteShell } from "../support/remoteShell";

interface Report {
  title: string;
  failed: string[];
  logs: { level: string; text: string }[];
}
interface InspectResult {
  report: string | null;
}

const EXISTING = "testo che c'era prima\n";
const BASHRC = "# il .bashrc di chi usa il computer\n";
let shell: RemoteShell;
let server: Server;
let attachment: string;
let site: string;

/** The entries of the home folder other than the program's own XDG folders. */
function homeEntries(): string[] {
  return readdirSync(shell.gui.home)
    .filter((name) => !["data", "cache", "config", "run", "sito"].includes(name))
    .sort();
}

function expectHomeUntouched() {
  expect(homeEntries()).toEqual([".bashrc", "pelmora-dl.txt"]);
  expect(readFileSync(join(shell.gui.home, "pelmora-dl.txt"), "utf8")).toBe(EXISTING);
  expect(readFileSync(join(shell.gui.home, ".bashrc"), "utf8")).toBe(BASHRC);
}

async function inspect(page: string, waitMs: number): Promise<{ report: Report; ms: number }> {
  const started = Date.now();
  const result = (await shell.call("page_inspect", {
    url: `${site}/${page}`,
    waitMs,
    screenshot: false,
  })) as Outcome<InspectResult>;
  const ms = Date.now() - started;
  expect(result.ok, result.error).toBe(true);
  expect(result.value!.report).not.toBeNull();
  return { report: JSON.parse(result.value!.report!) as Report, ms };
}

beforeAll(async () => {
  server = createServer((_req, res) => {
    res.writeHead(200, {
      "content-type": "text/plain",
      "content-disposition": "attachment; filename=pelmora-dl.txt",
    });
    res.end("scritto dalla pagina\n");
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  attachment = `http://127.0.0.1:${(server.address() as AddressInfo).port}/allegato`;

  // HOME and the XDG folders are the test's own (see privateEnv); the bus is left out.
  shell = await startRemoteShell({ DBUS_SESSION_BUS_ADDRESS: "" });
  const home = shell.gui.home;
  writeFileSync(join(home, "pelmora-dl.txt"), EXISTING);
  writeFileSync(join(home, ".bashrc"), BASHRC);
  const work = join(home, "sito");
  mkdirSync(work);
  writeFileSync(join(work, "dati.bin"), Buffer.from([0, 1, 2, 3, 255]));
  writeFileSync(join(work, "pagina.html"), "<!doctype html><title>Pagina</title><p>contenuto</p>");
  // Three ways a page downloads with no one at the controls, once the page has loaded.
  const onLoad = (code: string) =>
    `<!doctype html><title>Scarica</title><p>pagina che scarica</p><script>addEventListener("load", () => { ${code} });</script>`;
  // Its window goes to an attachment of a name that is already in the home folder.
  writeFileSync(join(work, "allegato.html"), onLoad(`location.href = ${JSON.stringify(attachment)};`));
  // Its script clicks a link with a download name: a dotfile of the home folder.
  writeFileSync(
    join(work, "link.html"),
    onLoad(
      `const a = document.createElement("a"); a.href = "dati.bin"; a.download = ".bashrc"; document.body.append(a); a.click();`,
    ),
  );
  // A frame gets a type that no view can show.
  writeFileSync(
    join(work, "frame.html"),
    onLoad(`const f = document.createElement("iframe"); f.src = "dati.bin"; document.body.append(f);`),
  );
  writeFileSync(
    join(work, "avvisi.html"),
    `<!doctype html><title>Avvisi</title><p>pagina con avvisi</p><script>
alert("primo avviso");
const confirmed = confirm("sei sicuro?");
const answered = prompt("come ti chiami?");
document.title = "conferma:" + confirmed + " risposta:" + answered;
console.log("dopo gli avvisi");
</script>`,
  );
  const port = (await shell.call("live_start", { root: work })) as Outcome<number>;
  expect(port.ok, port.error).toBe(true);
  site = `http://127.0.0.1:${port.value}`;
}, 120_000);

afterAll(async () => {
  const home = shell?.gui.home;
  shell?.stop();
  server?.close();
  if (home) rmSync(home, { recursive: true, force: true });
});

describe("downloads", () => {
  it.each([
    ["allegato.html", () => attachment],
    ["link.html", () => `${site}/dati.bin`],
    ["frame.html", () => `${site}/dati.bin`],
  ])(
    "a page inspected (%s) writes nothing, and its report says it tried",
    async (page, address) => {
      const { report } = await inspect(page, 1500);
      expect(report.title).toBe("Scarica");
      expect(report.failed).toEqual([`${address()} (download rifiutato)`]);
      expectHomeUntouched();
    },
    60_000,
  );

  it("the main window's page writes nothing either", async () => {
    expect(await shell.download("/index.html", ".bashrc")).toEqual({ ok: true });
    expect(await shell.download("/test.js", "pelmora-dl.txt")).toEqual({ ok: true });
    // The shell is still there and answering.
    expect((await shell.call("test_window_state")).value).toEqual({ exists: true, visible: true });
    expectHomeUntouched();
  }, 60_000);
});

describe("dialogs in an inspected page", () => {
  it("are dismissed at once and written in the report", async () => {
    const { report, ms } = await inspect("avvisi.html", 0);
    expect(ms).toBeLessThan(10_000);
    expect(report.title).toBe("conferma:false risposta:null");
    expect(report.logs).toEqual(
      expect.arrayContaining([
        { level: "log", text: "dopo gli avvisi" },
        { level: "warn", text: "Finestra alert chiusa dall'ispezione: primo avviso" },
        { level: "warn", text: "Finestra confirm chiusa dall'ispezione: sei sicuro?" },
        { level: "warn", text: "Finestra prompt chiusa dall'ispezione: come ti chiami?" },
      ]),
    );
    // A page with nothing to refuse keeps its report as the script sent it.
    const plain = await inspect("pagina.html", 0);
    expect(plain.report.failed).toEqual([]);
  }, 60_000);
});
